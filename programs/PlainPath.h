// A baseline's path as list writes it: relative to the root, with no empty, "." or ".." part and
// no NUL byte. The sum reader takes other forms (./NAME, absolute names below DIR) to this one;
// a json listing holds none but this.
#pragma once

#include <string>
#include <string_view>

namespace movra {

// Calls onPart with each part of path between slashes, empty ones included, until it returns
// false; false then.
template <typename OnPart>
bool EachPart(std::string_view path, const OnPart& onPart) {
    for (size_t i = 0; i <= path.size();) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        if (!onPart(path.substr(i, end - i))) return false;
        i = end + 1;
    }
    return true;
}

// path's parts without the empty and "." ones, joined by '/' (no leading one). A ".." part drops
// the part before it where popDotDot (as "/a/../b" resolves lexically), else is refused: false.
inline bool CollapsePath(std::string_view path, bool popDotDot, std::string& out) {
    out.clear();
    return EachPart(path, [&](std::string_view part) {
        if (part == "..") {
            if (!popDotDot) return false;
            const size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
        } else if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        return true;
    });
}

// What is wrong with path, as a phrase that follows it in a message; null when it is plain.
inline const char* PathFault(std::string_view path) {
    if (path.empty()) return " is empty";
    if (path.find('\0') != std::string_view::npos) return " holds a NUL byte";
    bool odd = path[0] == '/';
    if (!EachPart(path, [&](std::string_view part) {
            odd |= part.empty() || part == ".";
            return part != "..";
        }))
        return " goes through '..'";
    if (path[0] == '/') return " is absolute";
    return odd ? " has an empty or '.' part" : nullptr;
}

inline bool IsPlainPath(std::string_view path) { return PathFault(path) == nullptr; }

}  // namespace movra
