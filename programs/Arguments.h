// movra's command line: subcommands, options and the checks that make a usage error.
#pragma once

#include <string>
#include <vector>

namespace movra {

enum class Command { None, Hash, List, Check };
enum class Format { Text, Sum, Json, Raw };

struct Arguments {
    Command command = Command::None;
    bool version = false;

    Format format = Format::Text;
    bool sha512 = false;
    bool zero = false;  // -z: NUL ends each line, nothing is escaped
    bool quiet = false;
    bool verbose = false;
    std::string library;  // --library PATH

    // The walk (list and check).
    unsigned threads = 0;  // 0: all online cores
    bool oneFileSystem = false;
    bool all = false;
    bool links = false;  // json listings: on unless --no-links
    bool noLinks = false;
    std::vector<std::string> excludes;
    bool walkOptionsGiven = false;  // any of -x, --all, --links, --exclude

    std::vector<std::string> files;  // hash
    std::string dir;                 // list; check, when dirGiven
    bool dirGiven = false;
    std::string baseline;  // check

    // check, as sha256sum -c has them
    bool status = false;         // --status: nothing on stdout or stderr but failures
    bool strict = false;         // improperly formatted lines are fatal
    bool ignoreMissing = false;  // a baseline path that is absent is not reported
    bool listedOnly = false;     // only the baseline's paths: no walk, nothing added
    std::string key;             // --key PUB.pem: BASELINE.sig must verify

    // list
    std::string output;  // --output FILE instead of stdout
    std::string sign;    // --sign KEY.pem: FILE.sig beside FILE
};

// Parses argv into args. Returns -1 when the command is to run, otherwise the exit status:
// 0 after --help (printed on stdout), kExitUsage after a usage error (explained on stderr).
int ParseArguments(int argc, char** argv, Arguments& args);

// Prints "movra: TEXT" and the usage of the command on stderr; returns kExitUsage.
int UsageError(Command command, const std::string& text);

const char* FormatName(Format format);

}  // namespace movra
