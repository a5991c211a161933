// A minimal host for timing the library without a CLI's output costs.
//
//   movra_bench_host stream [-j N] [--all] [--sha512] [--print] [--rss-at N,N...] [--library PATH] DIR
//       NMovraStreamList through dlsym: nothing printed unless --print ("DIGEST  PATH" lines);
//       --rss-at reports the process's resident set on stderr when that many records are in.
//   movra_bench_host table [--sha512] [--library PATH] DIR
//       GetDirFilesEncodeHash02 through the table; keeps the buffer and prints its size only.
//
// The library is the one beside the build tree's bin/ (../lib/libmovra.so) unless --library.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "InterfaceMovra.h"
#include "MovraStream.h"
#include "NFL.h"
#include "SumCodec.h"

namespace {

// Also returned when the library cannot be loaded, lacks the stream entry or the directory name is
// not UTF-8. A run that started and then failed or stayed incomplete gives 1.
constexpr int kExitUsage = 2;

void Usage() {
    std::fputs(
        "usage: movra_bench_host stream [-j N] [--all] [--sha512] [--print] [--rss-at N,N...] [--library PATH] DIR\n"
        "       movra_bench_host table [--sha512] [--library PATH] DIR\n",
        stderr);
}

// A program at /b/bin/x yields /b/bin/../lib/libmovra.so, whatever the working directory. If the
// link cannot be read, the bare name is left to the dynamic loader's search path.
std::string DefaultLibrary() {
    char self[PATH_MAX];
    // readlink writes no terminating null, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "libmovra.so";
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/'));
    return dir + "/../lib/libmovra.so";
}

// "VmRSS" or "VmHWM" of this process in KiB, 0 when unknown.
long StatusKiB(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kib = 0;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, len) == 0 && line[len] == ':') kib = std::strtol(line + len + 1, nullptr, 10);
    std::fclose(f);
    return kib;
}

// Shared between RunStream and OnRecord through the callbacks' user pointer. Nothing in it is
// locked or atomic, so calls of OnRecord must not overlap.
struct StreamState {
    bool print = false;
    std::vector<unsigned long> rssAt;  // ascending record counts
    // Index of the first count in rssAt not yet reported; it only moves forward, so a count placed
    // after a larger one is reported late, together with that one.
    size_t nextRss = 0;
    unsigned long records = 0;
    unsigned long failed = 0;
    bool outputFailed = false;
    std::string path;  // the record's path as printed
};

// Counts each record, failed ones included, but prints only those that carry a digest. The digest
// is written as the characters it arrives in, by length, with no conversion to hex here.
int OnRecord(const NMovraStreamRecord* r, void* user) {
    auto* s = static_cast<StreamState*>(user);
    ++s->records;
    if (r->error != 0 || r->engineCode != 0) ++s->failed;
    if (s->print && r->digestLen != 0) {
        // As sha256sum writes it: the name escaped, then the line begins with "\\".
        const bool escaped = movra::EscapeSum(std::string_view(r->path, r->pathLen), s->path);
        // The || chain writes the parts in line order and skips the rest after the first failure.
        if ((escaped && std::fputc('\\', stdout) == EOF) ||
            std::fwrite(r->digest, 1, r->digestLen, stdout) != r->digestLen || std::fputs("  ", stdout) < 0 ||
            std::fwrite(s->path.data(), 1, s->path.size(), stdout) != s->path.size() ||
            std::fputc('\n', stdout) == EOF) {
            s->outputFailed = true;
            return -1;  // stop
        }
    }
    // A loop, because one record can reach several counts: with "5,5" both lines appear at record
    // 5. The figures are taken inside the callback, while the listing is still running.
    while (s->nextRss < s->rssAt.size() && s->records >= s->rssAt[s->nextRss]) {
        std::fprintf(stderr, "rss-at %lu: VmRSS %ld KiB, VmHWM %ld KiB\n", s->records, StatusKiB("VmRSS"),
                     StatusKiB("VmHWM"));
        ++s->nextRss;
    }
    return 0;
}

void OnWarning(const char* path, size_t pathLen, int, const char* text, void*) {
    // The precision bounds the read to pathLen, so the path needs no terminating null.
    std::fprintf(stderr, "movra_bench_host: %.*s: %s\n", static_cast<int>(pathLen), path, text);
}

