// The json format: JSON Lines, one object per record, written by list and hash and read back by
// check. Every field name is defined once, in JsonCodec.cpp.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "BaselineRecord.h"
#include "FileRecord.h"
#include "JsonFields.h"
#include "Options.h"

namespace movra {

class Output;

// A string field and, when the bytes are not UTF-8, its exact bytes in hex under name + "_hex".
void SetBytesField(nlohmann::ordered_json& object, const char* name, std::string_view bytes);

// Writes each record's object in place, the bytes nlohmann's dump() would make of it.
class JsonWriter {
public:
    // root: the resolved root each listing record carries; walk: its walk options, null for hash
    // (whose records carry neither, nor a dir and name).
    JsonWriter(const std::string& root, const WalkOptions* walk);

    // The record's object on one line and terminator. False once output has failed.
    bool Write(const FileRecord& record, char terminator, Output& out) const;

private:
    bool listing_;
    std::string root_;     // the root's field(s), the same in every record
    std::string options_;  // the walk options' object
};

// The records of a json listing, one at a time.
class JsonRecordReader {
public:
    // One record into entry. info carries what earlier records told (algorithm, root, walk
    // options) and learns from this one; a record that contradicts it is refused. False with
    // the reason in why. line keeps its bytes (its capacity may grow).
    bool Read(std::string& line, BaselineInfo& info, FileRecordCopy& entry, std::string& why);

private:
    JsonFields line_;
};

}  // namespace movra
