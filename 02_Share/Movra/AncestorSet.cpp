/*
 * Tells whether a descriptor is a remembered directory; a failed fstat counts as no.
 */
#include "AncestorSet.h"

#include <sys/stat.h>

namespace movra {

bool IsDirectory(int fd, dev_t dev, ino_t ino) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace movra
