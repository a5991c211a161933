// The lying FUSE file system of tests/fixtures/LyingFs.c, mounted on a fresh directory for the
// life of the object: "again" (every read says EAGAIN), "endless" (a listing of FIFOs that never
// ends) and "exe".
#pragma once

#include <string>

#include "TestSupport.h"

namespace movratest {

class LyingMount {
public:
    // Mounts it, or leaves skip() saying why it cannot be here (no /dev/fuse, no libfuse3 in
    // the build, a refused mount).
    LyingMount();
    ~LyingMount();
    LyingMount(const LyingMount&) = delete;
    LyingMount& operator=(const LyingMount&) = delete;

    const std::string& skip() const { return skip_; }
    std::string operator/(const std::string& rel) const { return root_ + "/" + rel; }
    const std::string& root() const { return root_; }

private:
    TempDir dir_;
    std::string root_;
    std::string skip_;
    int pid_ = -1;
};

}  // namespace movratest
