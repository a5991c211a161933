// movra's command line: the subcommands' table, their options and the checks that make a usage error.
#pragma once

#include <string>

#include "Options.h"

namespace CLI {
class App;
}

namespace movra {

class Library;
class Messages;

// Option values movra reads itself, so that their errors are in its own words.
struct OptionText {
    std::string format;
    std::string jobs;
    std::vector<std::string> operands;  // check: BASELINE... [DIR]
};

// One subcommand: how it is named and shown, its options, and what runs it (returning movra's
// exit status).
struct Subcommand {
    Command command;
    const char* name;
    const char* synopsis;
    const char* summary;
    void (*addOptions)(CLI::App& app, Options& opts, OptionText& text);
    int (*run)(const Options& opts, const Library& library, Messages& messages);
};

// The subcommand of command; null for Command::None.
const Subcommand* SubcommandOf(Command command);

// Parses argv into opts. Returns -1 when the command is to run, otherwise the exit status:
// 0 after --help (printed on stdout), kExitUsage after a usage error (explained on stderr).
int ParseArguments(int argc, char** argv, Options& opts);

// Prints "movra: TEXT" and the usage of the command on stderr; returns kExitUsage.
int UsageError(Command command, const std::string& text);

}  // namespace movra
