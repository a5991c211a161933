// The file capability of an open file (the extended attribute "security.capability"), read the
// same way by the library's walk and by movra's look-ups.
#pragma once

#include <sys/xattr.h>

#include <cerrno>
#include <string>

namespace movra {

// The raw attribute of fd into out (empty: the file has none, or its file system keeps no
// extended attributes); 0, or the errno when it cannot be read.
inline int ReadFileCapability(int fd, std::string& out) {
    static const char kName[] = "security.capability";
    char small[64];  // a vfs_ns_cap_data is 24 bytes: one call, and nothing allocated
    const ssize_t n = fgetxattr(fd, kName, small, sizeof small);
    if (n >= 0) {
        out.assign(small, static_cast<size_t>(n));
        return 0;
    }
    int err = errno;
    while (err == ERANGE) {  // larger than any capability set: as large as it is now
        const ssize_t size = fgetxattr(fd, kName, nullptr, 0);
        if (size < 0) {
            err = errno;
            break;
        }
        out.resize(static_cast<size_t>(size) + 1);
        const ssize_t got = fgetxattr(fd, kName, &out[0], out.size());
        if (got >= 0) {
            out.resize(static_cast<size_t>(got));
            return 0;
        }
        err = errno;  // ERANGE: it grew meanwhile, ask again
    }
    out.clear();
    return err == ENODATA || err == ENOTSUP ? 0 : err;
}

}  // namespace movra
