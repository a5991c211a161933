/*
 * Compares two records of one path and returns their differences, each as readable text and as
 * JSON values. Differences runs one helper per group of attributes, and all append to the same
 * vector, so the order of the calls is the order of the report. Owner, group, size, link count,
 * inode and capability are compared only where both records know them, so a baseline that lacks
 * them causes no false change.
 */
#include "Findings.h"

#include <sys/stat.h>

#include "Capability.h"
#include "Escape.h"

namespace movra {

namespace {

// Shown in the readable text for a missing digest or link target, where the JSON value is null.
const char kNone[] = "none";

// A digest as a line shows it: its first eight digits.
std::string ShortDigest(std::string_view digest) {
    return digest.empty() ? kNone : std::string(digest.substr(0, 8)) + "\u2026";
}

nlohmann::ordered_json OrNull(std::string_view s) {
    return s.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(std::string(s));
}

// A JSON string must be UTF-8, so other bytes go out as an object: the single byte FF becomes
// {"hex": "ff"}. present is separate from bytes so that an empty value differs from none.
nlohmann::ordered_json BytesValue(bool present, std::string_view bytes) {
    if (!present) return nullptr;
    if (IsValidUtf8(bytes)) return std::string(bytes);
    return {{"hex", ToHex(bytes)}};
}

}  // namespace

std::string ModeText(uint32_t mode) {
    std::string s(10, '-');
    switch (mode & S_IFMT) {
        case S_IFDIR:
            s[0] = 'd';
            break;
        case S_IFLNK:
            s[0] = 'l';
            break;
        case S_IFIFO:
            s[0] = 'p';
            break;
        case S_IFSOCK:
            s[0] = 's';
            break;
        case S_IFCHR:
            s[0] = 'c';
            break;
        case S_IFBLK:
            s[0] = 'b';
            break;
        default:
            break;
    }
    const char rwx[] = "rwx";
    // Walks the permission bits from owner read down to others' execute: i = 4 tests 0020, group
    // write, and puts 'w' at s[5].
    for (int i = 0; i < 9; ++i)
        if (mode & (0400u >> i)) s[1 + i] = rwx[i % 3];
    // Shares the execute column, so it has to run after the loop above; a capital tells that
    // execute is off, as in 04644, "-rwSr--r--".
    const auto special = [&](size_t at, uint32_t bit, char set, char unset) {
        if (mode & bit) s[at] = s[at] == 'x' ? set : unset;
    };
    special(3, S_ISUID, 's', 'S');
    special(6, S_ISGID, 's', 'S');
    special(9, S_ISVTX, 't', 'T');
    return s;
}

namespace {

// The whole mode is compared, file type bits included, so a file replaced by a directory shows up
// here even with equal permissions.
void ModeChange(const FileRecord& was, const FileRecord& now, bool nowHashed, std::vector<Change>& out) {
    if (was.hasStatus && now.hasStatus && was.mode != now.mode)
        out.push_back({"mode", ModeText(was.mode), ModeText(now.mode), was.mode, now.mode});
    else if (!was.hasStatus && now.hasStatus && !nowHashed)  // no longer selected; the old mode is not known
        out.push_back({"mode", "?", ModeText(now.mode), nullptr, now.mode});
}

void DigestChange(const FileRecord& was, const FileRecord& now, bool nowHashed, std::vector<Change>& out) {
    // With a link on either side, one digest is enough to compare, so a hashed file turned into a
    // link without a digest reads as going to "none". Otherwise an unhashed file's empty digest
    // would look like a change.
    const bool compareDigest = now.isLink || was.isLink ? !was.digest.empty() || !now.digest.empty() : nowHashed;
    if (compareDigest && was.digest != now.digest)
        out.push_back(
            {"digest", ShortDigest(was.digest), ShortDigest(now.digest), OrNull(was.digest), OrNull(now.digest)});
}

void StatusChanges(const FileRecord& was, const FileRecord& now, std::vector<Change>& out) {
    if (!was.hasStatus || !now.hasStatus) return;
    const auto number = [&](const char* attribute, uint64_t a, uint64_t b) {
        if (a != b) out.push_back({attribute, std::to_string(a), std::to_string(b), a, b});
    };
    // Size and link count matter only between two regular files; a directory's can change whenever
    // entries are added to it.
    const bool regular = !was.isLink && !now.isLink && S_ISREG(was.mode) && S_ISREG(now.mode);
    if (regular) number("size", was.size, now.size);
    number("owner", was.uid, now.uid);
    number("group", was.gid, now.gid);
    // A new hard link to a file, perhaps kept outside the tree.
    if (regular && was.nlink != 0 && now.nlink != 0) number("nlink", was.nlink, now.nlink);
    // A file replaced by a copy; compared where a rule asks for it.
    if (was.ino != 0 && now.ino != 0) number("inode", was.ino, now.ino);
}

// isLink is compared beside the text, so a file that becomes a link is reported even when the
// target is empty.
void TargetChange(const FileRecord& was, const FileRecord& now, std::vector<Change>& out) {
    if ((was.isLink || now.isLink) && (was.isLink != now.isLink || was.target != now.target))
        out.push_back({"target", was.isLink ? EscapeC(was.target) : kNone, now.isLink ? EscapeC(now.target) : kNone,
                       BytesValue(was.isLink, was.target), BytesValue(now.isLink, now.target)});
}

// Compares the raw attribute bytes, not their text. Two known but empty values are equal; going
// from empty to set gives null as the old JSON value.
void CapabilityChange(const FileRecord& was, const FileRecord& now, std::vector<Change>& out) {
    if (!was.hasCapability || !now.hasCapability || was.capability == now.capability) return;
    const auto json = [](std::string_view raw) {
        return raw.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(CapabilityText(raw));
    };
    out.push_back({"capability", CapabilityText(was.capability), CapabilityText(now.capability), json(was.capability),
                   json(now.capability)});
}

}  // namespace

std::vector<Change> Differences(const FileRecord& was, const FileRecord& now, bool nowHashed) {
    std::vector<Change> out;
    ModeChange(was, now, nowHashed, out);
    DigestChange(was, now, nowHashed, out);
    StatusChanges(was, now, out);
    TargetChange(was, now, out);
    CapabilityChange(was, now, out);
    return out;
}

}  // namespace movra
