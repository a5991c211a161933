// The characters and labels of the encoded listing, shared by the library's encoder and the
// host's decoder.
//
// A record, in UTF-32 characters of the machine's byte order:
//   "L" MARK "." <dir> SEP "N" MARK <name> SEP <label:4> MARK <digest> END
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "MovraIds.h"

namespace movrafmt {

constexpr char32_t kMark = 0x02;  // between a field's tag and its value
constexpr char32_t kSep = 0x03;   // between two fields
constexpr char32_t kEnd = 0x04;   // ends a record
constexpr char32_t kDirTag = U'L';
constexpr char32_t kNameTag = U'N';
constexpr char32_t kDirStart = U'.';
// Stands in for what a name cannot carry: bytes that are not UTF-8, or the three characters
// above, which would forge fields.
constexpr char32_t kReplacement = 0xFFFD;

constexpr bool IsControl(char32_t c) { return c == kMark || c == kSep || c == kEnd; }

// The label depends on the digest identifier alone; SHA-512 has none of its own.
constexpr const char* LabelFor(int32_t HashID) {
    return HashID == HASH_ID_G122 ? "G122" : HashID == HASH_ID_SHA256 ? "S256" : "XXXX";
}
constexpr int kLabelLen = 4;

static_assert(sizeof(wchar_t) == sizeof(char32_t), "a listing character is one wchar_t");

// Appends one record to out (a std::wstring, or any buffer with push_back and append of a
// pointer and a length). dirTail: the directory value after its leading "." (empty for the
// root); digest: hex text, each byte one character (empty when there is none).
template <typename Out>
inline void AppendRecord(Out& out, const wchar_t* dirTail, size_t dirTailLen, const wchar_t* name, size_t nameLen,
                         const std::wstring& label, const char* digest, size_t digestLen) {
    out.push_back(static_cast<wchar_t>(kDirTag));
    out.push_back(static_cast<wchar_t>(kMark));
    out.push_back(static_cast<wchar_t>(kDirStart));
    out.append(dirTail, dirTailLen);
    out.push_back(static_cast<wchar_t>(kSep));
    out.push_back(static_cast<wchar_t>(kNameTag));
    out.push_back(static_cast<wchar_t>(kMark));
    out.append(name, nameLen);
    out.push_back(static_cast<wchar_t>(kSep));
    out.append(label.data(), label.size());
    out.push_back(static_cast<wchar_t>(kMark));
    wchar_t wide[128];
    while (digestLen != 0) {
        const size_t n = digestLen < sizeof wide / sizeof wide[0] ? digestLen : sizeof wide / sizeof wide[0];
        for (size_t i = 0; i < n; ++i) wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(digest[i]));
        out.append(wide, n);
        digest += n;
        digestLen -= n;
    }
    out.push_back(static_cast<wchar_t>(kEnd));
}

}  // namespace movrafmt
