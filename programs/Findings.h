// What check found for one path, and what changed from what to what.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Baseline.h"

namespace movra {

// One attribute that differs, as people read it and as the json report carries it.
struct Change {
    const char* attribute;  // "mode", "digest", "size", "owner", "group", "nlink", "inode", "target",
                            // "capability"
    std::string oldText, newText;
    nlohmann::ordered_json oldJson, newJson;
};

// What differs between a baseline's entry and what is there now, in a fixed order. A baseline
// without status (sum) is compared by digest alone, except that a path no longer selected shows
// its mode; now.digest empty on a regular file that was not hashed is not compared.
std::vector<Change> Differences(const FileRecord& was, const FileRecord& now, bool nowHashed);

// "-rwsr-xr-x", as ls -l writes st_mode.
std::string ModeText(uint32_t mode);

}  // namespace movra
