#include "Excludes.h"

#include "Messages.h"
#include "PlainPath.h"

namespace movra {

namespace {

// An absolute pattern made relative to the first of roots it is below (or names); false when it
// is below none. A relative one stays as it is.
bool RelativeToRoots(std::string& pattern, const std::vector<std::string>& roots) {
    if (pattern.empty() || pattern[0] != '/') return true;
    for (const std::string& root : roots) {
        const std::string prefix = root == "/" ? root : root + "/";
        if (pattern == root || pattern.compare(0, prefix.size(), prefix) == 0) {
            pattern = pattern.size() > prefix.size() ? pattern.substr(prefix.size()) : "";
            return true;
        }
    }
    return false;
}

}  // namespace

bool AnchorExcludes(const std::vector<std::string>& patterns, const std::vector<std::string>& roots,
                    std::vector<std::string>& out, std::string& error) {
    out.clear();
    for (const std::string& pattern : patterns) {
        const auto never = [&](const std::string& why) {
            error = "--exclude " + Quoted(pattern) + " can never match: " + why;
            return false;
        };
        std::string rel = pattern;
        if (!RelativeToRoots(rel, roots)) return never("it is not below DIR");
        std::string collapsed;
        // No walked path has a ".." part.
        if (!CollapsePath(rel, false, collapsed)) return never("no walked path goes through '..'");
        if (collapsed.empty()) return never("it names DIR itself");
        out.push_back(collapsed);
    }
    return true;
}

}  // namespace movra
