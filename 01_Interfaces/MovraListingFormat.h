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

// Appends one record. dirTail: the directory value after its leading "." (empty for the
// root); digest: hex text, each byte one character (empty when there is none).
inline void AppendRecord(std::wstring& out, const wchar_t* dirTail, size_t dirTailLen, const wchar_t* name,
                         size_t nameLen, const std::wstring& label, const char* digest, size_t digestLen) {
    out += static_cast<wchar_t>(kDirTag);
    out += static_cast<wchar_t>(kMark);
    out += static_cast<wchar_t>(kDirStart);
    out.append(dirTail, dirTailLen);
    out += static_cast<wchar_t>(kSep);
    out += static_cast<wchar_t>(kNameTag);
    out += static_cast<wchar_t>(kMark);
    out.append(name, nameLen);
    out += static_cast<wchar_t>(kSep);
    out += label;
    out += static_cast<wchar_t>(kMark);
    for (size_t i = 0; i < digestLen; ++i) out += static_cast<wchar_t>(static_cast<unsigned char>(digest[i]));
    out += static_cast<wchar_t>(kEnd);
}

}  // namespace movrafmt
