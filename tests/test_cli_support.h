// Running the movra binary of the build tree as a user would, for the CLI test suites.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace clitest {

using namespace movratest;

// bin/movra and lib/libmovra.so sit side by side in the build tree, as in an install.
inline const std::string& MovraBinary() {
    static const std::string path = std::filesystem::absolute(MOVRA_CLI_PATH).string();
    return path;
}
inline const std::string& BuildDir() {
    static const std::string dir = std::filesystem::path(MovraBinary()).parent_path().parent_path().string();
    return dir;
}

// MOVRA_EMULATOR is empty in a native build, "qemu-aarch64 ..." in a cross build.
inline std::string Runner() { return std::string(MOVRA_EMULATOR).empty() ? "" : std::string(MOVRA_EMULATOR) + " "; }

// The command line that runs binary (default: the build tree's movra) with args.
inline std::string MovraCommand(const std::string& args, const std::string& binary = "") {
    return Runner() + ShellQuote(binary.empty() ? MovraBinary() : binary) + " " + args;
}

#if defined(__x86_64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kSeccompArch = 0;
#endif

// For this process and what it runs: system call nr fails with EPERM, as under a container's
// profile. Returns "" or the reason it cannot be done here.
inline std::string RefuseSystemCall(long nr) {
    if (kSeccompArch == 0) return "no filter for this architecture";
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        return std::string("no seccomp filter here: ") + std::strerror(errno);
    return "";
}

// unshare refused (an emulator may not pass a filter on: then the reason).
inline std::string RefuseUnshare() {
    const std::string why = RefuseSystemCall(SYS_unshare);
    if (!why.empty()) return why;
    if (unshare(CLONE_FILES) == 0 || errno != EPERM) return "the filter does not refuse unshare here";
    return "";
}

struct CliRun {
    int rc = -1;
    std::string out;
    std::string err;
};

// Runs "cd cwd && movra ARGS" under sh; stdout and stderr are kept apart. tail is shell text
// appended after the command (redirections, "< file").
inline CliRun RunMovra(const std::string& args, const std::string& cwd = "/", const std::string& tail = "",
                       const std::string& binary = "", const std::string& before = "") {
    TempDir io;
    CliRun r;
    r.rc = ShellStatus("cd " + ShellQuote(cwd) + " && " + before + MovraCommand(args, binary) + " >" +
                       ShellQuote(io / "out") + " 2>" + ShellQuote(io / "err") + " " + tail);
    r.out = ReadFile(io / "out");
    r.err = ReadFile(io / "err");
    return r;
}
// The same from /, where a hang is a failure of the test (exit 124 after 60 s), not of the run.
inline CliRun RunMovraBounded(const std::string& args) { return RunMovra(args, "/", "", "", "timeout 60 "); }

inline std::vector<std::string> Split(const std::string& s, char terminator) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == terminator) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

inline std::multiset<std::string> Lines(const std::string& s, char terminator = '\n') {
    const std::vector<std::string> v = Split(s, terminator);
    return {v.begin(), v.end()};
}

// The reference digest of a file, from coreutils.
inline std::string Sha256sum(const std::string& path, const std::string& tool = "sha256sum") {
    const std::string out = Shell(tool + " < " + ShellQuote(path));
    return out.substr(0, out.find(' '));
}

}  // namespace clitest
