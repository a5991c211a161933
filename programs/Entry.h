// One file (or recorded link) as the formats write it.
#pragma once

#include <cstdint>
#include <string_view>

namespace movra {

// Views live only during the call they are handed to.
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
    bool hasDirStatus = false;  // json: dirMode .. dirGid are known, those of dir
    uint32_t dirMode = 0;
    uint32_t dirUid = 0;
    uint32_t dirGid = 0;
    bool hasCapability = false;   // capability is known (empty: the file has none)
    std::string_view capability;  // raw bytes of "security.capability"
};

}  // namespace movra
