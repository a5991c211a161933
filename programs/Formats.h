// The output formats of hash and list: one record, one line.
//
//   text  PATH<TAB>SHA256<TAB>DIGEST, or PATH<TAB>link<TAB>TARGET; names escaped C-style
//   sum   what sha256sum/sha512sum write and read back with -c
//   json  JSON Lines, one object per record
// With -z a NUL ends each line and names are written as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Arguments.h"

namespace movra {

class Output;

// One file (or recorded link) as the formats see it. Views live only during the call.
struct Entry {
    std::string_view dir;  // relative directory ("" at the root)
    std::string_view name;
    std::string_view path;       // as the user sees it: relative to the root, or the hash operand
    const char* algorithm = "";  // "SHA256" or "SHA512"
    std::string_view digest;     // lowercase hex, empty when there is none
    int error = 0;               // errno of the failure, or the engine's MovraResult.h code
    bool isLink = false;
    std::string_view target;  // the link's text
    bool hasStatus = false;   // size, mode, uid, gid are known
    uint64_t size = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool hasInode = false;  // dev .. ctimeNs are known
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t nlink = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool hasCapability = false;   // capability is known (empty: the file has none)
    std::string_view capability;  // raw bytes of "security.capability"
};

// The walk options a json listing records, so that check can repeat the walk.
struct ListingOptions {
    bool all = false;
    bool links = false;
    bool oneFileSystem = false;
    std::vector<std::string> excludes;
};

// A string field and, when the bytes are not UTF-8, its exact bytes in hex under name + "_hex".
void SetBytesField(nlohmann::ordered_json& object, const char* name, std::string_view bytes);
// The bytes of a field written by SetBytesField; false when it is missing or malformed.
bool GetBytesField(const nlohmann::json& object, const char* name, std::string& bytes);

nlohmann::ordered_json OptionsToJson(const ListingOptions& options);
// False on a malformed options object.
bool OptionsFromJson(const nlohmann::json& object, ListingOptions& options);

const char* AlgorithmName(int hashId);

class RecordWriter {
public:
    // root: the resolved root written into json records (empty for hash); options: null for hash.
    RecordWriter(Format format, bool zero, std::string root, const ListingOptions* options);

    // Writes the record's line, if the format has one for it (sum and text skip failed records
    // and sum skips links). False once output has failed.
    bool Write(const Entry& entry, Output& out) const;

private:
    std::string JsonLine(const Entry& entry) const;

    Format format_;
    bool zero_;
    std::string root_;
    bool hasOptions_;
    nlohmann::ordered_json options_;
};

}  // namespace movra
