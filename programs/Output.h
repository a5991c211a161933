// Standard output with its failures kept: a full disk or a closed descriptor ends the run.
#pragma once

#include <functional>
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
    bool Write(std::string_view bytes);
    // Ends a line: a terminal sees each line as it is made.
    bool EndLine(char terminator);
    bool Flush();

    // Runs before each write to the descriptor (a progress line erased from a shared terminal).
    void SetBeforeWrite(std::function<void()> hook) { beforeWrite_ = std::move(hook); }
    int fd() const { return fd_; }

    // Every byte accepted from now on is also appended to copy (what a signature covers).
    void KeepCopy(std::string* copy) { copy_ = copy; }

    bool failed() const { return err_ != 0; }
    int error() const { return err_; }

private:
    bool WriteAll(const char* p, size_t n);

    int fd_;
    bool lineBuffered_;
    int err_ = 0;
    std::string buf_;
    std::string* copy_ = nullptr;
    std::function<void()> beforeWrite_;
};

}  // namespace movra
