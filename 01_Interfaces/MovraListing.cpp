// Reading and writing the listing format.
#include "MovraListing.h"

#include <algorithm>
#include <cstring>

#include "MovraListingFormat.h"

namespace {

using movrafmt::kEnd;
using movrafmt::kMark;
using movrafmt::kSep;

// A forward-only cursor that counts in 4-byte characters. NDecodeListing refuses lengths that are
// not a multiple of 4 first, so n / 4 drops nothing.
class Reader {
public:
    Reader(const char* b, size_t n) : bytes(b), count(n / 4) {}
    bool AtEnd() const { return pos == count; }
    size_t ByteOffset() const { return pos * 4; }
    bool Next(char32_t& c) {
        if (pos == count) return false;
        uint32_t v;
        // Copied rather than read through a cast pointer, because bytes need not be aligned for a
        // uint32_t.
        std::memcpy(&v, bytes + pos * 4, 4);
        ++pos;
        c = v;
        return true;
    }
    // A mismatch consumes the character too, so there is no retrying after false; ReadRecord gives
    // up on the record.
    bool Expect(char32_t want) {
        char32_t c;
        return Next(c) && c == want;
    }
    // Characters up to (not including) stop, which is consumed.
    bool Until(char32_t stop, std::wstring& out) {
        char32_t c;
        while (Next(c)) {
            // Tested before IsControl, since each stop passed in is itself a control character.
            if (c == stop) return true;
            if (movrafmt::IsControl(c)) return false;  // a field too many, or one missing
            out.push_back(static_cast<wchar_t>(c));
        }
        return false;
    }

private:
    const char* bytes;
    size_t count;
    size_t pos = 0;
};

bool IsLabel(const std::wstring& l) {
    for (int32_t id : {HASH_ID_SHA256, HASH_ID_SHA512, HASH_ID_G122}) {
        const char* want = movrafmt::LabelFor(id);
        // The length test comes first because std::equal reads l.size() characters from want.
        if (l.size() == static_cast<size_t>(movrafmt::kLabelLen) && std::equal(l.begin(), l.end(), want)) return true;
    }
    return false;
}

bool IsLowerHex(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); }

}  // namespace

namespace {

// One record at the reader's position: null, or what is wrong with it.
const char* ReadRecord(Reader& r, NMovraRecord& rec) {
    if (!r.Expect(movrafmt::kDirTag) || !r.Expect(kMark) || !r.Expect(movrafmt::kDirStart)) return "bad directory tag";
    // Expect has consumed the "." and Until appends, so it is put back here: a tail of "/bin"
    // gives "./bin".
    rec.dir = L".";
    if (!r.Until(kSep, rec.dir)) return "unterminated directory";
    if (!r.Expect(movrafmt::kNameTag) || !r.Expect(kMark)) return "bad name tag";
    if (!r.Until(kSep, rec.name)) return "unterminated name";
    if (rec.name.empty()) return "empty name";
    if (!r.Until(kMark, rec.label) || !IsLabel(rec.label)) return "bad label";
    std::wstring digest;
    if (!r.Until(kEnd, digest)) return "unterminated digest";
    if (!digest.empty() && digest.size() != 64 && digest.size() != 128) return "bad digest length";
    for (wchar_t c : digest) {
        if (!IsLowerHex(c)) return "bad digest character";
        rec.digest.push_back(static_cast<char>(c));
    }
    return nullptr;
}

}  // namespace

bool NDecodeListing(const char* bytes, size_t len, std::vector<NMovraRecord>& out, std::string& error) {
    if (len % 4 != 0) {
        error = "listing length " + std::to_string(len) + " is not a multiple of 4";
        return false;
    }
    Reader r(bytes, len);
    while (!r.AtEnd()) {
        // Taken before ReadRecord moves the cursor. After a first record with an empty dir tail,
        // name "a", label "S256" and no digest (14 characters), a fault in the second is reported
        // at byte 56.
        const size_t start = r.ByteOffset();
        NMovraRecord rec;
        if (const char* what = ReadRecord(r, rec)) {
            error = std::string(what) + " in the record at byte " + std::to_string(start);
            return false;
        }
        // Reached only for a complete record, so out never receives a partial one.
        out.push_back(std::move(rec));
    }
    return true;
}

std::string NEncodeListing(const std::vector<NMovraRecord>& records) {
    std::wstring s;
    for (const NMovraRecord& rec : records) {
        // The value's leading "." is the encoder's own.
        const size_t skip = !rec.dir.empty() && rec.dir[0] == static_cast<wchar_t>(movrafmt::kDirStart) ? 1 : 0;
        // Both "./bin" and "/bin" are written as "./bin", and an empty dir as ".".
        movrafmt::AppendRecord(s, rec.dir.data() + skip, rec.dir.size() - skip, rec.name.data(), rec.name.size(),
                               rec.label, rec.digest.data(), rec.digest.size());
    }
    // The length is passed explicitly because the UTF-32 text is full of zero bytes.
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(wchar_t));
}
