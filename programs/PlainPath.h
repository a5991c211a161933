// A baseline's path as list writes it: relative to the root, with no empty, "." or ".." part and
// no NUL byte. The sum reader takes other forms (./NAME, absolute names below DIR) to this one;
// a json listing holds none but this.
#pragma once

#include <string_view>

namespace movra {

// What is wrong with path, as a phrase that follows it in a message; null when it is plain.
inline const char* PathFault(std::string_view path) {
    if (path.empty()) return " is empty";
    if (path.find('\0') != std::string_view::npos) return " holds a NUL byte";
    bool odd = path[0] == '/';
    for (size_t i = 0; i <= path.size();) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(i, end - i);
        if (part == "..") return " goes through '..'";
        odd |= part.empty() || part == ".";
        i = end + 1;
    }
    if (path[0] == '/') return " is absolute";
    return odd ? " has an empty or '.' part" : nullptr;
}

inline bool IsPlainPath(std::string_view path) { return PathFault(path) == nullptr; }

}  // namespace movra
