// General utilities shared by the library and its hosts: encoding conversions,
// string helpers, GUID text, clocks and small diagnostic aids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "NAnyPlatforms.h"

// ---- Encoding conversions ----------------------------------------------------

// Widens byte for byte (bytes read as ISO-8859-1). Always TRUE.
NEXPORT BOOL s2w(const std::string& SrcA, std::wstring& DstW);
// Narrows through the current LC_CTYPE locale; TRUE when every character took one byte.
// varA always ends up with varW.size() bytes.
NEXPORT BOOL w2s(const std::wstring& varW, std::string& varA);
// UTF-32 to UTF-8. Throws std::range_error("wstring_convert::to_bytes") above U+10FFFF.
NEXPORT std::string w2utf8(const std::wstring& var);
// UTF-8 to UTF-32. Throws std::range_error("wstring_convert::from_bytes") on malformed
// input; an incomplete sequence at the very end is dropped silently.
NEXPORT std::wstring utf82w(const std::string& str);
// Lowercase hex, high nibble first, 2*cbSrc characters, no terminator.
NEXPORT void MemToHexW(wchar_t* pDst, const uint8_t* pSrc, size_t cbSrc);
NEXPORT void MemToHexA(char* pDst, const uint8_t* pSrc, size_t cbSrc);
// Hex digits (either case) to bytes, at most cb bytes; returns cb less the bytes written.
// Never reads past the terminator: a lone last digit gives the byte 0x?0.
NEXPORT int HexToMemA(char* dst, const char* hex, int cb);
// In-place widening of 16-bit units to 32-bit units, and back. A count <= 0 does nothing.
NEXPORT void n2To4(void* buf, int count);
NEXPORT void n4To2(void* buf, int count);

// ---- String helpers ----------------------------------------------------------

NEXPORT int n_strlen(const char* str);
// BSD-style bounded append with a signed capacity; returns the length it tried to build.
// A negative siz writes nothing and is treated like 0.
NEXPORT int strlcat(char* dst, const char* src, int siz);
// BSD-style bounded copy of wide text; returns wcslen(src).
NEXPORT size_t wstrlcpy(wchar_t* dst, const wchar_t* src, size_t siz);
// Replaces every non-overlapping occurrence, left to right. An empty search returns subject.
NEXPORT std::string ReplaceString(std::string subject, const std::string& search, const std::string& replace);
// Prefix test that upper-cases only Str, with toupper in the process's LC_CTYPE locale (FindStr
// is expected in upper case; the C locale folds ASCII letters only, a single-byte locale its own
// letters too); bytes compare as unsigned on every architecture.
NEXPORT BOOL IsBeginStr(const char* Str, const char* FindStr);
// Star-wildcard match, leftmost occurrence, no backtracking. 0 match; 1, 2, 3 the way it failed.
NEXPORT int UrlCheckMask(const char* AUrl, const char* AMask);

// ---- Identifiers, time, diagnostics -------------------------------------------

NEXPORT int NHalfByte(const char*& in, int& HasErr);
NEXPORT int NStrToGuid(const char* in, GUID& uu);
// out holds the text followed by one NUL (its length is the text's plus one).
NEXPORT void NGuidToStrA(const GUID& uu, const char* guid_format, std::string& out);
// out holds exactly the text; empty when the text is longer than guid_format or the format fails.
NEXPORT void NGuidToStrW(const GUID& uu, const wchar_t* guid_format, std::wstring& out);

typedef ULONGLONG (*GetTickCount64Ptr)();
// Binds itself to NGetTickCount64_XpAndOther on the first call through it.
extern NEXPORT GetTickCount64Ptr NGetTickCount64;
NEXPORT ULONGLONG NGetTickCount64_XpAndOther();
NEXPORT ULONGLONG NGetTickCount64_Temp();
NEXPORT uint64_t GetMSec();
NEXPORT int64_t timestamp();

// path becomes the executable's path followed by one NUL character.
NEXPORT BOOL GetExeName(std::string& path);
NEXPORT void SetCurrentThreadName(const char* threadName);

typedef void (*NHexDumpCallback)(char* line, char* UserData);
NEXPORT void PrintHexDump(int length, const void* buffer, char* UserData, NHexDumpCallback callback);
// Debug output, cut to 1023 characters: stdout is flushed, then the message goes to descriptor 1
// (the wide form as UTF-8, whatever the locale), so stdout's orientation stays the host's.
NEXPORT void dbg(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
NEXPORT void dbg(const wchar_t* szFormat, ...);
NEXPORT int logg(const char* szFormat, ...);
NEXPORT void MemToFile(const void* ptr, size_t cbSize, const char* szFNamePrefix, uint64_t FileID,
                       const char* szFileExt);

// ---- Names ------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence (RFC 3629: no overlong form, surrogate, value above
// U+10FFFF or truncated tail) at the start of the len bytes at s, or 0 when there is none.
size_t Utf8SequenceLength(const char* s, size_t len);
// Strict UTF-8 to UTF-32 for names, independent of the locale: appends to out and returns TRUE
// when every byte belongs to a well-formed sequence (no overlong form, surrogate, value above
// U+10FFFF or truncated tail); each byte that does not becomes U+FFFD and the result is FALSE.
NEXPORT BOOL utf82wName(const char* src, size_t len, std::wstring& out);
// UTF-32 to UTF-8, independent of the locale: appends to out; a value that has no UTF-8 form
// (a surrogate, above U+10FFFF) becomes U+FFFD and the result is FALSE.
NEXPORT BOOL w2utf8Name(const wchar_t* src, size_t len, std::string& out);
