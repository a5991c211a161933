#include "JsonCodec.h"

#include <charconv>
#include <cstring>

#include "Capability.h"
#include "Escape.h"
#include "Formats.h"
#include "InterfaceMovra.h"
#include "Messages.h"
#include "Output.h"
#include "PlainPath.h"

namespace movra {

namespace {

// The field names, for the writer and the reader alike.
namespace field {
constexpr const char* kRoot = "root";
constexpr const char* kRootHex = "root_hex";
constexpr const char* kDir = "dir";
constexpr const char* kName = "name";
constexpr const char* kPath = "path";
constexpr const char* kPathHex = "path_hex";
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
constexpr const char* kDirMode = "dir_mode";
constexpr const char* kDirUid = "dir_uid";
constexpr const char* kDirGid = "dir_gid";
constexpr const char* kCapability = "capability";
constexpr const char* kCapabilityHex = "capability_hex";
constexpr const char* kError = "error";
constexpr const char* kTarget = "target";
constexpr const char* kTargetHex = "target_hex";
constexpr const char* kOptions = "options";
// Inside "options".
constexpr const char* kAll = "all";
constexpr const char* kLinks = "links";
constexpr const char* kOneFileSystem = "one_file_system";
constexpr const char* kExclude = "exclude";
constexpr const char* kExcludeHex = "exclude_hex";
}  // namespace field

std::string HexName(const char* name) { return std::string(name) + "_hex"; }

// Excludes are listed as readable text, in which bytes that are not UTF-8 are lost. One such
// pattern is enough to add a second list with all of them in hex, so that a reader can take the
// one list or the other and never has to merge them.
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

bool IsLowerHex(std::string_view s) {
    bool hex = true;  // by table, no branch per digit: a digest's 64 or 128 are met on every record
    // The cast matters: a plain char may be signed, and a byte from 0x80 up would index before the
    // table.
    for (const char c : s) hex &= kHexNibbles.of[static_cast<unsigned char>(c)] >= 0;
    return hex;
}

using Value = JsonFields::Value;

bool Has(const Value& v) { return v.kind != Value::kAbsent; }

// A flag of "options" that is given: a boolean (one not given keeps its default).
bool ReadFlag(const JsonFields::Member& m, bool& flag) {
    flag = m.value.flag;
    return m.value.kind == Value::kBool;
}

// "exclude" (or, where the patterns are not UTF-8, "exclude_hex"): strings, the exact bytes.
bool ReadExcludes(const JsonFields& o, const JsonFields::Member& m, bool hex, WalkOptions& walk) {
    if (m.value.kind != Value::kArray) return false;
    for (size_t i = m.first; i < m.first + m.count; ++i) {
        const Value& pattern = o.Element(i);
        std::string bytes(pattern.text);
        if (pattern.kind != Value::kString || (hex && !FromHex(pattern.text, bytes))) return false;
        walk.excludes.push_back(std::move(bytes));
    }
    return true;
}

// "options" as WalkToJson writes them; false when malformed.
bool ReadOptions(const JsonFields& o, WalkOptions& walk) {
    if (o.Get(field::kOptions).kind != Value::kObject) return false;
    const JsonFields::Member *plain = nullptr, *hex = nullptr;
    bool ok = true;
    for (const JsonFields::Member& m : o.Members()) {
        if (m.key == field::kAll) ok = ok && ReadFlag(m, walk.all);
        if (m.key == field::kLinks) ok = ok && ReadFlag(m, walk.links);
        if (m.key == field::kOneFileSystem) ok = ok && ReadFlag(m, walk.oneFileSystem);
        if (m.key == field::kExclude) plain = &m;
        if (m.key == field::kExcludeHex) hex = &m;
    }
    walk.excludes.clear();
    const JsonFields::Member* excludes = hex != nullptr ? hex : plain;
    return ok && (excludes == nullptr || ReadExcludes(o, *excludes, excludes == hex, walk));
}

// The bytes of a field written as ObjectWriter::Bytes writes it; false when missing or malformed.
template <typename Fields>
bool GetBytesField(const Fields& o, const char* name, const char* hexName, std::string& bytes) {
    const Value hex = o.Get(hexName);
    if (Has(hex)) return hex.kind == Value::kString && FromHex(hex.text, bytes);
    const Value text = o.Get(name);
    if (text.kind != Value::kString) return false;
    bytes.assign(text.text);
    return true;
}

// A number field: false, with the reason, when it is missing (and required), or not an
// integer from 0 to most (a negative number, a fraction, a string, 2^64 or more).
template <typename Fields>
bool GetUnsigned(const Fields& o, const char* name, uint64_t most, bool required, uint64_t& value, std::string& why) {
    const Value v = o.Get(name);
    value = v.number;
    if (v.kind == Value::kAbsent && !required) return true;
    if (v.kind == Value::kUnsigned && v.number <= most) return true;
    why = v.kind == Value::kAbsent
              ? std::string("no \"") + name + "\""
              : std::string("a \"") + name + "\" that is not an integer from 0 to " + std::to_string(most);
    return false;
}

// A time in nanoseconds since the epoch: before it, negative. Absent is allowed (given false).
template <typename Fields>
bool GetSignedTime(const Fields& o, const char* name, int64_t& value, bool& given, std::string& why) {
    const Value v = o.Get(name);
    given = v.kind != Value::kAbsent;
    if (v.kind == Value::kAbsent || v.kind == Value::kSigned ||
        (v.kind == Value::kUnsigned && v.number <= uint64_t{INT64_MAX})) {
        value = static_cast<int64_t>(v.number);  // two's complement
        return true;
    }
    why = std::string("a \"") + name + "\" that is not an integer from " + std::to_string(INT64_MIN) + " to " +
          std::to_string(INT64_MAX);
    return false;
}

// "algorithm" and "digest": one algorithm for the whole listing, a digest of its length.
template <typename Fields>
bool ReadDigest(const Fields& o, BaselineInfo& b, FileRecordCopy& e, std::string& why) {
    const Value digest = o.Get(field::kDigest);
    if (digest.kind == Value::kString) e.digest.assign(digest.text);
    const Value algorithm = o.Get(field::kAlgorithm);
    if (Has(algorithm)) {
        const int id = algorithm.kind != Value::kString ? -1
                       : algorithm.text == "SHA256"     ? HASH_ID_SHA256
                       : algorithm.text == "SHA512"     ? HASH_ID_SHA512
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

// Size, mode and owner (every record has them: a malformed one would leave all four
// uncompared), the inode fields where given, the capability and a link's target.
template <typename Fields>
bool ReadStatus(const Fields& o, FileRecordCopy& e, std::string& why) {
    constexpr uint64_t k32 = UINT32_MAX;
    uint64_t size = 0, mode = 0, uid = 0, gid = 0;
    if (!GetUnsigned(o, field::kSize, UINT64_MAX, true, size, why) ||
        !GetUnsigned(o, field::kMode, k32, true, mode, why) || !GetUnsigned(o, field::kUid, k32, true, uid, why) ||
        !GetUnsigned(o, field::kGid, k32, true, gid, why))
        return false;
    e.hasStatus = true;
    e.size = size;
    e.mode = static_cast<uint32_t>(mode);
    e.uid = static_cast<uint32_t>(uid);
    e.gid = static_cast<uint32_t>(gid);
    if (!GetUnsigned(o, field::kDev, UINT64_MAX, false, e.dev, why)) return false;
    uint64_t ino = 0;  // absent: 0, not known
    if (!GetUnsigned(o, field::kIno, UINT64_MAX, false, ino, why)) return false;
    e.ino = ino;
    uint64_t nlink = 0;  // absent: 0, not known
    if (!GetUnsigned(o, field::kNlink, UINT64_MAX, false, nlink, why)) return false;
    e.nlink = nlink;
    // A directory's own status comes whole with the first record of its directory, or not at all.
    uint64_t dirMode = 0, dirUid = 0, dirGid = 0;
    if (!GetUnsigned(o, field::kDirMode, k32, false, dirMode, why) ||
        !GetUnsigned(o, field::kDirUid, k32, false, dirUid, why) ||
        !GetUnsigned(o, field::kDirGid, k32, false, dirGid, why))
        return false;
    int dirFields = 0;
    for (const char* name : {field::kDirMode, field::kDirUid, field::kDirGid})
        if (o.Get(name).kind != Value::kAbsent) ++dirFields;
    if (dirFields != 0 && dirFields != 3) {
        why = std::string("\"") + field::kDirMode + "\", \"" + field::kDirUid + "\" and \"" + field::kDirGid +
              "\" only together";
        return false;
    }
    if (dirFields == 3) {
        e.hasDirStatus = true;
        e.dirStatus = {static_cast<uint32_t>(dirMode), static_cast<uint32_t>(dirUid), static_cast<uint32_t>(dirGid)};
    }
    bool mtimeGiven = false, ctimeGiven = false;
    if (!GetSignedTime(o, field::kMtimeNs, e.mtimeNs, mtimeGiven, why) ||
        !GetSignedTime(o, field::kCtimeNs, e.ctimeNs, ctimeGiven, why))
        return false;
    e.hasInode = Has(o.Get(field::kDev)) && mtimeGiven && ctimeGiven;
    if (Has(o.Get(field::kCapability))) {
        e.hasCapability = true;
        const Value hex = o.Get(field::kCapabilityHex);
        if (Has(hex) && (hex.kind != Value::kString || !FromHex(hex.text, e.capability))) {
            why = "a malformed \"capability_hex\"";
            return false;
        }
    }
    if (Has(o.Get(field::kTarget))) {
        e.isLink = true;
        if (!GetBytesField(o, field::kTarget, field::kTargetHex, e.target)) {
            why = "a malformed \"target\"";
            return false;
        }
    }
    return true;
}

// "root" the same in every record; "options" taken from the first record that has them.
template <typename Fields>
bool ReadListing(const Fields& o, BaselineInfo& b, std::string& why) {
    const Value given = o.Get(field::kRoot);
    // The first record's root again, the common case, is told without a copy.
    const bool same = b.hasRoot && given.kind == Value::kString && given.text == b.root && !Has(o.Get(field::kRootHex));
    if (Has(given) && !same) {
        std::string root;
        if (!GetBytesField(o, field::kRoot, field::kRootHex, root) || (b.hasRoot && root != b.root)) {
            why = "a \"root\" other than the first record's";
            return false;
        }
        if (!b.hasRoot) b.root = std::move(root);
        b.hasRoot = true;
    }
    if (!b.hasOptions && Has(o.Get(field::kOptions))) {
        if (!ReadOptions(o, b.walk)) {
            why = "malformed \"options\"";
            return false;
        }
        b.hasOptions = true;
    }
    return true;
}

template <typename Fields>
bool ReadRecord(const Fields& o, BaselineInfo& info, FileRecordCopy& e, std::string& why) {
    if (!GetBytesField(o, field::kPath, field::kPathHex, e.path) || e.path.empty()) {
        why = "no \"path\"";
        return false;
    }
    // Both readers refuse what would lead outside DIR or name another file than the one listed;
    // "." is the root directory's own record.
    const bool root = e.path == kRootPath;
    if (const char* fault = root ? nullptr : PathFault(e.path)) {
        why = Quoted(e.path) + fault;
        return false;
    }
    if (!ReadDigest(o, info, e, why) || !ReadStatus(o, e, why) || !ReadListing(o, info, why)) return false;
    // A file's record that failed may show a directory found in the file's place.
    const bool directory = IsDirectoryRecord(e) && o.Get(field::kError).kind != Value::kString;
    if (directory && !e.digest.empty()) {
        why = Quoted(e.path) + " is a directory with a digest";
        return false;
    }
    if (!directory && root) {
        why = Quoted(e.path) + " has an empty or '.' part";
        return false;
    }
    return true;
}

// One object written in place, as nlohmann's dump() writes it: no blanks, strings with '"',
// '\\' and the C0 controls escaped (\b \f \n \r \t, else \u00xx) and nothing else.
class ObjectWriter {
public:
    // The most a byte of a string or name field grows to: escaped as \u00xx, or U+FFFD and hex.
    static constexpr size_t kGrowth = 8;
    // The most a field adds beside its value's bytes (key, quotes, separators, a number).
    static constexpr size_t kFieldRoom = 48;

    explicit ObjectWriter(char* p) : p_(p) { *p_++ = '{'; }
    char* End() {
        *p_++ = '}';
        // One past the '}'; no NUL is written.
        return p_;
    }

    // Field names are plain ASCII: written as they are.
    void Key(const char* name) {
        if (!first_) *p_++ = ',';
        first_ = false;
        *p_++ = '"';
        const size_t n = std::strlen(name);
        std::memcpy(p_, name, n);
        p_ += n;
        *p_++ = '"';
        *p_++ = ':';
    }
    // A string field; bytes are valid UTF-8.
    void Text(const char* name, std::string_view text) {
        Key(name);
        String(text);
    }
    // bytes as a string and, when they are not UTF-8, exactly under name + "_hex".
    void Bytes(const char* name, std::string_view bytes) {
        // ASCII is valid UTF-8 and its run ends on a character boundary, so only what follows it
        // needs the full check.
        size_t ascii = 0;
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
        if (ascii == bytes.size() || IsValidUtf8(bytes.substr(ascii))) return Text(name, bytes);
        Text(name, LossyUtf8(bytes));
        Key(HexName(name).c_str());
        *p_++ = '"';
        // Hex digits need no escaping, so they go straight into the buffer.
        p_ = HexTo(bytes, p_);
        *p_++ = '"';
    }
    void Null(const char* name) {
        Key(name);
        Raw("null");
    }
    template <typename Number>
    void Integer(const char* name, Number value) {
        Key(name);
        // The result's error needs no look: a 64-bit value takes at most 20 characters, sign
        // included, and kFieldRoom covers the 24 as well as the key.
        p_ = std::to_chars(p_, p_ + 24, value).ptr;
    }
    // Fields already in JSON form.
    void Fields(std::string_view json) {
        // json must hold at least one field, without braces, or the next Key would put a comma
        // after nothing.
        if (!first_) *p_++ = ',';
        first_ = false;
        Raw(json);
    }
    // A value already in JSON form.
    void Raw(std::string_view json) {
        // Copied unescaped and not covered by kGrowth: the caller adds its size to the room.
        std::memcpy(p_, json.data(), json.size());
        p_ += json.size();
    }

private:
    void String(std::string_view s) {
        static const char kHex[] = "0123456789abcdef";
        *p_++ = '"';
        // Copies each run of plain bytes at once, then escapes the one byte that ended it. For a"b
        // that is a, then \", then b.
        for (size_t i = 0; i < s.size();) {
            size_t plain = i;
            while (plain < s.size() && IsPlain(s[plain])) ++plain;
            std::memcpy(p_, s.data() + i, plain - i);
            p_ += plain - i;
            if (plain == s.size()) break;
            const char ch = s[plain];
            const unsigned char c = static_cast<unsigned char>(ch);
            i = plain + 1;
            *p_++ = '\\';
            switch (c) {
                case '"':
                case '\\':
                    *p_++ = ch;
                    break;
                case '\b':
                    *p_++ = 'b';
                    break;
                case '\f':
                    *p_++ = 'f';
                    break;
                case '\n':
                    *p_++ = 'n';
                    break;
                case '\r':
                    *p_++ = 'r';
                    break;
                case '\t':
                    *p_++ = 't';
                    break;
                default:
                    Raw("u00");
                    *p_++ = kHex[c >> 4];
                    *p_++ = kHex[c & 15];
            }
        }
        *p_++ = '"';
    }
    static bool IsPlain(char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Compared unsigned, or the bytes of a UTF-8 sequence could be negative and be taken for
        // controls.
        return c >= 0x20 && c != '"' && c != '\\';
    }
    static char* HexTo(std::string_view bytes, char* p) {
        static const char kHex[] = "0123456789abcdef";
        for (const char ch : bytes) {
            const unsigned char c = static_cast<unsigned char>(ch);
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
        }
        return p;
    }

    char* p_;
    bool first_ = true;
};
}  // namespace

void SetBytesField(nlohmann::ordered_json& object, const char* name, std::string_view bytes) {
    // The JSON library is only ever given valid UTF-8.
    if (IsValidUtf8(bytes)) {
        object[name] = std::string(bytes);
    } else {
        object[name] = LossyUtf8(bytes);
        // ordered_json keeps the order of insertion, so the hex follows its readable form, as in
        // ObjectWriter::Bytes.
        object[HexName(name)] = ToHex(bytes);
    }
}

// Root and options are the same in every record of a listing, so they are turned into JSON once
// here and only copied by Write.
JsonWriter::JsonWriter(const std::string& root, const WalkOptions* walk) : listing_(walk != nullptr) {
    if (!listing_) return;
    // One room is for the root's field, with its hex form if it needs one, the other for the
    // braces.
    std::string object(ObjectWriter::kGrowth * root.size() + 2 * ObjectWriter::kFieldRoom, '\0');
    ObjectWriter fields(&object[0]);
    fields.Bytes(field::kRoot, root);
    object.resize(static_cast<size_t>(fields.End() - object.data()));
    // {"root":"/srv"} becomes "root":"/srv", ready for Fields().
    root_ = object.substr(1, object.size() - 2);  // the fields without the braces
    // dump() cannot throw over the patterns, as WalkToJson passes them on only as valid UTF-8 or
    // hex.
    options_ = WalkToJson(*walk).dump();
}

bool JsonWriter::Write(const FileRecord& e, char terminator, Output& out) const {
    // What is not in every record is rare: made as text first.
    const std::string error = e.error != 0 ? ErrorText(e.error) : std::string();
    const bool hasCapability = e.hasCapability && !e.capability.empty();
    const std::string capability = hasCapability ? CapabilityText(e.capability) : std::string();
    constexpr size_t kFields = 24;
    const size_t room =
        root_.size() + options_.size() + kFields * ObjectWriter::kFieldRoom +
        ObjectWriter::kGrowth * (e.dir.size() + e.name.size() + e.path.size() + e.digest.size() + error.size() +
                                 capability.size() + e.capability.size() + (e.isLink ? e.target.size() : 0));
    char* const start = out.Reserve(room);
    if (start == nullptr) return false;
    ObjectWriter o(start);
    if (listing_) {
        o.Fields(root_);
        o.Bytes(field::kDir, e.dir);
        o.Bytes(field::kName, e.name);
    }
    o.Bytes(field::kPath, e.path);
    o.Text(field::kAlgorithm, e.algorithm);
    if (e.digest.empty())
        o.Null(field::kDigest);
    else
        o.Text(field::kDigest, e.digest);
    if (e.hasStatus) {
        o.Integer(field::kSize, e.size);
        o.Integer(field::kMode, e.mode);
        o.Integer(field::kUid, e.uid);
        o.Integer(field::kGid, e.gid);
    }
    if (e.hasInode) {
        o.Integer(field::kDev, e.dev);
        o.Integer(field::kIno, e.ino);
        o.Integer(field::kNlink, e.nlink);
        o.Integer(field::kMtimeNs, e.mtimeNs);
        o.Integer(field::kCtimeNs, e.ctimeNs);
    }
    if (e.hasDirStatus) {
        o.Integer(field::kDirMode, e.dirStatus.mode);
        o.Integer(field::kDirUid, e.dirStatus.uid);
        o.Integer(field::kDirGid, e.dirStatus.gid);
    }
    if (e.hasCapability) {
        // The text for people, the exact bytes for check.
        if (!hasCapability) {
            o.Null(field::kCapability);
        } else {
            o.Text(field::kCapability, capability);
            o.Text(field::kCapabilityHex, ToHex(e.capability));
        }
    }
    if (e.error != 0)
        o.Text(field::kError, error);
    else
        o.Null(field::kError);
    if (e.isLink) o.Bytes(field::kTarget, e.target);
    if (listing_) {
        o.Key(field::kOptions);
        o.Raw(options_);
    }
    char* end = o.End();
    *end++ = terminator;
    return out.CommitLine(end);
}

bool JsonRecordReader::Read(std::string& line, BaselineInfo& info, FileRecordCopy& e, std::string& why) {
    // The options are read from the first record that has them.
    if (!line_.Parse(line, info.hasOptions ? "" : field::kOptions, why)) {
        // A record holds a newline only when read with -z.
        if (line.find('\n') != std::string::npos)
            why = "not a JSON object (its lines end with newlines: a baseline written without -z is read without it)";
        return false;
    }
    return ReadRecord(line_, info, e, why);
}

}  // namespace movra
