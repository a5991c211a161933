// The smallest real host of libmovra.so: load it from where the package installed it, get the
// function table, hash one file, list one tree, decode the listing and print it.
//   movra_example FILE DIR
// Built against an installed package (README, "Building a host"); MOVRA_LIBMOVRA is the
// library's path that the package records.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "InterfaceMovra.h"
#include "MovraListing.h"
#include "MovraResult.h"
#include "MovraVersion.h"
#include "NFL.h"

namespace {

// Wide text goes out as UTF-8 through the library's own conversion: printf's %ls would depend
// on the locale.
std::string Utf8(const std::wstring& w) {
    try {
        return w2utf8(w);
    } catch (const std::range_error&) {
        return "?";
    }
}

// Runs inside the log's noexcept entry: it must not throw.
void PrintLog(NLogLevel level, const wchar_t* module, const wchar_t* text, void*) {
    std::fprintf(stderr, "log %d %s: %s\n", static_cast<int>(level), Utf8(module).c_str(), Utf8(text).c_str());
}

int Run(const std::string& file, const std::string& dir) {
    NUnvLog log(PrintLog, NUnvLog::FlagsNoInsertPidTid, nullptr);
    // Exactly the installed library, whatever the working directory holds. The loader also
    // hands the host's log lock to the library and checks the table.
    NMovraTools tools(MOVRA_LIBMOVRA, &log);
    NMovraIntf* t = tools.FnTable;
    if (t == nullptr) {
        std::fprintf(stderr, "cannot load %s (the log lines above say why)\n", MOVRA_LIBMOVRA);
        return 2;
    }
    NQelVersion v{};
    if (auto getVersion = reinterpret_cast<NGetVersionFn>(dlsym(tools.hLib, "GetVersion"))) getVersion(&v);
    std::printf("libmovra %d.%d.%d.%d (headers %s) from %s\n", v.major, v.minor, v.year_month, v.day_no,
                MOVRA_VERSION_STRING, MOVRA_LIBMOVRA);
    int status = 0;

    // One file. Results are status codes: 0 success, 1 failure with the reason in errno.
    char digest[128];
    DWORD cb = sizeof digest;
    if (t->GetFileHash02(digest, cb, utf82w(file).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, &log) == 0) {
        std::printf("%.*s  %s\n", static_cast<int>(cb), digest, file.c_str());
    } else {
        std::fprintf(stderr, "cannot hash '%s': %s\n", file.c_str(), NMovraResultText(errno));
        status = 1;
    }

    // One tree: the listing arrives in one WriteData call, then the decoder takes it apart.
    NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
    if (t->GetDirFilesEncodeHash02(&buf, utf82w(dir).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, nullptr) != 0) {
        std::fprintf(stderr, "some digests under '%s' are missing\n", dir.c_str());
        status = 1;
    }
    std::vector<NMovraRecord> records;
    std::string error;
    if (!NDecodeListing(buf.arr.data(), buf.arr.size(), records, error)) {
        std::fprintf(stderr, "listing of '%s': %s\n", dir.c_str(), error.c_str());
        return 1;
    }
    for (const NMovraRecord& r : records)
        std::printf("%s  %s/%s\n", r.digest.empty() ? "-" : r.digest.c_str(), Utf8(r.dir).c_str(),
                    Utf8(r.name).c_str());
    std::printf("%zu files\n", records.size());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE DIR\n", argv[0]);
        return 2;
    }
    int status;
    try {
        status = Run(argv[1], argv[2]);
    } catch (const std::range_error&) {
        std::fprintf(stderr, "a path is not UTF-8 text\n");
        status = 2;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("standard output");
        return 1;
    }
    return status;
}
