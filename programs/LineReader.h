// The lines of a baseline: split at one terminator the caller names, each at most a fixed
// length, read in chunks so that no line is ever held longer than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace movra {

// The longest line a baseline may have. A json record of movra list holds its path twice (in
// "dir" and "name", and in "path"), each byte written in at most 6 (\u00xx; U+FFFD and two hex
// digits for a byte that is not UTF-8 make 5): paths of about 340 KiB, 1300 levels of 255-byte
// names, fit. The walk itself has no bound, so list fails a file whose record is longer. Each
// thread that reads a part of a baseline may hold a line this long.
constexpr size_t kMaxBaselineLine = 4 * 1024 * 1024;

class LineReader {
public:
    // Reads up to n bytes into buf; returns the count, 0 at the end, or -1 with errno set.
    using Source = std::function<long(char* buf, size_t n)>;
    // Sees every byte read, in order (the baseline's digest is taken over them).
    using Tap = std::function<void(std::string_view bytes)>;

    LineReader(Source source, char terminator, size_t maxLine = kMaxBaselineLine, Tap tap = nullptr);

    // The next line without its terminator (a last line may lack one). False at the end, or on
    // a failure: a read error (err() tells) or a line longer than the limit (tooLong()).
    bool Next(std::string& line);
    size_t number() const { return number_; }                          // of the line Next returned last
    uint64_t offset() const { return taken_ - (buf_.size() - pos_); }  // of the next line
    int err() const { return err_; }
    bool tooLong() const { return tooLong_; }

private:
    bool Fill();

    Source source_;
    char terminator_;
    size_t maxLine_;
    Tap tap_;
    std::string buf_;
    size_t pos_ = 0;
    bool eof_ = false;
    size_t number_ = 0;
    uint64_t taken_ = 0;  // bytes from source
    int err_ = 0;
    bool tooLong_ = false;
};

}  // namespace movra
