/*
 * Gathers small writes in one buffer and passes it to the descriptor when room runs out, when a
 * line ends on a terminal, or on Flush. The inline Write and Reserve come here only when the
 * buffer is too full or output has failed. The destructor does not flush, so the owner has to call
 * Flush last.
 */
#include "Output.h"

#include <unistd.h>

#include <cerrno>

namespace movra {

namespace {
// A pipe's capacity: each write fills it once.
constexpr size_t kBufferSize = 64 * 1024;
}  // namespace

Output::Output(int fd) : fd_(fd), lineBuffered_(isatty(fd) == 1), buf_(new char[kBufferSize]), capacity_(kBufferSize) {}

Output::~Output() = default;

bool Output::WriteAll(const char* p, size_t n) {
    if (n == 0) return true;
    if (beforeWrite_) beforeWrite_();
    if (copy_ != nullptr) copy_->append(p, n);
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err_ = errno;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool Output::WriteLarge(std::string_view bytes) {
    if (!Flush()) return false;
    if (bytes.size() >= capacity_) return WriteAll(bytes.data(), bytes.size());
    std::memcpy(buf_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return true;
}

char* Output::ReserveLarge(size_t n) {
    // Flushing first leaves nothing buffered, so a larger buffer can replace the old one without a
    // copy.
    if (!Flush()) return nullptr;
    if (n > capacity_) {
        buf_.reset(new char[n]);
        capacity_ = n;
    }
    return buf_.get();
}

bool Output::Flush() {
    if (err_ != 0) return false;
    const bool ok = WriteAll(buf_.get(), used_);
    used_ = 0;
    return ok;
}

}  // namespace movra
