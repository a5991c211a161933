// movra: file digests and executable-tree listings through libmovra.so.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "InterfaceMovra.h"
#include "MovraListing.h"
#include "MovraResult.h"
#include "NFL.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitSomeFailed = 1;
// Also the status when the library or its function table is missing, and when RunList gets a DIR
// that is not valid UTF-8. RunHash treats such a name as one failed file and goes on.
constexpr int kExitUsage = 2;

void Usage() {
    std::fputs(
        "usage: movra hash [--sha512] [--verbose] FILE...\n"
        "       movra list [--sha512] [--format=text|sum|raw] [--verbose] DIR\n"
        "\n"
        "hash  prints \"DIGEST  FILE\" lines, as sha256sum/sha512sum do.\n"
        "list  lists every executable regular file under DIR:\n"
        "        text  DIR-VALUE<TAB>NAME<TAB>LABEL<TAB>DIGEST (default)\n"
        "        sum   sha256sum/sha512sum lines with paths relative to DIR\n"
        "        raw   the library's listing bytes unchanged\n"
        "Exit status: 0 all digests produced, 1 some failed, 2 usage error or library not found.\n",
        stderr);
}

// Holds its own copies of the strings, so a line can still be printed after the OnLog call that
// brought it has returned.
struct LogLine {
    NLogLevel level;
    std::wstring module;
    std::wstring text;
};

// State shared by main and OnLog through the log's user pointer. While loading is true, lines are
// kept as well as optionally printed, so that main can explain a failed load even without
// --verbose.
struct LogSink {
    bool verbose = false;
    std::vector<LogLine> loaderLines;
    bool loading = true;
};

// One character that cannot be converted turns the whole string into "?". Catching the exception
// here also keeps it from leaving OnLog, which runs as a callback.
std::string Utf8(const std::wstring& w) {
    try {
        return w2utf8(w);
    } catch (const std::range_error&) {
        return "?";
    }
}

void OnLog(NLogLevel level, const wchar_t* module, const wchar_t* text, void* user) {
    auto* sink = static_cast<LogSink*>(user);
    if (sink->loading) sink->loaderLines.push_back({level, module, text});
    if (sink->verbose)
        std::fprintf(stderr, "movra: [%d] %s: %s\n", static_cast<int>(level), Utf8(module).c_str(), Utf8(text).c_str());
}

// sha256sum escapes names holding a backslash or a newline.
void PrintSumLine(const std::string& digest, const std::string& path) {
    // A path of a, newline, b is written as a, backslash, n, b. Backslashes are doubled as well,
    // or a name that really holds a backslash followed by n would read back as a newline.
    if (path.find_first_of("\\\n") == std::string::npos) {
        std::printf("%s  %s\n", digest.c_str(), path.c_str());
        return;
    }
    std::string esc;
    for (char c : path) {
        if (c == '\\')
            esc += "\\\\";
        else if (c == '\n')
            esc += "\\n";
        else
            esc += c;
    }
    // The backslash before the digest marks the line as escaped; sha256sum -c undoes the escapes
    // only on lines that start with it.
    std::printf("\\%s  %s\n", digest.c_str(), esc.c_str());
}

// A file that fails is reported and skipped, and the status stays at kExitSomeFailed even if later
// files succeed.
int RunHash(const NMovraIntf& t, NUnvLog* log, int hashId, const std::vector<std::string>& files) {
    int status = kExitOk;
    for (const std::string& file : files) {
        std::wstring wfile;
        try {
            wfile = utf82w(file);
        } catch (const std::range_error&) {
            std::fprintf(stderr, "movra: %s: name is not valid UTF-8\n", file.c_str());
            status = kExitSomeFailed;
            continue;
        }
        char digest[2048];
        // Goes in as the room available, one byte short of the array, and is read after a
        // successful call as the digest's length. It is set anew for each file for that reason.
        DWORD cb = sizeof digest - 1;
        if (t.GetFileHash02(digest, cb, wfile.c_str(), hashId, HASH_TOOL_ID_CAPI, log) != 0) {
            // The reason comes from errno, so nothing that might change it may be put between the
            // failed call and this line.
            std::fprintf(stderr, "movra: %s: %s\n", file.c_str(), NMovraResultText(errno));
            status = kExitSomeFailed;
            continue;
        }
        PrintSumLine(std::string(digest, cb), file);
    }
    return status;
}

// Directory "./bin" with name "ls" gives "bin/ls", and "." with "ls" gives "ls". The directory
// value must hold at least one character, because substr(1) throws on an empty string.
std::string RelativePath(const NMovraRecord& rec) {
    // The directory value is "." followed by the directory below the root ("/bin", or "bin"
    // under a root given with a trailing slash).
    std::string dir = Utf8(rec.dir.substr(1));
    while (!dir.empty() && dir.front() == '/') dir.erase(0, 1);
    const std::string name = Utf8(rec.name);
    return dir.empty() ? name : dir + "/" + name;
}

