// --exclude patterns as the walk matches them: against paths relative to DIR and base names.
#pragma once

#include <string>
#include <vector>

namespace movra {

// An absolute pattern below one of roots (DIR's absolute forms), "./x" and "x/" become "x"; a
// pattern that can never match (absolute outside DIR, empty, DIR itself, through "..") is false
// with error naming it.
bool AnchorExcludes(const std::vector<std::string>& patterns, const std::vector<std::string>& roots,
                    std::vector<std::string>& out, std::string& error);

}  // namespace movra
