// Diagnostic aids: hex dump lines, debug printing, a logging stub, memory dumps.
#include <unistd.h>

#include <cerrno>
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

// Both dbg forms write to the descriptor behind stdout, after flushing what the host has
// buffered there: the stream's orientation is fixed by its first use, and a dbg that used the
// stream would decide it for the host.
void WriteToStdout(const char* text, size_t len) {
    std::fflush(stdout);
    while (len > 0) {
        const ssize_t n = write(STDOUT_FILENO, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nothing to report to: dbg is best effort
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// UTF-8 without the locale, as w2utf8 writes it; a value above U+10FFFF becomes U+FFFD
// instead of making the conversion throw.
void PutWideAsUtf8(wchar_t* text) {
    for (wchar_t* p = text; *p != L'\0'; ++p)
        if (static_cast<uint32_t>(*p) > 0x10FFFF) *p = static_cast<wchar_t>(0xFFFD);
    try {
        const std::string utf8 = w2utf8(text);
        WriteToStdout(utf8.data(), utf8.size());
    } catch (...) {
        // Out of memory: the message is dropped, like any other dbg output that cannot be made.
    }
}

// The byte columns of one line from position at, then its character column and terminator.
void FillColumns(char* rgbLine, int cbLine, const unsigned char* bytes, int count) {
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
        FillColumns(rgbLine, cchOffset - 1, bytes, count);
        callback(rgbLine, UserData);
        if (length < 0) break;
        length -= count;
        bytes += count;
        index += static_cast<unsigned>(count);
    }
}

void dbg(const char* szFormat, ...) {
    char szBuff[1024];
    szBuff[0] = '\0';
    va_list args;
    va_start(args, szFormat);
    std::vsnprintf(szBuff, sizeof szBuff, szFormat, args);
    va_end(args);
    szBuff[sizeof szBuff - 1] = '\0';  // also after a conversion that failed partway
    WriteToStdout(szBuff, std::strlen(szBuff));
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
    PutWideAsUtf8(szBuff);
}

int logg(const char*, ...) { return 0; }

void MemToFile(const void* ptr, size_t cbSize, const char* szFNamePrefix, uint64_t FileID, const char* szFileExt) {
    char fname[1024];
    std::snprintf(fname, sizeof fname, "%s%lu%s", szFNamePrefix, static_cast<unsigned long>(FileID), szFileExt);
    std::unique_ptr<FILE, FileCloser> f(std::fopen(fname, "wb"));
    if (!f) return;
    if (cbSize != 0) std::fwrite(ptr, 1, cbSize, f.get());
}
