// The encoded listing of every executable regular file under a tree.
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Tools.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kFieldMark = 0x0002;
constexpr wchar_t kFieldSep = 0x0003;
constexpr wchar_t kRecordEnd = 0x0004;
constexpr wchar_t kReplacement = 0xFFFD;
constexpr fs::perms kAnyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

const wchar_t* LabelFor(int HashID) {
    if (HashID == HASH_ID_G122) return L"G122";
    if (HashID == HASH_ID_SHA256) return L"S256";
    return L"XXXX";
}

// UTF-8 to UTF-32 that never fails: each byte that does not start a well-formed sequence
// becomes U+FFFD. Used only for names the strict conversion rejected.
std::wstring DecodeLossy(const std::string& s) {
    std::wstring out;
    out.reserve(s.size());
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = b[i];
        size_t len = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        bool ok = len != 0 && i + len <= n;
        for (size_t j = 1; ok && j < len; ++j) {
            ok = (b[i + j] & 0xC0) == 0x80;
            cp = cp << 6 | (b[i + j] & 0x3F);
        }
        if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) ok = false;
        if (ok) {
            out.push_back(static_cast<wchar_t>(cp));
            i += len;
        } else {
            out.push_back(kReplacement);
            ++i;
        }
    }
    return out;
}

// "rwxr-xr-x" for mode 755, one wide character per permission bit, owner read first.
struct PermChars {
    wint_t c[9];
    explicit PermChars(fs::perms mode) {
        static const wchar_t kLetters[] = L"rwx";
        for (int i = 0; i < 9; ++i) {
            const auto bit = static_cast<fs::perms>(0400 >> i);
            c[i] = (mode & bit) != fs::perms::none ? wint_t(kLetters[i % 3]) : wint_t(L'-');
        }
    }
};

class Lister {
public:
    Lister(const wchar_t* DirPath, int HashID, int HashToolID, NUnvLog* log)
        : ccDirPath(std::wcslen(DirPath)),
          dotRoot(DirPath[0] == L'.'),
          label(LabelFor(HashID)),
          hashID(HashID),
          hashToolID(HashToolID),
          log(log) {}

    void Walk(const wchar_t* DirPath);
    int Result() const { return ret; }
    const std::wstring& Listing() const { return ws; }

private:
    void Visit(const fs::path& p, fs::file_status st);
    void AppendRecord(const fs::path& p, const std::wstring& P, fs::perms mode, bool convertible);
    void Fault(const fs::path& p, const std::error_code& ec);

    int ret = 0;
    std::wstring ws;
    const size_t ccDirPath;
    const bool dotRoot;
    const wchar_t* const label;
    const int hashID;
    const int hashToolID;
    NUnvLog* const log;
};

void Lister::Fault(const fs::path& p, const std::error_code& ec) {
    ret = 1;
    if (log != nullptr)
        log->add(NLogLevel::wrng, L"Hgfeh2.sct", L"Skipped %s: %hs", p.c_str(), ec.message().c_str());
}

void Lister::Walk(const wchar_t* DirPath) {
    fs::path root;
    try {
        root = fs::path(DirPath);
    } catch (const fs::filesystem_error& e) {
        Fault(fs::path(), e.code());
        return;
    }
    // Depth first, each directory before its contents, in the order reading returns them.
    // One iterator per open level, so that a subdirectory that cannot be read is skipped
    // without ending the whole walk.
    std::vector<fs::directory_iterator> levels;
    std::error_code ec;
    levels.emplace_back(root, ec);
    if (ec) {
        levels.clear();
        Fault(root, ec);
        return;
    }
    const fs::directory_iterator end;
    while (!levels.empty()) {
        fs::directory_iterator& top = levels.back();
        if (top == end) {
            levels.pop_back();
            continue;
        }
        const fs::path p = top->path();
        // Not following links: a link is never listed nor descended into, and for anything
        // else this status is the followed one too.
        std::error_code stEc;
        const fs::file_status st = fs::symlink_status(p, stEc);
        top.increment(ec);
        if (ec) {
            // ENOENT: the directory was removed while being read, so nothing is left in it.
            if (ec != std::errc::no_such_file_or_directory) Fault(p.parent_path(), ec);
            top = end;
        }
        if (st.type() == fs::file_type::not_found) continue;  // gone since the directory was read
        if (st.type() == fs::file_type::none) {
            Fault(p, stEc);
            continue;
        }
        if (st.type() == fs::file_type::directory) {
            fs::directory_iterator sub(p, ec);
            if (ec) {
                if (ec != std::errc::no_such_file_or_directory) Fault(p, ec);
            } else {
                levels.push_back(std::move(sub));
            }
            continue;
        }
        Visit(p, st);
    }
}

