#include "Output.h"

#include <unistd.h>

#include <cerrno>

namespace movra {

namespace {
constexpr size_t kBufferSize = 64 * 1024;
}

Output::Output(int fd) : fd_(fd), lineBuffered_(isatty(fd) == 1) { buf_.reserve(kBufferSize); }

Output::~Output() = default;

bool Output::WriteAll(const char* p, size_t n) {
    if (n > 0 && beforeWrite_) beforeWrite_();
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

bool Output::Write(std::string_view bytes) {
    if (err_ != 0) return false;
    if (copy_ != nullptr) copy_->append(bytes.data(), bytes.size());
    if (buf_.size() + bytes.size() > kBufferSize && !Flush()) return false;
    if (bytes.size() >= kBufferSize) return WriteAll(bytes.data(), bytes.size());
    buf_.append(bytes.data(), bytes.size());
    return true;
}

bool Output::EndLine(char terminator) {
    if (!Write(std::string_view(&terminator, 1))) return false;
    return lineBuffered_ ? Flush() : true;
}

bool Output::Flush() {
    if (err_ != 0) return false;
    const bool ok = WriteAll(buf_.data(), buf_.size());
    buf_.clear();
    return ok;
}

}  // namespace movra
