// The json format: JSON Lines, one object per record, written by list and hash and read back by
// check. Every field name is defined once, in JsonCodec.cpp.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "BaselineRecord.h"
#include "Entry.h"
#include "Options.h"

namespace movra {

// A string field and, when the bytes are not UTF-8, its exact bytes in hex under name + "_hex".
void SetBytesField(nlohmann::ordered_json& object, const char* name, std::string_view bytes);
// The bytes of a field written by SetBytesField; false when it is missing or malformed.
bool GetBytesField(const nlohmann::json& object, const char* name, std::string& bytes);

class JsonWriter {
public:
    // root: the resolved root each listing record carries; walk: its walk options, null for hash
    // (whose records carry neither, nor a dir and name).
    JsonWriter(const std::string& root, const WalkOptions* walk);

    // The record's object on one line, without its end.
    std::string Line(const Entry& entry) const;

private:
    std::string root_;
    bool listing_;
    nlohmann::ordered_json walk_;
};

// One record of a json listing into entry. info carries what earlier records told (algorithm,
// root, walk options) and learns from this one; a record that contradicts it is refused.
// False with the reason in why.
bool ReadJsonRecord(const std::string& line, BaselineInfo& info, FileState& entry, std::string& why);

}  // namespace movra
