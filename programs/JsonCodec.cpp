#include "JsonCodec.h"

#include "Capability.h"
#include "Escape.h"
#include "Formats.h"
#include "InterfaceMovra.h"
#include "Messages.h"

namespace movra {

namespace {

// The field names, for the writer and the reader alike.
namespace field {
constexpr const char* kRoot = "root";
constexpr const char* kDir = "dir";
constexpr const char* kName = "name";
constexpr const char* kPath = "path";
constexpr const char* kAlgorithm = "algorithm";
constexpr const char* kDigest = "digest";
constexpr const char* kSize = "size";
constexpr const char* kMode = "mode";
constexpr const char* kUid = "uid";
constexpr const char* kGid = "gid";
constexpr const char* kDev = "dev";
constexpr const char* kIno = "ino";
constexpr const char* kNlink = "nlink";
constexpr const char* kMtimeNs = "mtime_ns";
constexpr const char* kCtimeNs = "ctime_ns";
constexpr const char* kCapability = "capability";
constexpr const char* kCapabilityHex = "capability_hex";
constexpr const char* kError = "error";
constexpr const char* kTarget = "target";
constexpr const char* kOptions = "options";
// Inside "options".
constexpr const char* kAll = "all";
constexpr const char* kLinks = "links";
constexpr const char* kOneFileSystem = "one_file_system";
constexpr const char* kExclude = "exclude";
constexpr const char* kExcludeHex = "exclude_hex";
}  // namespace field

std::string HexName(const char* name) { return std::string(name) + "_hex"; }

nlohmann::ordered_json WalkToJson(const WalkOptions& walk) {
    nlohmann::ordered_json o;
    o[field::kAll] = walk.all;
    o[field::kLinks] = walk.links;
    o[field::kOneFileSystem] = walk.oneFileSystem;
    o[field::kExclude] = nlohmann::ordered_json::array();
    bool exact = true;
    for (const std::string& pattern : walk.excludes) {
        o[field::kExclude].push_back(LossyUtf8(pattern));
        exact = exact && IsValidUtf8(pattern);
    }
    if (!exact) {
        o[field::kExcludeHex] = nlohmann::ordered_json::array();
        for (const std::string& pattern : walk.excludes) o[field::kExcludeHex].push_back(ToHex(pattern));
    }
    return o;
}

// Absent: the default; present, a boolean.
bool ReadFlag(const nlohmann::json& object, const char* name, bool& value) {
    const auto it = object.find(name);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    value = it->get<bool>();
    return true;
}

// False on a malformed options object.
bool WalkFromJson(const nlohmann::json& object, WalkOptions& walk) {
    if (!object.is_object()) return false;
    if (!ReadFlag(object, field::kAll, walk.all) || !ReadFlag(object, field::kLinks, walk.links) ||
        !ReadFlag(object, field::kOneFileSystem, walk.oneFileSystem))
        return false;
    walk.excludes.clear();
    const bool hex = object.contains(field::kExcludeHex);
    const auto it = object.find(hex ? field::kExcludeHex : field::kExclude);
    if (it == object.end()) return true;
    if (!it->is_array()) return false;
    for (const auto& pattern : *it) {
        if (!pattern.is_string()) return false;
        std::string bytes = pattern.get<std::string>();
        if (hex && !FromHex(pattern.get<std::string>(), bytes)) return false;
        walk.excludes.push_back(bytes);
    }
    return true;
}

void WriteStatus(const Entry& e, nlohmann::ordered_json& o) {
    if (e.hasStatus) {
        o[field::kSize] = e.size;
        o[field::kMode] = e.mode;
        o[field::kUid] = e.uid;
        o[field::kGid] = e.gid;
    }
    if (e.hasInode) {
        o[field::kDev] = e.dev;
        o[field::kIno] = e.ino;
        o[field::kNlink] = e.nlink;
        o[field::kMtimeNs] = e.mtimeNs;
        o[field::kCtimeNs] = e.ctimeNs;
    }
    if (e.hasCapability) {
        // The text for people, the exact bytes for check.
        if (e.capability.empty()) {
            o[field::kCapability] = nullptr;
        } else {
            o[field::kCapability] = CapabilityText(e.capability);
            o[field::kCapabilityHex] = ToHex(e.capability);
        }
    }
}

bool IsLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

bool GetUnsigned(const nlohmann::json& o, const char* name, uint64_t& value) {
    const auto it = o.find(name);
    if (it == o.end() || !it->is_number_unsigned()) return false;
    value = it->get<uint64_t>();
    return true;
}

// "algorithm" and "digest": one algorithm for the whole listing, a digest of its length.
bool ReadDigest(const nlohmann::json& o, BaselineInfo& b, FileState& e, std::string& why) {
    const auto digest = o.find(field::kDigest);
    if (digest != o.end() && digest->is_string()) e.digest = digest->get<std::string>();
    const auto algorithm = o.find(field::kAlgorithm);
    if (algorithm != o.end()) {
        const int id = !algorithm->is_string()  ? -1
                       : *algorithm == "SHA256" ? HASH_ID_SHA256
                       : *algorithm == "SHA512" ? HASH_ID_SHA512
                                                : -1;
        if (id < 0 || (b.hashId != 0 && id != b.hashId)) {
            why = "an \"algorithm\" other than the first record's, or not SHA256/SHA512";
            return false;
        }
        b.hashId = id;
    }
    if (e.digest.empty()) return true;
    const int id = HashIdOfLength(e.digest.size());
    if (id == 0 || (b.hashId != 0 && id != b.hashId) || !IsLowerHex(e.digest)) {
        why = "a \"digest\" that is not of the algorithm";
        return false;
    }
    b.hashId = id;
    return true;
}

// Size, mode and owner (all four or none), the capability and a link's target.
bool ReadStatus(const nlohmann::json& o, FileState& e, std::string& why) {
    uint64_t size = 0, mode = 0, uid = 0, gid = 0;
    if (GetUnsigned(o, field::kSize, size) && GetUnsigned(o, field::kMode, mode) && GetUnsigned(o, field::kUid, uid) &&
        GetUnsigned(o, field::kGid, gid)) {
        e.hasStatus = true;
        e.size = size;
        e.mode = static_cast<uint32_t>(mode);
        e.uid = static_cast<uint32_t>(uid);
        e.gid = static_cast<uint32_t>(gid);
    }
    if (o.contains(field::kCapability)) {
        e.hasCapability = true;
        const auto hex = o.find(field::kCapabilityHex);
        if (hex != o.end() && (!hex->is_string() || !FromHex(hex->get<std::string>(), e.capability))) {
            why = "a malformed \"capability_hex\"";
            return false;
        }
    }
    if (o.contains(field::kTarget)) {
        e.isLink = true;
        if (!GetBytesField(o, field::kTarget, e.target)) {
            why = "a malformed \"target\"";
            return false;
        }
    }
    return true;
}

// "root" the same in every record; "options" taken from the first record that has them.
bool ReadListing(const nlohmann::json& o, BaselineInfo& b, std::string& why) {
    if (o.contains(field::kRoot)) {
        std::string root;
        if (!GetBytesField(o, field::kRoot, root) || (b.hasRoot && root != b.root)) {
            why = "a \"root\" other than the first record's";
            return false;
        }
        b.root = root;
        b.hasRoot = true;
    }
    if (!b.hasOptions && o.contains(field::kOptions)) {
        if (!WalkFromJson(o[field::kOptions], b.walk)) {
            why = "malformed \"options\"";
            return false;
        }
        b.hasOptions = true;
    }
    return true;
}

}  // namespace

void SetBytesField(nlohmann::ordered_json& object, const char* name, std::string_view bytes) {
    // The JSON library is only ever given valid UTF-8.
    if (IsValidUtf8(bytes)) {
        object[name] = std::string(bytes);
    } else {
        object[name] = LossyUtf8(bytes);
        object[HexName(name)] = ToHex(bytes);
    }
}

bool GetBytesField(const nlohmann::json& object, const char* name, std::string& bytes) {
    const auto hex = object.find(HexName(name));
    if (hex != object.end()) return hex->is_string() && FromHex(hex->get<std::string>(), bytes);
    const auto text = object.find(name);
    if (text == object.end() || !text->is_string()) return false;
    bytes = text->get<std::string>();
    return true;
}

JsonWriter::JsonWriter(const std::string& root, const WalkOptions* walk) : root_(root), listing_(walk != nullptr) {
    if (walk != nullptr) walk_ = WalkToJson(*walk);
}

std::string JsonWriter::Line(const Entry& e) const {
    nlohmann::ordered_json o;
    if (listing_) {
        SetBytesField(o, field::kRoot, root_);
        SetBytesField(o, field::kDir, e.dir);
        SetBytesField(o, field::kName, e.name);
    }
    SetBytesField(o, field::kPath, e.path);
    o[field::kAlgorithm] = e.algorithm;
    if (e.digest.empty())
        o[field::kDigest] = nullptr;
    else
        o[field::kDigest] = std::string(e.digest);
    WriteStatus(e, o);
    if (e.error != 0)
        o[field::kError] = ErrorText(e.error);
    else
        o[field::kError] = nullptr;
    if (e.isLink) SetBytesField(o, field::kTarget, e.target);
    if (listing_) o[field::kOptions] = walk_;
    return o.dump();
}

bool ReadJsonRecord(const std::string& line, BaselineInfo& info, FileState& e, std::string& why) {
    const nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
    if (o.is_discarded() || !o.is_object()) {
        why = "not a JSON object";
        return false;
    }
    if (!GetBytesField(o, field::kPath, e.path) || e.path.empty()) {
        why = "no \"path\"";
        return false;
    }
    return ReadDigest(o, info, e, why) && ReadStatus(o, e, why) && ReadListing(o, info, why);
}

}  // namespace movra
