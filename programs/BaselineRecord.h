// What a baseline says of one path, and what its first record says of the whole listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FileRecord.h"
#include "Options.h"

namespace movra {

// The value of each lowercase hex digit, -1 for every other byte.
struct HexNibbles {
    signed char of[256] = {};
    constexpr HexNibbles() {
        for (int c = 0; c < 256; ++c)
            of[c] = static_cast<signed char>(c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    }
};
inline constexpr HexNibbles kHexNibbles{};

// A digest kept as its bytes: half the room of its hex digits, and no allocation of its own.
class RawDigest {
public:
    static constexpr size_t kMost = 64;  // SHA-512
    // From lowercase hex (uppercase is refused, as a string comparison would have told it apart);
    // false, and empty, on anything else or too long.
    bool SetHex(std::string_view hex) {
        size_ = 0;
        if (hex.size() % 2 != 0 || hex.size() > 2 * kMost) return false;
        bool bad = false;  // told once at the end: no branch per digit
        for (size_t i = 0; i < hex.size(); i += 2) {
            const int hi = kHexNibbles.of[static_cast<unsigned char>(hex[i])];
            const int lo = kHexNibbles.of[static_cast<unsigned char>(hex[i + 1])];
            bad |= (hi | lo) < 0;
            bytes_[i / 2] = static_cast<unsigned char>((hi & 15) << 4 | (lo & 15));
        }
        if (bad) return false;
        size_ = static_cast<uint8_t>(hex.size() / 2);
        return true;
    }
    // True where Hex() == hex, without making it.
    bool EqualsHex(std::string_view hex) const {
        if (hex.size() != 2 * size_t{size_}) return false;
        for (size_t i = 0; i < size_; ++i)
            if (hex[2 * i] != kDigits[bytes_[i] >> 4] || hex[2 * i + 1] != kDigits[bytes_[i] & 15]) return false;
        return true;
    }
    std::string Hex() const {
        std::string out(2 * size_t{size_}, '0');
        for (size_t i = 0; i < size_; ++i) {
            out[2 * i] = kDigits[bytes_[i] >> 4];
            out[2 * i + 1] = kDigits[bytes_[i] & 15];
        }
        return out;
    }
    std::string_view bytes() const { return std::string_view(reinterpret_cast<const char*>(bytes_), size_); }
    bool empty() const { return size_ == 0; }
    bool operator==(const RawDigest& o) const { return bytes() == o.bytes(); }

private:
    static constexpr char kDigits[] = "0123456789abcdef";
    unsigned char bytes_[kMost];
    uint8_t size_ = 0;
};

// A baseline's record of one path in less room than a FileRecordCopy: the digest as bytes,
// and a link's target and a capability (rare) apart.
struct BaselineEntry {
    std::string path;
    RawDigest digest;
    bool isLink = false;
    bool hasStatus = false;
    bool hasCapability = false;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t size = 0;
    uint64_t nlink = 0;
    uint64_t ino = 0;
    bool hasInode = false;  // dev, mtimeNs and ctimeNs are known (a json listing's)
    uint64_t dev = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    size_t line = 0;

    // from: a record as read, its path and strings taken; false on a digest that is not hex.
    bool Take(FileRecordCopy&& from) {
        path = std::move(from.path);
        isLink = from.isLink;
        hasStatus = from.hasStatus;
        hasCapability = from.hasCapability;
        mode = from.mode;
        uid = from.uid;
        gid = from.gid;
        size = from.size;
        nlink = from.nlink;
        ino = from.ino;
        hasInode = from.hasInode;
        dev = from.dev;
        mtimeNs = from.mtimeNs;
        ctimeNs = from.ctimeNs;
        extra_.reset(
            from.target.empty() && from.capability.empty() && !from.hasDirStatus
                ? nullptr
                : new Extra{std::move(from.target), std::move(from.capability), from.hasDirStatus, from.dirStatus});
        return digest.SetHex(from.digest);
    }
    // A directory's own record (json).
    bool directory() const { return hasStatus && !isLink && digest.empty() && S_ISDIR(mode); }
    // As a record: views into this entry, and into hex, which receives the digest's digits.
    FileRecord Record(std::string& hex) const {
        FileRecord r;
        r.path = path;
        hex = digest.Hex();
        r.digest = hex;
        r.isLink = isLink;
        r.target = target();
        r.hasStatus = hasStatus;
        r.size = size;
        r.mode = mode;
        r.uid = uid;
        r.gid = gid;
        r.nlink = nlink;
        r.ino = ino;
        r.hasInode = hasInode;
        r.dev = dev;
        r.mtimeNs = mtimeNs;
        r.ctimeNs = ctimeNs;
        r.hasCapability = hasCapability;
        r.capability = capability();
        if (const DirStatus* d = dirStatus()) {
            r.hasDirStatus = true;
            r.dirStatus = *d;
        }
        return r;
    }
    // Its directory's mode and owner, where this record carries them; else null.
    const DirStatus* dirStatus() const { return extra_ && extra_->hasDirStatus ? &extra_->dirStatus : nullptr; }
    std::string_view target() const { return extra_ ? std::string_view(extra_->target) : std::string_view(); }
    std::string_view capability() const { return extra_ ? std::string_view(extra_->capability) : std::string_view(); }

private:
    struct Extra {
        std::string target, capability;
        bool hasDirStatus;
        DirStatus dirStatus;
    };
    std::unique_ptr<Extra> extra_;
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
