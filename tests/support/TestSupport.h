// Fixtures shared by the tests: real temporary trees, child processes, system-log capture.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "InterfaceMovra.h"
#include "NLogIDs.h"

// The identifiers the suites pass, pinned to the values hosts have been given.
static_assert(HASH_ID_SHA256 == 50256 && HASH_ID_SHA512 == 50512 && HASH_ID_G122 == 12256, "HashID values");
static_assert(HASH_TOOL_ID_CAPI == 5, "HashToolID value");
static_assert(ERR_UNKNOWN_HASH_ID == 13871, "unknown HashID code");

namespace movratest {

// Builds with a sanitizer: its allocator cannot sit behind a preloaded malloc, and
// AddressSanitizer's runtime fails its own check when a thread is cancelled in a blocking call
// (google/sanitizers#1399).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBuiltWithAddressSanitizer = true;
#else
constexpr bool kBuiltWithAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kBuiltWithThreadSanitizer = true;
#else
constexpr bool kBuiltWithThreadSanitizer = false;
#endif

// Digests of empty input (FIPS 180-4), lowercase hex.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kEmptySha512[] =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a"
    "81a538327af927da3e";

// Lowercase hex of n bytes, written here rather than with the library's own MemToHexA.
std::string Hex(const unsigned char* bytes, size_t n);
// The digest that a reference tool ("sha256sum", "sha512sum") prints for a file.
std::string ReferenceDigest(const std::string& tool, const std::string& path);

// A real directory under /tmp, removed with everything below it (at any depth) on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

    // Creates parents as needed. Returns the full path.
    std::string File(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
    std::string Dir(const std::string& rel, mode_t mode = 0755) const;
    std::string Symlink(const std::string& rel, const std::string& target) const;

private:
    std::string path_;
};

// Builds root/name/name/... levels deep through descriptors, so that the paths may pass
// PATH_MAX; at each depth (0: root itself) the executables (0755) filesAt names, by name and
// content.
using DeepFiles = std::function<std::vector<std::pair<std::string, std::string>>(int depth)>;
void BuildDeepTree(const std::string& root, const std::string& name, int levels, const DeepFiles& filesAt);

// Removes path and everything below it through descriptors, one directory open at a time, so
// that neither the tree's depth nor PATH_MAX limits it.
void RemoveTree(const std::string& path);

std::string ReadFile(const std::string& path);
std::string Repeat(const std::string& unit, size_t totalBytes);

// Runs a shell command, returns its standard output; fails the test when it exits non-zero.
std::string Shell(const std::string& command);
// Runs a shell command; returns its exit status and, when out is given, its standard output.
int ShellStatus(const std::string& command, std::string* out = nullptr);
std::string ShellQuote(const std::string& s);

// What a child process reported back.
struct ChildOutcome {
    bool skipped = false;  // the child could not set up what it needed
    std::string skipReason;
    std::string result;               // what fn returned
    std::vector<std::string> syslog;  // raw datagrams received on /dev/log
};

// For a child process: a private mount namespace with an empty tmpfs at where. Returns "" or
// the reason it cannot be made here.
std::string MountTmpfsPrivately(const std::string& where, const char* options = "mode=0755");

// Descriptors the calling process holds and threads it runs, right now.
size_t OpenDescriptors();
size_t RunningThreads();

// A child's report to its parent: items, each written whole with its length before it.
void PutItem(int fd, const std::string& item);
std::vector<std::string> SplitItems(const std::string& all);

// Runs fn in a forked child and returns what it returned.
ChildOutcome InChild(const std::function<std::string()>& fn);
// Runs fn in a forked child that has dropped root for the "nobody" user.
ChildOutcome AsNobody(const std::function<std::string()>& fn);
// Runs fn in a forked child with a private mount namespace in which the test owns /dev/log,
// and returns the datagrams that reached it. setup runs inside the namespace first (e.g. to
// mount more); it returns an empty string or the reason to skip.
ChildOutcome WithSyslog(const std::function<std::string()>& fn, const std::function<std::string()>& setup = nullptr);

// A datagram "<PRI>TIMESTAMP IDENT[PID]: MESSAGE" taken apart.
struct SyslogLine {
    int pri = -1;
    std::string ident;
    int pid = -1;
    std::string message;
};
SyslogLine ParseSyslog(const std::string& datagram);

// A log callback that keeps what it gets; UserData is a std::vector<LoggedMsg>*.
struct LoggedMsg {
    NLogLevel level;
    std::wstring module;
    std::wstring text;
};
void RecordLog(NLogLevel level, const wchar_t* module, const wchar_t* text, void* user);

// Runs step over and over on a thread of its own, from construction until Stop (or
// destruction): the other side of a race. Stop returns the sum of what step returned (e.g. the
// changes it made).
class BackgroundLoop {
public:
    explicit BackgroundLoop(std::function<long()> step);
    ~BackgroundLoop();
    BackgroundLoop(const BackgroundLoop&) = delete;
    BackgroundLoop& operator=(const BackgroundLoop&) = delete;
    long Stop();

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> total_{0};
    std::thread thread_;
};

// Wide text as the tests write it: from UTF-8.
std::wstring W(const std::string& utf8);

}  // namespace movratest
