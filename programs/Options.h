// What one run of movra is asked to do: built once from the command line, then read by the
// subcommand, the walk and the baseline reader.
#pragma once

#include <string>
#include <vector>

namespace movra {

enum class Command { None, Hash, List, Check };
enum class Format { Text, Sum, Json, Raw };

// What the walk selects. A json listing records these, so that check repeats the same walk.
struct WalkOptions {
    bool all = false;  // every regular file, not only executables
    bool links = false;
    bool oneFileSystem = false;
    std::vector<std::string> excludes;  // as given; the commands anchor them at the root
};

struct Options {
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
    WalkOptions walk;      // json listings record links unless --no-links
    bool noLinks = false;
    bool walkOptionsGiven = false;  // any of -x, --all, --links, --exclude

    std::vector<std::string> files;  // hash
    std::vector<std::string> dirs;   // list: DIR...
    std::string dir;                 // list: the first DIR; check, when dirGiven
    bool dirGiven = false;
    std::string baseline;                    // check
    std::vector<std::string> moreBaselines;  // check: the other sum files given, in order

    // check, as sha256sum -c has them
    bool status = false;         // --status: nothing on stdout or stderr but failures
    bool strict = false;         // improperly formatted lines are fatal
    bool ignoreMissing = false;  // a baseline path that is absent is not reported
    bool listedOnly = false;     // only the baseline's paths: no walk, nothing added
    bool quick = false;          // a file whose status is as the json baseline records is not read
    std::string key;             // --key PUB.pem: BASELINE.sig must verify
    std::string update;          // --update NEW: the tree as found, as a new baseline
    std::string rules;           // --rules FILE: what is compared of which paths

    // list
    std::string output;  // --output FILE instead of stdout
    std::string sign;    // --sign KEY.pem: FILE.sig beside FILE (check: NEW.sig beside NEW)
};

const char* FormatName(Format format);

}  // namespace movra
