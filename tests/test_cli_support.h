// Running the movra binary of the build tree as a user would, for the CLI test suites.
#pragma once

#include <sys/stat.h>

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

struct CliRun {
    int rc = -1;
    std::string out;
    std::string err;
};

// Runs "cd cwd && movra ARGS" under sh; stdout and stderr are kept apart. tail is shell text
// appended after the command (redirections, "< file").
inline CliRun RunMovra(const std::string& args, const std::string& cwd = "/", const std::string& tail = "",
                       const std::string& binary = "") {
    TempDir io;
    CliRun r;
    r.rc = ShellStatus("cd " + ShellQuote(cwd) + " && " + MovraCommand(args, binary) + " >" + ShellQuote(io / "out") +
                       " 2>" + ShellQuote(io / "err") + " " + tail);
    r.out = ReadFile(io / "out");
    r.err = ReadFile(io / "err");
    return r;
}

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
