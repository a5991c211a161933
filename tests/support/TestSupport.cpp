/*
 * Gives the tests temporary trees, shell commands, forked children, private mounts and a syslog
 * socket of their own. The child helpers share one path: RunChild forks, the body writes
 * length-prefixed items to a pipe, and the parent reads to the end of file, reaps the child and
 * sorts the items into a ChildOutcome by their first letter. A change of user or of mount
 * namespace thus stays in the child and leaves the test process as it was.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <codecvt>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace movratest {

namespace {

void MakeParents(const std::string& full) { fs::create_directories(fs::path(full).parent_path()); }

// write may take only part of a long text, so the rest is offered again. An error ends the loop
// without a report.
void WriteAll(int fd, const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string ReadAllFd(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace

// An item is its length in 4 bytes of the machine's own order, then its bytes: "Rok" is sent as 3
// and the three letters. With the length in front, an item may hold any byte, zero included.
void PutItem(int fd, const std::string& item) {
    const uint32_t n = static_cast<uint32_t>(item.size());
    WriteAll(fd, std::string(reinterpret_cast<const char*>(&n), 4));
    WriteAll(fd, item);
}

// Fewer than 4 bytes left end the loop. An item cut short by the writer's death comes back with
// the bytes that arrived, since substr stops at the end of the text.
std::vector<std::string> SplitItems(const std::string& all) {
    std::vector<std::string> items;
    for (size_t i = 0; i + 4 <= all.size();) {
        uint32_t n;
        std::memcpy(&n, all.data() + i, 4);
        i += 4;
        items.push_back(all.substr(i, n));
        i += n;
    }
    return items;
}

namespace {

// Child side: 'R' result, 'S' skip reason, 'L' syslog datagram.
ChildOutcome RunChild(const std::function<void(int fd)>& body) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Buffered output would be copied by the fork and could then appear twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        try {
            body(fds[1]);
        } catch (const std::exception& e) {
            // An exception must not leave the child, where it would unwind into the copy of the
            // test runner; it travels as the result's text.
            PutItem(fds[1], std::string("R") + "exception: " + e.what());
        }
        close(fds[1]);
        // Leaves without the exit handlers and static destructors, which belong to the parent.
        _exit(0);
    }
    // While the parent holds a write end, its own read would never see the end of file.
    close(fds[1]);
    // Read before waiting: a child with more to say than the pipe holds blocks until someone
    // reads, and a parent already in waitpid would wait for it for ever.
    const std::string all = ReadAllFd(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildOutcome out;
    for (const std::string& item : SplitItems(all)) {
        if (item.empty()) continue;
        if (item[0] == 'R') out.result = item.substr(1);
        if (item[0] == 'S') {
            out.skipped = true;
            out.skipReason = item.substr(1);
        }
        if (item[0] == 'L') out.syslog.push_back(item.substr(1));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // The number is waitpid's raw status, so an exit with 1 shows as 256.
        if (!out.skipped) out.result += "[child ended abnormally, status " + std::to_string(status) + "]";
    }
    return out;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/movratest.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // Tests that drop to an unprivileged user walk this tree too.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { RemoveTree(path_); }

// Makes levels directories called name, one inside the other, and puts the files of filesAt(depth)
// into each: levels 2 asks for depths 0, 1 and 2. It works relative to an open directory, so the
// depth is not bound by the longest path a call accepts. The ASSERT macros return from this
// function only; the caller has to look for a fatal failure itself.
void BuildDeepTree(const std::string& root, const std::string& name, int levels, const DeepFiles& filesAt) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << root;
    for (int depth = 0;; ++depth) {
        for (const auto& file : filesAt(depth)) {
            const int f = openat(fd, file.first.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0755);
            const bool written =
                f >= 0 && write(f, file.second.data(), file.second.size()) == static_cast<ssize_t>(file.second.size());
            if (f >= 0) close(f);
            // ASSERT_TRUE returns on failure, so the directory is closed before it.
            if (!written) close(fd);
            ASSERT_TRUE(written) << file.first << " at depth " << depth << ": " << std::strerror(errno);
        }
        if (depth == levels) break;
        const int next =
            mkdirat(fd, name.c_str(), 0755) == 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        // Kept here because close may change errno before the message is made.
        const int err = errno;
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0) << "depth " << depth << ": " << std::strerror(err);
    }
    close(fd);
}

// Removes the tree without recursion, through names relative to an open directory, so depth costs
// neither stack nor path length. Each round unlinks what is not a directory and then enters one
// subdirectory, or, with none left, goes up and removes the directory it came from. For path/a/b
// it goes down to b, up to a removing b, reads a again, goes up removing a, and ends with path
// itself.
void RemoveTree(const std::string& path) {
    struct stat st;
    // lstat, so that a link to a directory is removed as a link and its target is left alone.
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Names from path down to fd's directory; only one directory is open at a time.
    std::vector<std::string> down;
    while (fd >= 0) {
        // Sealed directories (mode 0, 0111) must be readable and writable to be emptied.
        if (fstat(fd, &st) == 0) fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
        // closedir closes the descriptor it works on, so it gets a duplicate and fd stays open for
        // the calls below.
        const int dupfd = dup(fd);
        DIR* d = dupfd >= 0 ? fdopendir(dupfd) : nullptr;
        if (d == nullptr) {
            if (dupfd >= 0) close(dupfd);
            break;
        }
        // The names are collected before anything is unlinked, so that the reading does not run
        // over a changing directory.
        std::vector<std::string> names;
        while (const struct dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
        std::string sub;
        for (const std::string& n : names) {
            if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                if (sub.empty()) sub = n;
            } else {
                unlinkat(fd, n.c_str(), 0);
            }
        }
        if (!sub.empty()) {
            const int child = openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A directory that cannot be entered (a mount point) ends the removal.
            if (child < 0) break;
            close(fd);
            fd = child;
            down.push_back(sub);
            continue;
        }
        // Back at the top with no subdirectory left; the tree's root has no name in down and is
        // removed by its path.
        if (down.empty()) {
            close(fd);
            fd = -1;
            rmdir(path.c_str());
            break;
        }
        // Up through "..": this tree is the test's own and nothing renames it meanwhile.
        const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = parent;
        // A subdirectory that cannot be removed has to end the loop, or the next round would find
        // it and go down again, without end.
        if (fd >= 0 && unlinkat(fd, down.back().c_str(), AT_REMOVEDIR) != 0) break;
        down.pop_back();
    }
    if (fd >= 0) close(fd);
}

std::string TempDir::File(const std::string& rel, const std::string& content, mode_t mode) const {
    const std::string full = *this / rel;
    MakeParents(full);
    {
        std::ofstream f(full, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!f) throw std::runtime_error("cannot write " + full);
    }
    // Set by chmod after the file is written, so the umask takes no bits away and a mode without
    // write permission is possible.
    chmod(full.c_str(), mode);
    return full;
}

// The mode goes to the last directory only; parents made on the way keep the default one.
std::string TempDir::Dir(const std::string& rel, mode_t mode) const {
    const std::string full = *this / rel;
    fs::create_directories(full);
    chmod(full.c_str(), mode);
    return full;
}

// The target is stored as given, so it may be relative or name nothing that exists.
std::string TempDir::Symlink(const std::string& rel, const std::string& target) const {
    const std::string full = *this / rel;
    MakeParents(full);
    fs::create_symlink(target, full);
    return full;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The last unit is cut to fit: "abc" and 7 give "abcabca". unit must not be empty, or the loop
// would not end.
std::string Repeat(const std::string& unit, size_t totalBytes) {
    std::string s;
    s.reserve(totalBytes);
    while (s.size() < totalBytes) s += unit;
    s.resize(totalBytes);
    return s;
}

// Within single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Returns the exit status, or -1 if the shell could not be started or did not exit by itself. The
// output is read to its end before pclose, so that a command with much to print can finish.
int ShellStatus(const std::string& command, std::string* out) {
    std::fflush(nullptr);
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = pclose(p);
    if (out != nullptr) *out = std::move(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A failing command marks the test as failed but does not stop it; the output is returned all the
// same.
std::string Shell(const std::string& command) {
    std::string out;
    EXPECT_EQ(ShellStatus(command, &out), 0) << "command failed: " << command;
    return out;
}

std::string Hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first: the byte 0xa5 gives "a5".
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string ReferenceDigest(const std::string& tool, const std::string& path) {
    std::string line = Shell(tool + " " + ShellQuote(path));
    if (!line.empty() && line[0] == '\\') line.erase(0, 1);  // the escaped form, for names with a backslash
    return line.substr(0, line.find(' '));
}

ChildOutcome InChild(const std::function<std::string()>& fn) {
    return RunChild([&](int fd) { PutItem(fd, "R" + fn()); });
}

ChildOutcome AsNobody(const std::function<std::string()>& fn) {
    return RunChild([&](int fd) {
        if (geteuid() == 0) {
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. Without root to begin with, fn runs as the current user.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                // The leading S is the item's kind and is cut off by the parent; the reason begins
                // with "cannot".
                PutItem(fd, std::string("Scannot drop to nobody: ") + std::strerror(errno));
                return;
            }
        }
        PutItem(fd, "R" + fn());
    });
}

namespace {
// Names with a leading dot are left out, which drops "." and "..". A directory that cannot be
// opened counts as 0.
size_t Entries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return 0;
    size_t n = 0;
    while (const struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}
}  // namespace

// The thread starts within the initialiser list and uses stop_ and total_ at once, so both need to
// be declared before thread_.
BackgroundLoop::BackgroundLoop(std::function<long()> step)
    : thread_([this, step = std::move(step)] {
          while (!stop_.load(std::memory_order_relaxed)) total_ += step();
      }) {}

BackgroundLoop::~BackgroundLoop() { Stop(); }

// The total is read after the join, which makes the thread's additions visible here; that is why
// the loop can test its flag with relaxed order. A second call finds nothing to join and returns
// the same total.
long BackgroundLoop::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return total_;
}

size_t OpenDescriptors() { return Entries("/proc/self/fd") - 1; }  // not the one reading the list
size_t RunningThreads() { return Entries("/proc/self/task"); }

// Returns an empty string once mounted, else the reason. It moves the calling process into a new
// mount namespace for good, so it belongs in a forked child.
std::string MountTmpfsPrivately(const std::string& where, const char* options) {
    if (unshare(CLONE_NEWNS) != 0) return std::string("no private mount namespace here: ") + std::strerror(errno);
    // Made private before the tmpfs is mounted: under shared propagation the new mount would also
    // appear outside this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("movratest", where.c_str(), "tmpfs", 0, options) != 0)
        return "cannot mount a tmpfs on " + where + ": " + std::strerror(errno);
    return "";
}

// Covers /dev with an empty tmpfs, binds a datagram socket at /dev/log and runs fn, whose syslog
// messages then arrive there. setup runs between the two, when /dev is already the private one,
// and a text it returns becomes the skip reason.
ChildOutcome WithSyslog(const std::function<std::string()>& fn, const std::function<std::string()>& setup) {
    return RunChild([&](int fd) {
        const std::string why = MountTmpfsPrivately("/dev");
        if (!why.empty()) {
            PutItem(fd, "S" + why);
            return;
        }
        if (setup) {
            const std::string skip = setup();
            if (!skip.empty()) {
                PutItem(fd, "S" + skip);
                return;
            }
        }
        const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            PutItem(fd, std::string("Scannot own /dev/log: ") + std::strerror(errno));
            return;
        }
        PutItem(fd, "R" + fn());
        char buf[65536];
        ssize_t n;
        // The datagrams have been waiting in the socket while fn ran. MSG_DONTWAIT makes an empty
        // queue end the loop where a plain recv would block.
        while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            PutItem(fd, "L" + std::string(buf, static_cast<size_t>(n)));
        close(s);
    });
}

// Takes a datagram apart into priority, ident, pid and message. Input that does not fit returns
// early, with the fields not yet reached at their defaults.
SyslogLine ParseSyslog(const std::string& d) {
    SyslogLine l;
    if (d.empty() || d[0] != '<') return l;
    const size_t gt = d.find('>');
    if (gt == std::string::npos) return l;
    l.pri = std::atoi(d.substr(1, gt - 1).c_str());
    // The timestamp is "Mmm dd hh:mm:ss " (15 characters and a space).
    const size_t identStart = gt + 1 + 16;
    // The first ": " after the ident ends it, so the message may contain others.
    const size_t colon = d.find(": ", identStart);
    if (identStart > d.size() || colon == std::string::npos) return l;
    std::string ident = d.substr(identStart, colon - identStart);
    const size_t br = ident.find('[');
    if (br != std::string::npos) {
        // atoi stops at the closing bracket: "prog[77]" gives pid 77, and the ident is then cut to
        // "prog".
        l.pid = std::atoi(ident.c_str() + br + 1);
        ident.resize(br);
    }
    l.ident = ident;
    l.message = d.substr(colon + 2);
    return l;
}

// user must point to a vector of LoggedMsg, as RunTable passes it.
void RecordLog(NLogLevel level, const wchar_t* module, const wchar_t* text, void* user) {
    static_cast<std::vector<LoggedMsg>*>(user)->push_back({level, module, text});
}

std::wstring W(const std::string& utf8) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::wstring_convert<std::codecvt_utf8<wchar_t>> c;
#pragma GCC diagnostic pop
    // Throws std::range_error when the bytes are not valid UTF-8.
    return c.from_bytes(utf8);
}

}  // namespace movratest
