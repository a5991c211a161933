// The baseline's entries by path: open addressing over their positions, keyed by the entries'
// own paths (no copy, no node per entry). Filled by one thread, or by many at once into room
// reserved beforehand.
#pragma once

#include <algorithm>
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
    // Positions are kept in 32 bits beside 32 bits of their path's hash.
    static constexpr size_t kMostEntries = UINT32_MAX - 1;

    explicit PathIndex(const Entries& entries) : entries_(entries) {}

    // Room for n paths without growing (InsertShared never grows).
    void Reserve(size_t n) {
        if (n * 2 > slots_.size()) Grow(n * 2);
    }
    // Forgets every path.
    void Clear() {
        std::fill(slots_.begin(), slots_.end(), kEmpty);
        count_ = 0;
    }
    // The position of the entry with path, or kNone.
    size_t Find(std::string_view path) const {
        if (slots_.empty()) return kNone;
        const uint64_t h = Hash(path);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const uint64_t s = slots_[i];
            if (s == kEmpty) return kNone;
            if (Tag(s) == Tag(h) && entries_[Position(s)].path == path) return Position(s);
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
            uint64_t& s = slots_[i];
            if (s == kEmpty) {
                s = Slot(h, position);
                ++count_;
                return kNone;
            }
            if (Tag(s) == Tag(h) && entries_[Position(s)].path == path) return Position(s);
        }
    }
    // Insert from many threads at once, into room reserved for all, with nothing else meanwhile.
    // Of entries with one path the earliest stays; returns the position that did not (this one,
    // or the later one it took the place of), or kNone. Counted by Added.
    size_t InsertShared(size_t position) {
        const std::string_view path = entries_[position].path;
        const uint64_t h = Hash(path);
        const uint64_t mine = Slot(h, position);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            uint64_t* s = &slots_[i];
            uint64_t seen = __atomic_load_n(s, __ATOMIC_ACQUIRE);
            for (;;) {
                if (seen == kEmpty) {
                    if (__atomic_compare_exchange_n(s, &seen, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                        return kNone;
                    continue;  // seen is what took the slot
                }
                if (Tag(seen) != Tag(h) || entries_[Position(seen)].path != path) break;
                if (Position(seen) < position) return position;
                if (__atomic_compare_exchange_n(s, &seen, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                    return Position(seen);
            }
        }
    }
    // After InsertShared: n more paths are in.
    void Added(size_t n) { count_ += n; }

private:
    static constexpr uint64_t kEmpty = 0;
    static uint64_t Slot(uint64_t h, size_t position) { return (Tag(h) << 32) | (position + 1); }
    static uint64_t Tag(uint64_t hashOrSlot) { return hashOrSlot >> 32; }
    static size_t Position(uint64_t slot) { return static_cast<size_t>(slot & UINT32_MAX) - 1; }
    static uint64_t Hash(std::string_view path) { return std::hash<std::string_view>()(path); }
    void Grow(size_t atLeast) {
        size_t n = 64;
        while (n < atLeast) n *= 2;
        std::vector<uint64_t> old(n, kEmpty);
        old.swap(slots_);
        mask_ = n - 1;
        for (const uint64_t s : old) {
            if (s == kEmpty) continue;
            size_t i = Hash(entries_[Position(s)].path) & mask_;
            while (slots_[i] != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    const Entries& entries_;
    std::vector<uint64_t> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

}  // namespace movra
