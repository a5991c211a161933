// A walk's records written as a listing (list, and check --update): each record as its format
// shows it; json gives each directory walked a line of its own, the root's path ".".
#pragma once

#include <string>
#include <vector>

#include "Formats.h"
#include "MovraStream.h"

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
    RecordWriter writer_;
    std::string prefix_, path_;  // path_: the prefixed path of the record being written
    const char* algorithm_;
    bool capability_;
    bool directories_;  // json: a directory's record is a line of its own
};

}  // namespace movra
