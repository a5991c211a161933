// The wide listing a table operation builds before its one write to the host: grown with
// realloc, which moves a large block's pages (mremap) instead of copying them, so that each
// page of a listing of hundreds of MiB is touched once, not once for every doubling.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace movra {

class WideListing {
public:
    WideListing() = default;
    ~WideListing() { std::free(p_); }
    WideListing(const WideListing&) = delete;
    WideListing& operator=(const WideListing&) = delete;

    void push_back(wchar_t c) {
        if (n_ == cap_) Grow(1);
        p_[n_++] = c;
    }
    void append(const wchar_t* s, size_t n) {
        if (cap_ - n_ < n) Grow(n);
        if (n != 0) std::memcpy(p_ + n_, s, n * sizeof(wchar_t));
        n_ += n;
    }
    const wchar_t* data() const { return p_ != nullptr ? p_ : L""; }  // never null, as a string's
    size_t size() const { return n_; }

private:
    // std::bad_alloc, with the listing as it was, when the room cannot be had.
    void Grow(size_t more) {
        constexpr size_t kMost = ~size_t{0} / sizeof(wchar_t) / 2;
        if (more > kMost - n_) throw std::bad_alloc();
        size_t cap = cap_ < 1024 ? 1024 : cap_;
        while (cap < n_ + more) cap *= 2;
        void* q = std::realloc(p_, cap * sizeof(wchar_t));
        if (q == nullptr) throw std::bad_alloc();
        p_ = static_cast<wchar_t*>(q);
        cap_ = cap;
    }

    wchar_t* p_ = nullptr;
    size_t n_ = 0;
    size_t cap_ = 0;
};

}  // namespace movra
