// What a baseline says of one path, and what its first record says of the whole listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Options.h"

namespace movra {

// What is known of one path: from a baseline, from the walk, or from a look-up below the root.
struct FileState {
    std::string path;    // exact bytes, relative to the root
    std::string digest;  // lowercase hex; empty: none (unreadable, a link, or not hashed)
    bool isLink = false;
    std::string target;
    bool hasStatus = false;  // size, mode, uid and gid are known
    uint64_t size = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool hasCapability = false;  // capability is known; empty: the file has none
    std::string capability;      // raw bytes of "security.capability"
};

struct BaselineEntry : FileState {
    size_t line = 0;
};

// What the first record tells about the whole baseline.
struct BaselineInfo {
    bool json = false;
    int hashId = 0;        // 0 while no record has told
    bool hasRoot = false;  // json
    std::string root;
    bool hasOptions = false;  // json: walk is the listing's
    WalkOptions walk;
};

}  // namespace movra
