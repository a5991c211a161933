// The README's movra session, run command by command: every output line must be what it shows.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_cli_support.h"

using namespace clitest;

namespace {

struct Step {
    std::string command;
    std::string output;
};

// The ```console block that follows the line naming this test.
std::vector<Step> ReadmeSession() {
    std::ifstream in(std::string(MOVRA_SOURCE_DIR) + "/README.md");
    std::string line;
    bool named = false, inBlock = false;
    std::vector<Step> steps;
    while (std::getline(in, line)) {
        if (!named) {
            named = line.find("tests/test_cli_readme.cpp") != std::string::npos;
            continue;
        }
        if (!inBlock) {
            inBlock = line == "```console";
            continue;
        }
        if (line == "```") break;
        if (line.rfind("$ ", 0) == 0)
            steps.push_back({line.substr(2), ""});
        else if (!steps.empty())
            steps.back().output += line + "\n";
    }
    return steps;
}

TEST(CliReadme, SessionOutputIsWhatTheReadmeShows) {
    const std::vector<Step> steps = ReadmeSession();
    ASSERT_GE(steps.size(), 5u) << "the README's session was not found";
    TempDir d;
    // "movra" on the PATH is the build tree's binary (under the emulator in a cross build).
    d.File("bin/movra", "#!/bin/sh\nexec " + MovraCommand("\"$@\"") + "\n", 0755);
    d.Dir("work");
    for (const Step& s : steps) {
        std::string out;
        ShellStatus("cd " + ShellQuote(d / "work") + " && PATH=" + ShellQuote(d / "bin") + ":\"$PATH\" sh -c " +
                        ShellQuote(s.command) + " 2>&1",
                    &out);
        EXPECT_EQ(out, s.output) << "$ " << s.command;
    }
}

}  // namespace
