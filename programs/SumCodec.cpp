#include "SumCodec.h"

#include <cstring>

#include "Output.h"

namespace movra {

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t'; }

// Which bytes are hex digits, by table: a digest's 64 or 128 of them are met on every line.
struct HexDigits {
    bool is[256] = {};
    constexpr HexDigits() {
        for (int c = '0'; c <= '9'; ++c) is[c] = true;
        for (int c = 'a'; c <= 'f'; ++c) is[c] = is[c - 'a' + 'A'] = true;
    }
};
constexpr HexDigits kHexDigits;

// The length of the run of hex digits at the start of s.
size_t HexRun(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && kHexDigits.is[static_cast<unsigned char>(s[n])]) ++n;
    return n;
}

// hex into out, lowercase, in out's room.
void AssignLower(std::string_view hex, std::string& out) {
    out.assign(hex);
    for (char& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
}

// Without the backslash at the start of the line, a backslash inside the name is an ordinary
// character and stays.
bool Unescape(std::string_view name, bool escaped, std::string& out) {
    if (!escaped) {
        out.assign(name);
        return true;
    }
    return UnescapeSum(name, out);
}

// After "SHA256 (" or "SHA256(": NAME up to the last ')', then " = DIGEST" with optional blanks.
bool ParseTagged(std::string_view s, size_t digestLen, bool escaped, SumLine& out) {
    // Searching from the end lets a name hold a parenthesis itself: "a(1).txt) = DIGEST" gives
    // "a(1).txt".
    const size_t close = s.rfind(')');
    if (close == std::string_view::npos) return false;
    if (!Unescape(s.substr(0, close), escaped, out.name)) return false;
    size_t i = close + 1;
    while (i < s.size() && IsWhite(s[i])) ++i;
    if (i == s.size() || s[i] != '=') return false;
    ++i;
    while (i < s.size() && IsWhite(s[i])) ++i;
    const std::string_view digest = s.substr(i);
    // The first test refuses missing or trailing text, the second a digest of the right length
    // with a character that is not hex.
    if (digest.size() != digestLen || HexRun(digest) != digestLen) return false;
    AssignLower(digest, out.digest);
    return true;
}

// The letter a sum name has after a backslash in place of c, or 0 where c stands as it is.
char SumEscapeOf(char c) { return c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : 0; }

// name at p, escaped or as it is; returns the end.
char* PutSumName(char* p, std::string_view name, bool escaped) {
    if (!escaped) {
        if (!name.empty()) std::memcpy(p, name.data(), name.size());
        return p + name.size();
    }
    for (char c : name) {
        const char named = SumEscapeOf(c);
        if (named != 0) {
            *p++ = '\\';
            *p++ = named;
        } else {
            *p++ = c;
        }
    }
    return p;
}

}  // namespace

bool EscapeSum(std::string_view bytes, std::string& out) {
    out.clear();
    bool escaped = false;
    for (char c : bytes) {
        const char named = SumEscapeOf(c);
        if (named == 0) {
            out += c;
            continue;
        }
        out += '\\';
        out += named;
        escaped = true;
    }
    return escaped;
}

bool UnescapeSum(std::string_view escaped, std::string& out) {
    out.clear();
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            out += escaped[i];
            continue;
        }
        // A backslash at the very end escapes nothing, and the step also moves i on to the letter
        // that the switch reads.
        if (++i == escaped.size()) return false;
        switch (escaped[i]) {
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return false;
        }
    }
    return true;
}

bool WriteSumLine(const FileRecord& e, bool zero, bool listing, Output& out) {
    if (e.isLink || e.digest.empty()) return !out.failed();
    const std::string_view path = listing && e.path == "-" ? std::string_view("./-") : e.path;
    bool escaped = false;
    if (!zero)
        for (char c : path) escaped |= SumEscapeOf(c) != 0;
    char* p = out.Reserve(1 + e.digest.size() + 2 + 2 * path.size() + 1);
    if (p == nullptr) return false;
    if (escaped) *p++ = '\\';
    std::memcpy(p, e.digest.data(), e.digest.size());
    p += e.digest.size();
    *p++ = ' ';
    *p++ = ' ';
    p = PutSumName(p, path, escaped);
    *p++ = zero ? '\0' : '\n';
    return out.CommitLine(p);
}

bool IsSumFiller(std::string_view line) { return line.empty() || line[0] == '#'; }

bool SumLineParser::Parse(std::string_view line, SumLine& out) {
    size_t i = 0;
    while (i < line.size() && IsWhite(line[i])) ++i;
    const bool escaped = !zero_ && i < line.size() && line[i] == '\\';
    if (escaped) ++i;
    const std::string_view s = line.substr(i);

    for (const auto& [tag, digestLen] : {std::pair<std::string_view, size_t>{"SHA256", 64}, {"SHA512", 128}}) {
        if (s.substr(0, tag.size()) != tag) continue;
        size_t j = tag.size();
        if (j < s.size() && s[j] == ' ') ++j;
        if (j == s.size() || s[j] != '(') return false;
        if (!ParseTagged(s.substr(j + 1), digestLen, escaped, out)) return false;
        return !out.name.empty();
    }

    const size_t digestLen = HexRun(s);
    // Too short for a name after the blank: improper before it may tell the lines' form, as
    // sha256sum has it.
    if ((digestLen != 64 && digestLen != 128) || s.size() < digestLen + 2 || !IsWhite(s[digestLen])) return false;
    AssignLower(s.substr(0, digestLen), out.digest);
    size_t n = digestLen + 1;
    // sha256sum never mixes "DIGEST NAME" with "DIGEST  NAME": a renamed " NAME" must not pass.
    if (s.size() - n == 1 || (s[n] != ' ' && s[n] != '*')) {
        if (reversed_ == 0) return false;
        reversed_ = 1;
    } else if (reversed_ != 1) {
        reversed_ = 0;
        ++n;
    }
    if (!Unescape(s.substr(n), escaped, out.name)) return false;
    return !out.name.empty();
}

}  // namespace movra
