/*
 * Turns a text list of rules into patterns with attribute bit masks, and tells which mask applies
 * to a path. Load reads the file in blocks, builds up lines and hands each to Parse, which appends
 * at most one rule; the first bad line ends the load. For then searches the stored rules through
 * Matches, so loading has to come first. Bit and Parse share one name table, which keeps the names
 * in rules and in changes on the same bits.
 */
#include "Rules.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Escape.h"
#include "Messages.h"
#include "UniqueFd.h"

namespace movra {

namespace {

struct Attribute {
    const char* name;
    uint32_t bit;
};
const Attribute kAttributes[] = {
    {"content", Rules::kContent}, {"mode", Rules::kMode},
    {"owner", Rules::kOwner},     {"group", Rules::kGroup},
    {"nlink", Rules::kNlink},     {"inode", Rules::kInode},
    {"target", Rules::kTarget},   {"capability", Rules::kCapability},
    {"all", Rules::kAll},         {"default", Rules::kDefault},
};

uint32_t Named(std::string_view name) {
    for (const Attribute& a : kAttributes)
        if (name == a.name) return a.bit;
    // Zero can mean "unknown" because no entry in the table has an empty mask.
    return 0;
}

// Blanks separate words and there is no quoting, so a pattern cannot hold a space; a "?" in its
// place matches one.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > i) words.emplace_back(line, i, end - i);
        i = end;
    }
    return words;
}

}  // namespace

uint32_t Rules::Bit(const char* attribute) {
    // Rules have no names of their own for these two, so both fall under the content bit.
    if (std::strcmp(attribute, "digest") == 0 || std::strcmp(attribute, "size") == 0) return kContent;
    return Named(attribute);
}

bool Rules::Parse(const std::string& line, size_t number, std::string& error) {
    const auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    std::vector<std::string> words = Words(line);
    // A "#" starts a comment only at the first word; after a pattern it is taken as an attribute
    // and fails the line.
    if (words.empty() || words[0][0] == '#') return true;
    if (rules_.size() == kMostRules) return fail("more than " + std::to_string(kMostRules) + " rules");
    Rule rule;
    rule.pattern = words[0];
    if (rule.pattern[0] == '!') {
        rule.ignore = true;
        rule.pattern.erase(0, 1);
        if (words.size() > 1) return fail("an ignored pattern takes no attributes");
    } else if (words.size() == 1) {
        return fail(
            "no attribute after the pattern (content, mode, owner, group, nlink, inode, target, "
            "capability, all, default; +NAME, -NAME)");
    }
    // Paths come without a leading "./", so a pattern that kept it would not match them. This runs
    // after "!" is cut off, so "!./a" becomes "a" too.
    if (rule.pattern.compare(0, 2, "./") == 0) rule.pattern.erase(0, 2);
    if (rule.pattern.empty()) return fail("an empty pattern");
    if (rule.pattern[0] == '/')
        return fail("the pattern " + Quoted(rule.pattern) + " is absolute: write it relative to DIR");
    // Unsigned names make the set; +NAME and -NAME change the defaults.
    rule.compare = words.size() > 1 && words[1][0] != '+' && words[1][0] != '-' ? 0 : kDefault;
    // Words apply left to right, and only the first one's sign picked the starting mask: "mode
    // +inode" gives 2 | 32 = 34, while "-mode" gives 223 & ~2 = 221.
    for (size_t i = 1; i < words.size(); ++i) {
        const char sign = words[i][0] == '+' || words[i][0] == '-' ? words[i][0] : 0;
        const uint32_t bit = Named(std::string_view(words[i]).substr(sign != 0 ? 1 : 0));
        if (bit == 0) return fail("unknown attribute " + Quoted(words[i]));
        if (sign == '-')
            rule.compare &= ~bit;
        else
            rule.compare |= bit;
    }
    inode_ = inode_ || (rule.compare & kInode) != 0;
    rules_.push_back(std::move(rule));
    return true;
}

// Rules are added as their lines are read, so those before a bad line remain after a false return.
bool Rules::Load(const std::string& file, std::string& error) {
    const UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        error = ErrorText(errno);
        return false;
    }
    std::string line;
    size_t number = 1;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = ErrorText(errno);
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (!Parse(line, number++, error)) return false;
                line.clear();
                continue;
            }
            if (buf[i] == '\0') {
                error = "line " + std::to_string(number) + ": a NUL byte";
                return false;
            }
            if (line.size() == kMostLine) {  // read no further: the memory stays bounded
                error = "line " + std::to_string(number) + ": longer than " + std::to_string(kMostLine) + " bytes";
                return false;
            }
            line += buf[i];
        }
        // At the end of the file, line holds a last line without a newline, or is empty, which
        // Parse accepts.
        if (n == 0) return Parse(line, number, error);
    }
}

uint32_t Rules::For(std::string_view path, bool& ignored) const {
    ignored = false;
    if (rules_.empty()) return kDefault;
    const std::string p(path);
    // Searched from the end so that a later rule overrides an earlier one: "a/b mode" after "!a"
    // brings a/b back.
    for (size_t i = rules_.size(); i-- > 0;) {
        const Rule& r = rules_[i];
        if (!Matches(r.pattern, p)) continue;
        ignored = r.ignore;
        return r.ignore ? 0 : r.compare;
    }
    return kDefault;
}

bool Rules::Matches(const std::string& pattern, const std::string& path) {
    // As --exclude: against the relative path and the base name, and, as a directory that
    // matches is not walked, against each directory above the path.
    for (size_t end = path.size(); end != 0 && end != std::string::npos; end = path.rfind('/', end - 1)) {
        // For "a/b/c" the candidates are "a/b/c", "c", "a/b", "b" and "a", so the pattern "b"
        // covers everything under a/b. With no fnmatch flags, "*" also matches across slashes.
        const std::string prefix = path.substr(0, end);
        const size_t slash = prefix.rfind('/');
        if (fnmatch(pattern.c_str(), prefix.c_str(), 0) == 0 ||
            fnmatch(pattern.c_str(), prefix.c_str() + (slash == std::string::npos ? 0 : slash + 1), 0) == 0)
            return true;
    }
    return false;
}

}  // namespace movra
