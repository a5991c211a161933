/*
 * Formats one record as a tab-separated line straight into space reserved in Output, then commits
 * the bytes written, so a line is either whole or not there.
 */
#include "TextWriter.h"

#include <cstring>

#include "Escape.h"
#include "Output.h"

namespace movra {

namespace {

// The name as it is (with -z) or escaped, at p; returns the end.
char* Show(std::string_view s, bool zero, char* p) {
    if (!zero) return EscapeCTo(s, p);
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

}  // namespace

bool WriteTextLine(const FileRecord& e, bool zero, Output& out) {
    if (!e.isLink && e.digest.empty()) return !out.failed();
    const std::string_view kind = e.isLink ? "link" : e.algorithm;
    const std::string_view value = e.isLink ? e.target : e.digest;
    // Reserves for the worst case, since Show does no bounds check: path and value may both grow
    // by kEscapeCGrowth, kind is copied as it is, and 3 covers two tabs and the terminator.
    char* p = out.Reserve(kEscapeCGrowth * (e.path.size() + value.size()) + kind.size() + 3);
    if (p == nullptr) return false;
    p = Show(e.path, zero, p);
    *p++ = '\t';
    std::memcpy(p, kind.data(), kind.size());
    p += kind.size();
    *p++ = '\t';
    if (e.isLink) {
        p = Show(value, zero, p);
    } else {
        std::memcpy(p, value.data(), value.size());
        p += value.size();
    }
    *p++ = zero ? '\0' : '\n';
    return out.CommitLine(p);
}

}  // namespace movra
