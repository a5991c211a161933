/*
 * Splits a byte stream into lines through one buffer: Next searches it for the terminator and
 * calls Fill for another chunk while none is found. Bytes before pos_ have been handed out and are
 * dropped before each refill. A read error or an overlong line is sticky: Next returns false from
 * then on.
 */
#include "LineReader.h"

#include <cerrno>

namespace movra {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

LineReader::LineReader(Source source, char terminator, size_t maxLine, Tap tap)
    : source_(std::move(source)), terminator_(terminator), maxLine_(maxLine), tap_(std::move(tap)) {}

bool LineReader::Fill() {
    const size_t old = buf_.size();
    buf_.resize(old + kChunk);
    for (;;) {
        const long n = source_(&buf_[old], kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err_ = errno;
            buf_.resize(old);
            return false;
        }
        // A short read is normal: with 100 bytes left over and 10 read, the buffer shrinks from
        // 65636 to 110.
        buf_.resize(old + static_cast<size_t>(n));
        taken_ += static_cast<uint64_t>(n);
        if (n == 0) eof_ = true;
        if (n > 0 && tap_) tap_(std::string_view(&buf_[old], static_cast<size_t>(n)));
        return true;
    }
}

bool LineReader::Next(std::string& line) {
    if (err_ != 0 || tooLong_) return false;
    size_t searched = pos_;
    for (;;) {
        const size_t end = buf_.find(terminator_, searched);
        if (end != std::string::npos && end - pos_ <= maxLine_) {
            line.assign(buf_, pos_, end - pos_);
            pos_ = end + 1;
            ++number_;
            return true;
        }
        ++number_;  // the line being read, for the caller's message
        if (buf_.size() - pos_ > maxLine_) {
            tooLong_ = true;
            return false;
        }
        --number_;
        if (eof_) {
            if (pos_ == buf_.size()) return false;
            line.assign(buf_, pos_, std::string::npos);
            pos_ = buf_.size();
            ++number_;
            return true;
        }
        buf_.erase(0, pos_);
        pos_ = 0;
        // What is left holds no terminator, so the search resumes where the new bytes will start.
        searched = buf_.size();
        if (!Fill()) return false;
    }
}

}  // namespace movra
