/*
 * Sends a listing to standard output or to a named file, which can also get a signature over its
 * bytes. Until Open has succeeded for a file, out() is still standard output, so Open comes first,
 * then the writing, then Finish. Finish flushes before it signs, and in atomic mode also syncs and
 * renames. There temp_ and sigTemp_ name the files still waiting for their rename, and the
 * destructor deletes whatever they still name.
 */
#include "ListingOutput.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Crypto.h"
#include "Messages.h"

namespace movra {

namespace {

// Never through a link planted where the file is to be.
int CreateFile(const std::string& path) {
    // O_NOFOLLOW covers only the last part of the path: a link there fails with ELOOP, which
    // CreateError looks for.
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
}

// A new file beside file, named file.XXXXXX, with the mode CreateFile would give it.
int CreateTemp(const std::string& file, std::string& temp) {
    temp = file + ".XXXXXX";
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return -1;
    // umask can only be read by setting it, so it is put back at once. mkostemp makes the file
    // 0600; with a mask of 027 the mode becomes 0640.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0644 & ~mask) != 0) {
        // close and unlink may change errno, and the caller reports the fchmod failure from it.
        const int err = errno;
        close(fd);
        unlink(temp.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

// What a failure to create file says: a link where it is to be is named as one.
std::string CreateError(const std::string& file, int err) {
    struct stat st {};
    // ELOOP can also come from links in the parent directories, so lstat confirms that the file
    // itself is one.
    if (err == ELOOP && lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return "cannot create " + Quoted(file) + ": it is a symbolic link, which is never followed";
    return "cannot create " + Quoted(file) + ": " + ErrorText(err);
}

}  // namespace

ListingOutput::ListingOutput(std::string file, std::string key, bool atomic)
    : file_(std::move(file)), key_(std::move(key)), atomic_(atomic), stdout_(STDOUT_FILENO) {}

ListingOutput::~ListingOutput() {
    if (!temp_.empty()) unlink(temp_.c_str());
    if (!sigTemp_.empty()) unlink(sigTemp_.c_str());
}

bool ListingOutput::Open(const Messages& messages) {
    if (file_.empty()) return true;
    std::string error;
    // Checked before the file is created: a bad key must not leave an existing listing truncated.
    if (!key_.empty() && !CheckSigningKey(key_, error)) {
        messages.Error("cannot use the key " + Quoted(key_) + ": " + error);
        return false;
    }
    fd_.reset(atomic_ ? CreateTemp(file_, temp_) : CreateFile(file_));
    if (fd_.get() < 0) {
        // No file was left behind, so the destructor must have no name to unlink.
        if (atomic_) temp_.clear();
        messages.Error(CreateError(file_, errno));
        return false;
    }
    out_.reset(new Output(fd_.get()));
    if (!key_.empty()) out_->KeepCopy(&written_);
    return true;
}

bool ListingOutput::Finish(const Messages& messages) {
    const std::string where = file_.empty() ? "standard output" : Quoted(file_);
    // Short writes only fill the buffer, so written_ lacks the last bytes until this flush;
    // signing earlier would cover a cut listing.
    if (!out().Flush()) {
        messages.Error("cannot write to " + where + ": " + ErrorText(out().error()));
        return false;
    }
    // Synced before the rename, so that after a crash the final name does not stand for data that
    // never reached the disk.
    if (atomic_ && fsync(fd_.get()) != 0) {
        messages.Error("cannot write to " + where + ": " + ErrorText(errno));
        return false;
    }
    if (!key_.empty() && !Sign(messages)) return false;
    if (!atomic_) return true;
    // The signature first: the listing never stands beside a signature of an older one.
    if (!sigTemp_.empty() && !Place(sigTemp_, file_ + ".sig", messages)) return false;
    return Place(temp_, file_, messages);
}

bool ListingOutput::Sign(const Messages& messages) {
    std::string signature, error;
    const std::string sigFile = file_ + ".sig";
    if (!SignEd25519(key_, written_, signature, error)) {
        messages.Error("cannot sign " + Quoted(file_) + ": " + error);
        return false;
    }
    const UniqueFd sig(atomic_ ? CreateTemp(sigFile, sigTemp_) : CreateFile(sigFile));
    if (sig.get() < 0 && atomic_) sigTemp_.clear();
    Output sigOut(sig.get());
    if (sig.get() < 0 || !sigOut.Write(signature) || !sigOut.Flush() || (atomic_ && fsync(sig.get()) != 0)) {
        messages.Error(sig.get() < 0 ? CreateError(sigFile, errno)
                                     : "cannot write " + Quoted(sigFile) + ": " +
                                           ErrorText(sigOut.failed() ? sigOut.error() : errno));
        return false;
    }
    return true;
}

bool ListingOutput::Place(const std::string& temp, const std::string& file, const Messages& messages) {
    if (rename(temp.c_str(), file.c_str()) != 0) {
        messages.Error("cannot replace " + Quoted(file) + ": " + ErrorText(errno));
        return false;
    }
    (temp == temp_ ? temp_ : sigTemp_).clear();
    // The rename itself outlives a crash once the directory is synced too (best effort).
    const size_t slash = file.rfind('/');
    // "a.json" gives ".", "/a.json" gives "/", and "out/a.json" gives "out".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) fsync(d.get());
    return true;
}

}  // namespace movra