int RunStream(void* lib, const std::string& dir, int hashId, unsigned threads, bool all, StreamState& state) {
    const auto fn = reinterpret_cast<NMovraStreamListFn>(dlsym(lib, NMOVRA_STREAM_ENTRY_NAME));
    if (fn == nullptr) {
        std::fprintf(stderr, "movra_bench_host: no %s in the library\n", NMOVRA_STREAM_ENTRY_NAME);
        return kExitUsage;
    }
    NMovraStreamOptions opt{};
    // Both structures start zeroed and carry their own size as compiled here; fields not set below
    // stay zero.
    opt.cbSize = sizeof opt;
    opt.threads = threads;
    opt.select = all ? NMOVRA_SELECT_REGULAR : NMOVRA_SELECT_EXECUTABLES;
    NMovraStreamCallbacks cb{};
    cb.cbSize = sizeof cb;
    cb.record = &OnRecord;
    cb.warning = &OnWarning;
    cb.user = &state;
    const int rc = fn(dir.c_str(), hashId, &opt, &cb);
    // Buffered output may fail only at the flush. This comes before the test of rc, so that a
    // listing stopped by OnRecord is reported as an output error.
    if (std::fflush(stdout) != 0 || state.outputFailed) {
        std::fprintf(stderr, "movra_bench_host: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    // An incomplete listing still gets its summary line, but exits with 1.
    if (rc != NMOVRA_STREAM_OK && rc != NMOVRA_STREAM_INCOMPLETE) {
        std::fprintf(stderr, "movra_bench_host: %s: %s\n", dir.c_str(), std::strerror(rc));
        return 1;
    }
    std::fprintf(stderr, "records %lu, failed %lu\n", state.records, state.failed);
    return rc == NMOVRA_STREAM_OK ? 0 : 1;
}

int RunTable(const NMovraIntf& table, const std::string& dir, int hashId) {
    std::wstring wdir;
    if (!utf82wName(dir.data(), dir.size(), wdir)) {
        std::fprintf(stderr, "movra_bench_host: %s: name is not valid UTF-8\n", dir.c_str());
        return kExitUsage;
    }
    // The buffer carries this program's own access functions along with its empty storage. It
    // stays alive until after the memory peak is printed.
    NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
    const int rc = table.GetDirFilesEncodeHash02(&buf, wdir.c_str(), hashId, HASH_TOOL_ID_CAPI, nullptr);
    std::printf("listing_bytes %zu\n", NDynArray__size(&buf));
    std::fprintf(stderr, "VmHWM %ld KiB\n", StatusKiB("VmHWM"));
    return rc == 0 ? 0 : 1;
}

// Appends to out, so a repeated --rss-at adds counts. "10,20" gives two; ",5" and "5x" are
// refused; an empty text adds none.
bool ParseCounts(const char* text, std::vector<unsigned long>& out) {
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(p, &end, 10);
        if (end == p || errno != 0 || (*end != ',' && *end != '\0')) return false;
        out.push_back(n);
        p = *end == ',' ? end + 1 : end;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage(), kExitUsage;
    const std::string mode = argv[1];
    if (mode != "stream" && mode != "table") return Usage(), kExitUsage;
    int hashId = HASH_ID_SHA256;
    unsigned threads = 0;
    bool all = false;
    std::string library = DefaultLibrary();
    std::string dir;
    StreamState state;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--sha512") {
            hashId = HASH_ID_SHA512;
        } else if (a == "--all") {
            all = true;
        } else if (a == "--print") {
            // Takes "-j 8" and "-j8". A final "-j" without a value falls through to the usage
            // message.
            state.print = true;
        } else if ((a == "-j" && hasValue) || (a.size() > 2 && a.compare(0, 2, "-j") == 0)) {
            const char* value = a.size() > 2 ? argv[i] + 2 : argv[++i];
            char* end = nullptr;
            const unsigned long n = std::strtoul(value, &end, 10);
            // Out-of-range text makes strtoul return its maximum, which the upper limit refuses as
            // well. 0 is accepted and passed on.
            if (end == value || *end != '\0' || n > 4096) return Usage(), kExitUsage;
            threads = static_cast<unsigned>(n);
        } else if (a == "--rss-at" && hasValue) {
            if (!ParseCounts(argv[++i], state.rssAt)) return Usage(), kExitUsage;
        } else if (a == "--library" && hasValue) {
            library = argv[++i];
        } else if (dir.empty() && !a.empty() && a[0] != '-') {
            dir = a;
        } else {
            return Usage(), kExitUsage;
        }
    }
    if (dir.empty()) return Usage(), kExitUsage;

    NMovraTools tools(library.c_str(), nullptr);
    // Checked in both modes, although the stream mode uses only the library handle.
    if (tools.FnTable == nullptr) {
        const char* why = "no function table";
        if (tools.hLib == nullptr) {
            // The loader's own message went to a log this host does not keep: ask again.
            void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
            // dlerror is read straight after the failed dlopen, before another loader call can
            // replace its message. If this second attempt succeeds, only the general text is left
            // to report.
            why = h == nullptr ? dlerror() : "cannot be loaded";
            if (h != nullptr) dlclose(h);
        }
        std::fprintf(stderr, "movra_bench_host: %s: %s\n", library.c_str(), why);
        return kExitUsage;
    }
    return mode == "stream" ? RunStream(tools.hLib, dir, hashId, threads, all, state)
                            : RunTable(*tools.FnTable, dir, hashId);
}