int RunList(const NMovraIntf& t, NUnvLog* log, int hashId, const std::string& format, const std::string& dirArg) {
    // An absolute root keeps the directory values informative (a root that starts with "."
    // would give "." for every file); trailing slashes are dropped for the same reason.
    std::error_code ec;
    // With /tmp as the working directory, "../usr/bin/" becomes "/usr/bin/" and the loop below
    // drops the last slash. A root of "/" is kept, as its size is 1.
    std::string root = std::filesystem::absolute(dirArg, ec).lexically_normal().string();
    // On an error absolute returns an empty path, so the operand is used as it was typed.
    if (ec) root = dirArg;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::wstring wroot;
    try {
        wroot = utf82w(root);
    } catch (const std::range_error&) {
        std::fprintf(stderr, "movra: %s: name is not valid UTF-8\n", dirArg.c_str());
        return kExitUsage;
    }
    if (!std::filesystem::is_directory(root, ec)) {
        std::fprintf(stderr, "movra: %s: not a directory\n", dirArg.c_str());
        return kExitSomeFailed;
    }

    NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
    // A non-zero rc does not end the function: whatever was listed is still printed, and rc only
    // decides the exit status.
    const int rc = t.GetDirFilesEncodeHash02(&buf, wroot.c_str(), hashId, HASH_TOOL_ID_CAPI, log);
    const char* bytes = NDynArray__data(&buf);
    const size_t len = NDynArray__size(&buf);
    // Leaves before decoding, so the bytes go out even if they would not decode, and records
    // without a digest are not reported.
    if (format == "raw") {
        if (len != 0) std::fwrite(bytes, 1, len, stdout);
        return rc == 0 ? kExitOk : kExitSomeFailed;
    }
    std::vector<NMovraRecord> records;
    std::string error;
    // The whole listing is decoded before the first line is printed, so a malformed one puts
    // nothing on stdout.
    if (!NDecodeListing(bytes, len, records, error)) {
        std::fprintf(stderr, "movra: malformed listing: %s\n", error.c_str());
        return kExitSomeFailed;
    }
    for (const NMovraRecord& rec : records) {
        if (rec.digest.empty()) {
            std::fprintf(stderr, "movra: no digest for %s\n", RelativePath(rec).c_str());
            continue;
        }
        if (format == "sum")
            PrintSumLine(rec.digest, RelativePath(rec));
        else
            std::printf("%s\t%s\t%s\t%s\n", Utf8(rec.dir).c_str(), Utf8(rec.name).c_str(), Utf8(rec.label).c_str(),
                        rec.digest.c_str());
    }
    return rc == 0 ? kExitOk : kExitSomeFailed;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    if (argc < 2) {
        Usage();
        return kExitUsage;
    }
    const std::string command = argv[1];
    int hashId = HASH_ID_SHA256;
    std::string format = "text";
    LogSink sink;
    std::vector<std::string> operands;
    // Options and operands may come in any order until "--". A lone "-" counts as an operand, and
    // the last --format given wins; its value is checked after the loop.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sha512")
            hashId = HASH_ID_SHA512;
        else if (a == "--verbose")
            sink.verbose = true;
        else if (a.rfind("--format=", 0) == 0)
            format = a.substr(9);
        else if (a == "--")
            operands.insert(operands.end(), argv + i + 1, argv + argc);
        else if (a.size() > 1 && a[0] == '-')
            return Usage(), kExitUsage;
        else
            operands.push_back(a);
        // The arguments after "--" were all added above; going on would add them a second time or
        // read them as options.
        if (a == "--") break;
    }
    const bool isHash = command == "hash", isList = command == "list";
    if ((!isHash && !isList) || operands.empty() || (isList && operands.size() != 1) ||
        (format != "text" && format != "sum" && format != "raw")) {
        Usage();
        return kExitUsage;
    }

    // The log points to sink and tools is given the log. Locals are destroyed in reverse order, so
    // declaring them as sink, log, tools keeps each one alive for as long as its user.
    NUnvLog log(OnLog, NUnvLog::FlagsNoInsertPidTid, &sink);
    NMovraTools tools(&log);
    sink.loading = false;
    if (tools.FnTable == nullptr) {
        std::fputs(tools.hLib == nullptr ? "movra: libmovra.so not found; tried:\n"
                                         : "movra: libmovra.so has no function table entry:\n",
                   stderr);
        // With --verbose OnLog has already printed these lines while loading.
        if (!sink.verbose)
            for (const LogLine& l : sink.loaderLines) std::fprintf(stderr, "  %s\n", Utf8(l.text).c_str());
        return kExitUsage;
    }
    // Without --verbose nobody reads the per-file lines, so the library is spared them.
    NUnvLog* opLog = sink.verbose ? &log : nullptr;
    return isHash ? RunHash(*tools.FnTable, opLog, hashId, operands)
                  : RunList(*tools.FnTable, opLog, hashId, format, operands[0]);
}
