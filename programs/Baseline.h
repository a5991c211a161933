// A listing written earlier by movra list (sum or json, newline- or NUL-terminated), read
// back for check.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Formats.h"

namespace movra {

struct BaselineEntry {
    std::string path;    // exact bytes, relative to the root
    std::string digest;  // empty: the file could not be read when the baseline was made
    bool isLink = false;
    std::string target;
    bool hasStatus = false;  // json: size, mode, uid and gid were recorded
    uint64_t size = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

struct Baseline {
    bool json = false;
    int hashId = 0;        // 0 when no record tells
    bool hasRoot = false;  // json
    std::string root;
    bool hasOptions = false;  // json
    ListingOptions options;
    std::vector<BaselineEntry> entries;             // in the file's order
    std::unordered_map<std::string, size_t> index;  // path -> entries
};

// Reads file ("-": standard input). On failure returns false with the reason in error
// ("line 3: ...", or the system's reason for the file).
bool ReadBaseline(const std::string& file, Baseline& baseline, std::string& error);

}  // namespace movra
