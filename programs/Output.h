// Standard output with its failures kept: a full disk or a closed descriptor ends the run.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace movra {

class Output {
public:
    explicit Output(int fd);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // False once a write has failed; nothing more is written after that.
    bool Write(std::string_view bytes) {
        if (err_ == 0 && bytes.size() <= capacity_ - used_) {
            if (!bytes.empty()) std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
            used_ += bytes.size();
            return true;
        }
        return WriteLarge(bytes);
    }
    // Ends a line: a terminal sees each line as it is made.
    bool EndLine(char terminator) { return Write(std::string_view(&terminator, 1)) && (!lineBuffered_ || Flush()); }

    // Room for n bytes at the end of what is buffered, for a line made in place; null once output
    // has failed. Commit then takes what was made up to end.
    char* Reserve(size_t n) {
        if (err_ == 0 && n <= capacity_ - used_) return buf_.get() + used_;
        return ReserveLarge(n);
    }
    // end: just past the line's terminator. False once output has failed. A line longer than the
    // limit (terminator included) is dropped, and TakeOverlong says so once.
    bool CommitLine(const char* end) {
        const size_t n = static_cast<size_t>(end - (buf_.get() + used_));
        if (n > lineLimit_) {
            overlong_ = true;
            return err_ == 0;
        }
        used_ += n;
        return !lineBuffered_ || Flush();
    }
    void LimitLines(size_t most) { lineLimit_ = most; }
    bool TakeOverlong() {
        const bool was = overlong_;
        overlong_ = false;
        return was;
    }

    bool Flush();

    // Runs before each write to the descriptor (a progress line erased from a shared terminal).
    void SetBeforeWrite(std::function<void()> hook) { beforeWrite_ = std::move(hook); }
    int fd() const { return fd_; }

    // Every byte written from now on is also appended to copy (what a signature covers).
    void KeepCopy(std::string* copy) { copy_ = copy; }

    bool failed() const { return err_ != 0; }
    int error() const { return err_; }

private:
    bool WriteLarge(std::string_view bytes);
    char* ReserveLarge(size_t n);
    bool WriteAll(const char* p, size_t n);

    int fd_;
    bool lineBuffered_;
    int err_ = 0;
    std::unique_ptr<char[]> buf_;
    size_t capacity_;
    size_t used_ = 0;
    size_t lineLimit_ = SIZE_MAX;
    bool overlong_ = false;
    std::string* copy_ = nullptr;
    std::function<void()> beforeWrite_;
};

}  // namespace movra
