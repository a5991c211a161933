// The directories from the walk's root down to where it stands, by device and inode: a
// directory met again below itself is a loop (a bind mount can make one its own descendant).
// A directory may be held more than once (bind mounts side by side); each Leave drops one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <unordered_set>

namespace movra {

class AncestorSet {
public:
    void Enter(dev_t dev, ino_t ino) { set_.insert({dev, ino}); }
    void Leave(dev_t dev, ino_t ino) {
        const auto it = set_.find({dev, ino});
        if (it != set_.end()) set_.erase(it);
    }
    bool Contains(dev_t dev, ino_t ino) const { return set_.count({dev, ino}) != 0; }

private:
    struct DevIno {
        dev_t dev;
        ino_t ino;
        bool operator==(const DevIno& o) const { return dev == o.dev && ino == o.ino; }
    };
    struct DevInoHash {
        size_t operator()(const DevIno& k) const { return std::hash<ino_t>()(k.ino) * 31 + std::hash<dev_t>()(k.dev); }
    };
    std::unordered_multiset<DevIno, DevInoHash> set_;
};

}  // namespace movra
