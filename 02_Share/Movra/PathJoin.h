// The one way the library joins paths, for byte and wide strings alike: '/' between parts,
// never doubled after a part that ends with one.
#pragma once

#include <cstring>
#include <string>

namespace movra {

// Appends part below path; a relative path that is empty ("" for the root) takes part alone.
template <typename Str, typename Part>
void AppendPath(Str& path, const Part& part) {
    using Char = typename Str::value_type;
    if (!path.empty() && path.back() != Char('/')) path += Char('/');
    path += part;
}

// Appends rel below a root as its caller named it: an empty root stands for "/".
template <typename Str, typename Part>
void AppendBelowRoot(Str& path, const Part& rel) {
    using Char = typename Str::value_type;
    if (path.empty() || path.back() != Char('/')) path += Char('/');
    path += rel;
}

// dir/name, or name alone when dir is "".
inline std::string JoinPath(const std::string& dir, const char* name) {
    std::string p;
    p.reserve(dir.size() + 1 + std::strlen(name));
    p = dir;
    AppendPath(p, name);
    return p;
}

}  // namespace movra
