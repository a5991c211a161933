// A walk's records written as a listing (list, and check --update): each record as its format
// shows it, and in json the first record of each directory with the directory's own status.
#pragma once

#include <string>
#include <vector>

#include "Formats.h"
#include "MovraStream.h"
#include "UniqueFd.h"

namespace movra {

class Output;
struct WalkRequest;

class ListingWriter {
public:
    // format: text, sum or json. prefix: written before each path (list DIR...: the operand).
    ListingWriter(Format format, bool zero, const WalkRequest& request, std::string prefix = "");

    // False once output has failed.
    bool Write(const NMovraStreamRecord& r, Output& out);

private:
    // dir's mode and owner into e when it is the first record of its directory.
    void DirectoryOf(FileRecord& e);

    RecordWriter writer_;
    std::string prefix_, path_;  // path_: the prefixed path of the record being written
    const char* algorithm_;
    bool capability_;
    const std::string& root_;
    UniqueFd rootFd_;                // json: the root, to look its directories up below
    std::vector<std::string> open_;  // the directories from the root to the last record's that have had one
};

}  // namespace movra
