// Diagnostic aids: hex dump lines, debug printing, a logging stub, memory dumps.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>

#include "NFL.h"

namespace {

const char rgbDigits[17] = "0123456789ABCDEF";

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Both dbg forms follow stdout's orientation, so narrow and wide output can be mixed:
// a byte stream gets wide text converted in the current locale, a wide stream gets
// narrow text widened the same way.
bool StdoutIsWide() { return std::fwide(stdout, 0) > 0; }

void PutWideAsBytes(const wchar_t* text) {
    std::mbstate_t st{};
    char mb[MB_LEN_MAX];
    for (; *text != L'\0'; ++text) {
        const size_t n = std::wcrtomb(mb, *text, &st);
        if (n == static_cast<size_t>(-1)) {
            std::fputc('?', stdout);
            st = std::mbstate_t{};
        } else {
            std::fwrite(mb, 1, n, stdout);
        }
    }
}

}  // namespace

void PrintHexDump(int length, const void* buffer, char* UserData, NHexDumpCallback callback) {
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    char rgbLine[128];
    unsigned index = 0;
    while (length != 0) {
        // A negative length yields one line of blank columns instead of counting down for ever.
        const int count = length < 0 ? 0 : (length <= 16 ? length : 16);
        const int cchOffset = std::snprintf(rgbLine, sizeof rgbLine, "%4.4x: ", index);
        // Below 0x10000 the first digit stands on the format's space (position 5); longer
        // offsets push the whole line right so that no offset digit is overwritten.
        int cbLine = cchOffset - 1;
        for (int i = 0; i < 16; ++i) {
            if (i < count) {
                rgbLine[cbLine++] = rgbDigits[bytes[i] >> 4];
                rgbLine[cbLine++] = rgbDigits[bytes[i] & 0x0F];
                rgbLine[cbLine++] = (i == 3 || i == 11) ? ':' : (i == 7 ? '|' : ' ');
            } else {
                rgbLine[cbLine++] = ' ';
                rgbLine[cbLine++] = ' ';
                rgbLine[cbLine++] = ' ';
            }
        }
        rgbLine[cbLine++] = ' ';
        for (int i = 0; i < count; ++i) rgbLine[cbLine++] = bytes[i] <= 0x1F ? '.' : static_cast<char>(bytes[i]);
        rgbLine[cbLine] = '\0';
        callback(rgbLine, UserData);
        if (length < 0) break;
        length -= count;
        bytes += count;
        index += static_cast<unsigned>(count);
    }
}

void dbg(const char* szFormat, ...) {
    char szBuff[1024];
    va_list args;
    va_start(args, szFormat);
    std::vsnprintf(szBuff, sizeof szBuff, szFormat, args);
    va_end(args);
    if (StdoutIsWide())
        std::fwprintf(stdout, L"%s", szBuff);
    else
        std::fputs(szBuff, stdout);
}

void dbg(const wchar_t* szFormat, ...) {
    wchar_t szBuff[1024];
    szBuff[0] = L'\0';
    va_list args;
    va_start(args, szFormat);
    std::vswprintf(szBuff, sizeof szBuff / sizeof szBuff[0], szFormat, args);
    va_end(args);
    // vswprintf leaves an overlong text unterminated.
    szBuff[1023] = L'\0';
    if (StdoutIsWide())
        std::fputws(szBuff, stdout);
    else
        PutWideAsBytes(szBuff);
}

int logg(const char*, ...) { return 0; }

void MemToFile(const void* ptr, size_t cbSize, const char* szFNamePrefix, uint64_t FileID, const char* szFileExt) {
    char fname[1024];
    std::snprintf(fname, sizeof fname, "%s%lu%s", szFNamePrefix, static_cast<unsigned long>(FileID), szFileExt);
    std::unique_ptr<FILE, FileCloser> f(std::fopen(fname, "wb"));
    if (!f) return;
    if (cbSize != 0) std::fwrite(ptr, 1, cbSize, f.get());
}
