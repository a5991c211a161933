/*
 * Opens a named file, checks its type on the open descriptor rather than by name, so what was
 * checked is what gets read, and loads it under a size limit. Both functions report by text, where
 * an empty string means success.
 */
#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Messages.h"

namespace movra {

std::string OpenRegularFile(const std::string& file, bool stdinAllowed, UniqueFd& fd) {
    fd.reset();
    if (stdinAllowed && file == "-") return "";
    fd.reset(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return ErrorText(errno);
    if (!S_ISREG(st.st_mode)) {
        fd.reset();
        return S_ISDIR(st.st_mode) ? ErrorText(EISDIR) : "not a regular file";
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return ErrorText(errno);
    return "";
}

std::string ReadWholeFile(const std::string& file, bool stdinAllowed, uint64_t most, std::string& bytes) {
    bytes.clear();
    UniqueFd opened;
    const std::string why = OpenRegularFile(file, stdinAllowed, opened);
    if (!why.empty()) return why;
    // Success with an empty descriptor means standard input, which is not owned here and so stays
    // open.
    const int fd = opened.get() >= 0 ? opened.get() : STDIN_FILENO;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ErrorText(errno);
        if (n == 0) return "";
        // The subtraction cannot wrap, since bytes never grows past most. With most 100000 and
        // 65536 bytes held, a read of 34465 is refused.
        if (static_cast<uint64_t>(n) > most - bytes.size()) return "larger than " + std::to_string(most) + " bytes";
        bytes.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace movra
