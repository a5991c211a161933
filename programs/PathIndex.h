// The baseline's entries by path: open addressing over their positions, keyed by the entries'
// own paths (no copy, no node per entry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace movra {

template <typename Entries>  // indexable by position, each with a std::string path
class PathIndex {
public:
    static constexpr size_t kNone = SIZE_MAX;

    explicit PathIndex(const Entries& entries) : entries_(entries) {}

    // Room for n paths without growing.
    void Reserve(size_t n) {
        if (n * 2 > slots_.size()) Grow(n * 2);
    }
    // The position of the entry with path, or kNone.
    size_t Find(std::string_view path) const {
        if (slots_.empty()) return kNone;
        const uint64_t h = Hash(path);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.position == kNone) return kNone;
            if (s.hash == h && entries_[s.position].path == path) return s.position;
        }
    }
    // Fetches path's first slot into the cache, for a Find soon after.
    void Prefetch(std::string_view path) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[Hash(path) & mask_]);
    }
    // Adds the entry at position, unless its path is there already: then returns that one's.
    size_t Insert(size_t position) {
        if ((count_ + 1) * 2 > slots_.size()) Grow(slots_.empty() ? 64 : slots_.size() * 2);
        const std::string_view path = entries_[position].path;
        const uint64_t h = Hash(path);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.position == kNone) {
                s = {h, position};
                ++count_;
                return kNone;
            }
            if (s.hash == h && entries_[s.position].path == path) return s.position;
        }
    }

private:
    struct Slot {
        uint64_t hash = 0;
        size_t position = kNone;
    };
    static uint64_t Hash(std::string_view path) { return std::hash<std::string_view>()(path); }
    void Grow(size_t atLeast) {
        size_t n = 64;
        while (n < atLeast) n *= 2;
        std::vector<Slot> old(n);
        old.swap(slots_);
        mask_ = n - 1;
        for (const Slot& s : old) {
            if (s.position == kNone) continue;
            size_t i = s.hash & mask_;
            while (slots_[i].position != kNone) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    const Entries& entries_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

}  // namespace movra