void Lister::Visit(const fs::path& p, fs::file_status st) {
    if (st.type() != fs::file_type::regular) return;
    if ((st.permissions() & kAnyExec) == fs::perms::none) return;
    std::wstring P;
    bool convertible = true;
    try {
        P = p.wstring();
    } catch (const fs::filesystem_error&) {
        convertible = false;
        P = DecodeLossy(p.native());
    }
    AppendRecord(p, P, st.permissions(), convertible);
}

void Lister::AppendRecord(const fs::path& p, const std::wstring& P, fs::perms mode, bool convertible) {
    const size_t slash = P.find_last_of(L"/\\");
    const size_t k = slash == std::wstring::npos ? 0 : slash;
    ws += L'L';
    ws += kFieldMark;
    ws += L'.';
    if (!dotRoot && k > ccDirPath) ws.append(P, ccDirPath, k - ccDirPath);
    ws += kFieldSep;
    ws += L'N';
    ws += kFieldMark;
    ws.append(P, slash == std::wstring::npos ? 0 : k + 1, std::wstring::npos);
    ws += kFieldSep;
    ws += label;
    ws += kFieldMark;

    char chBuf[2048];
    DWORD sz = sizeof chBuf - 1;
    if (!convertible) {
        // The wide form does not name the file, so there is nothing to hash it by.
        Fault(p, std::make_error_code(std::errc::illegal_byte_sequence));
    } else if (GetFileHash02(chBuf, sz, P.c_str(), hashID, hashToolID, log) != 0) {
        ret = 1;
    } else {
        chBuf[sz] = '\0';
        if (log != nullptr) {
            std::error_code ec;
            uintmax_t size = fs::file_size(p, ec);
            if (ec) size = 0;
            const PermChars pc(mode);
            log->add(NLogLevel::v0, L"Hgfeh2.sct", L"%hs %12llu %C%C%C%C%C%C%C%C%C %hs %s", chBuf,
                     static_cast<unsigned long long>(size), pc.c[0], pc.c[1], pc.c[2], pc.c[3], pc.c[4], pc.c[5],
                     pc.c[6], pc.c[7], pc.c[8], "", p.c_str());
        }
        for (DWORD i = 0; i < sz; ++i) ws += static_cast<wchar_t>(static_cast<unsigned char>(chBuf[i]));
    }
    ws += kRecordEnd;
}

}  // namespace

int GetDirFilesEncodeHash02(NDynArray* HashStr, const wchar_t* DirPath, int HashID, int HashToolID, NUnvLog* log) {
    Lister lister(DirPath, HashID, HashToolID, log);
    int result;
    try {
        lister.Walk(DirPath);
        result = lister.Result();
    } catch (const fs::filesystem_error&) {
        // Whatever the walk completed is still handed over below.
        result = 1;
    }
    const std::wstring& ws = lister.Listing();
    HashStr->WriteData(HashStr, reinterpret_cast<const char*>(ws.data()), ws.size() * sizeof(wchar_t));
    return result;
}

int GetDirFilesEncodeHash(NDynArray* HashStr, const wchar_t* DirPath, int HashID, int HashToolID) {
    return GetDirFilesEncodeHash02(HashStr, DirPath, HashID, HashToolID, nullptr);
}

BOOL FindExt(const std::string& fn, const char* ext) {
    const size_t pos = fn.rfind(ext);
    if (pos == std::string::npos) return 1;
    return fn.size() - pos == std::strlen(ext) ? 0 : 1;
}
