#include "Excludes.h"

#include "Messages.h"

namespace movra {

namespace {

// Drops empty and "." components; false on a ".." component, which no walked path has.
bool Collapse(const std::string& pattern, std::string& out) {
    out.clear();
    size_t i = 0;
    while (i <= pattern.size()) {
        size_t end = pattern.find('/', i);
        if (end == std::string::npos) end = pattern.size();
        const std::string part = pattern.substr(i, end - i);
        if (part == "..") return false;
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        i = end + 1;
    }
    return true;
}

}  // namespace

bool AnchorExcludes(const std::vector<std::string>& patterns, const std::vector<std::string>& roots,
                    std::vector<std::string>& out, std::string& error) {
    out.clear();
    for (const std::string& pattern : patterns) {
        std::string rel = pattern;
        const auto never = [&](const std::string& why) {
            error = "--exclude " + Quoted(pattern) + " can never match: " + why;
            return false;
        };
        if (!rel.empty() && rel[0] == '/') {
            bool below = false;
            for (const std::string& root : roots) {
                const std::string prefix = root == "/" ? root : root + "/";
                if (rel == root || rel.compare(0, prefix.size(), prefix) == 0) {
                    rel = rel.size() > prefix.size() ? rel.substr(prefix.size()) : "";
                    below = true;
                    break;
                }
            }
            if (!below) return never("it is not below DIR");
        }
        std::string collapsed;
        if (!Collapse(rel, collapsed)) return never("no walked path goes through '..'");
        if (collapsed.empty()) return never("it names DIR itself");
        out.push_back(collapsed);
    }
    return true;
}

}  // namespace movra
