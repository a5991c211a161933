// One file's digest by tool and digest identifiers.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "DescriptorWait.h"
#include "DirEntries.h"
#include "FileCapability.h"
#include "ReasonTexts.h"
#include "Tools.h"
#include "ToolsCapi.h"
#include "UniqueFd.h"
#include "WalkedFile.h"

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

DWORD EngineDigest(ALG_ID algid, char* HashStr, DWORD& cbHashStr, const wchar_t* fname) {
    try {
        return NCapiGenFileHash(PROV_RSA_AES, algid, fname, reinterpret_cast<BYTE*>(HashStr), &cbHashStr);
    } catch (const std::range_error&) {
        // The name holds a character with no UTF-8 form: nothing was opened.
        return EILSEQ;
    }
}

// The tool and digest identifiers checked as the file hash checks them, with its warnings.
// 0 and the algorithm, or the failure's code (no warning for an unsupported tool's errno).
DWORD ChooseAlgorithm(int HashID, int HashToolID, NUnvLog* log, ALG_ID& algid, bool& toolUnsupported) {
    toolUnsupported = false;
    if (HashToolID != HASH_TOOL_ID_CAPI) {
        if (log != nullptr) log->add(NLogLevel::wrng, "GetFileHash02", ".sct", L"Unknown Hash ToolsId: %d", HashToolID);
        toolUnsupported = true;
        return ERR_UNKNOWN_HASH_ID;
    }
    algid = AlgorithmFor(HashID);
    if (algid != 0) return 0;
    if (log != nullptr) log->add(NLogLevel::wrng, "GetFileHash02", ".sct", L"Unknown HashId: %d", HashID);
    return ERR_UNKNOWN_HASH_ID;
}

// Opens the walked file and checks it is still what the walk selected: 0, or the errno.
int OpenSelected(const WalkedFile& file, movra::UniqueFd& owned, struct stat& st, const char*& reason) {
    // Never a link, never a block on a FIFO or a device that took the file's place.
    owned.reset(::openat(file.dirfd, file.name, movra::kOpenFileFlags));
    if (owned.get() < 0) {
        const int err = errno;
        // Out of descriptors, the engine makes room and tries again: reported if that fails.
        if (!movra::OutOfDescriptors(err)) NCapiReportOpenFailed(static_cast<DWORD>(err), file.logName, file.keptLines);
        if (err == ELOOP) reason = movra::kChangedDuringWalk;
        return err;
    }
    if (StatusOf(owned.get(), st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || st.st_dev != file.dev || st.st_ino != file.ino ||
        (file.needExec && (st.st_mode & movra::kAnyExec) == 0)) {
        reason = movra::kChangedDuringWalk;
        return ESTALE;
    }
    return 0;
}

// Kernel files whose reads hand each byte to one reader only (/proc/kmsg, the tracing pipes)
// are never read. They are among the files of a kernel file system that not everyone may read
// (/proc/kmsg is 0400, as are kcore, pagemap and environ, which are nobody's content either),
// and among the empty-looking files of debugfs and tracefs (trace_pipe was 0444 before Linux
// 5.17; debugfs runs driver code on each read). Only such candidates on an anonymous device
// cost a statfs.
bool MayTakeFromOthers(const struct stat& st) {
    return major(st.st_dev) == 0 && ((st.st_mode & S_IROTH) == 0 || st.st_size == 0);
}
// fsFd: any descriptor on the file's file system.
bool TakesFromOthers(int fsFd, const struct stat& st) {
    if (!MayTakeFromOthers(st)) return false;
    const unsigned long fs = movra::PseudoFileSystemOf(fsFd);
    if (fs == 0) return false;
    return (st.st_mode & S_IROTH) == 0 || fs == DEBUGFS_MAGIC || fs == TRACEFS_MAGIC;
}

// Whether a file the walk selected by its status alone may stay unopened: its directory then
// stands for its file system, where the two share a device (a file mounted on the name may not).
bool StatusSuffices(const WalkedFile& file, const struct stat& st) {
    if (!MayTakeFromOthers(st)) return true;
    struct stat dir;
    return StatusOf(file.dirfd, dir) == 0 && dir.st_dev == st.st_dev;
}

// How much of the file at fd, of status st, the digest reads.
FdReadBounds BoundsFor(const WalkedFile& file, int fd, const struct stat& st, size_t cbBuffer) {
    // One byte past the size shows a file that grew, or a pseudo-file that reports size 0.
    FdReadBounds bounds;
    bounds.limit = static_cast<uint64_t>(st.st_size) + 1;
    bounds.sizeThenStatus = file.sizeThenStatus;
    bounds.keptLines = file.keptLines;
    // A pseudo-file's size is no length of content (/proc/kcore: the address space): a chunk
    // is enough to show that it is not what it says.
    if (st.st_size >= kPseudoSizeCheckFrom && movra::IsPseudoFileSystem(fd)) {
        bounds.limit = cbBuffer;
        bounds.sizeThenStatus = false;
    }
    bounds.goOn = file.goOn;
    bounds.user = file.goOnUser;
    return bounds;
}

// Whether the file read other than its size, or its size or times changed, since st was taken.
bool ChangedSince(const struct stat& st, const struct stat& after, uint64_t got) {
    return got != static_cast<uint64_t>(st.st_size) || after.st_size != st.st_size ||
           !SameTime(after.st_mtim, st.st_mtim) || !SameTime(after.st_ctim, st.st_ctim);
}

}  // namespace

// What the C library calls for fstat (newfstatat with an empty name in glibc): a sandbox that
// allows libc's calls allows this one, where the legacy fstat call may be refused.
int StatusOf(int fd, struct stat& st) { return fstat(fd, &st); }

ALG_ID AlgorithmFor(int HashID) {
    switch (HashID) {
        case HASH_ID_SHA256:
            return CALG_SHA_256;
        case HASH_ID_SHA512:
            return CALG_SHA_512;
        default:
            return 0;
    }
}

int GetFileHashAt(const WalkedFile& file, int HashID, int HashToolID, NUnvLog* log, BYTE* buffer, size_t cbBuffer,
                  char* HashStr, DWORD& cbHashStr, struct stat& st, const char*& reason, std::string* capability) {
    reason = nullptr;
    ALG_ID algid = 0;
    bool toolUnsupported = false;
    if (const DWORD code = ChooseAlgorithm(HashID, HashToolID, log, algid, toolUnsupported))
        return static_cast<int>(code);
    // Nothing to read and no capability to fetch: the status the walk selected the file by (by
    // name, not following links) is the record's, and nothing is opened.
    const bool byName = file.statusOnly && capability == nullptr && file.openFd < 0 && StatusSuffices(file, st);
    movra::UniqueFd owned;
    if (file.openFd < 0 && !byName)
        if (const int err = OpenSelected(file, owned, st, reason)) return err;
    // Where nothing was opened, the directory stands for the file's file system.
    const int fd = byName ? file.dirfd : file.openFd >= 0 ? file.openFd : owned.get();
    if (TakesFromOthers(fd, st)) {
        reason = movra::kTakesFromOthers;
        return EPERM;
    }
    if (capability != nullptr)
        if (const int err = movra::ReadFileCapability(fd, *capability)) return err;
    if (file.statusOnly) {
        cbHashStr = 0;
        return 0;
    }
    if (st.st_size >= kAdviseSequentialFrom) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    FdReadBounds bounds = BoundsFor(file, fd, st, cbBuffer);
    char digest[2 * 64];
    DWORD cb = cbHashStr < sizeof digest ? cbHashStr : sizeof digest;  // too small: the engine says so
    BYTE* const out = reinterpret_cast<BYTE*>(digest);
    const DWORD code = file.readerThread && st.st_size >= kReaderFrom
                           ? NCapiGenFdHashReader(algid, fd, file.logName, buffer, cbBuffer, out, &cb, &bounds)
                           : NCapiGenFdHash(algid, fd, file.logName, buffer, cbBuffer, out, &cb, &bounds);
    if (code != 0) return static_cast<int>(code);
    struct stat after;
    if (StatusOf(fd, after) != 0) return errno;
    if (ChangedSince(st, after, bounds.got)) {
        reason = movra::kChangedWhileRead;
        return EAGAIN;
    }
    std::memcpy(HashStr, digest, cb);
    cbHashStr = cb;
    return 0;
}

BOOL GetFileHash02(char* HashStr, DWORD& cbHashStr, const wchar_t* fname, int HashID, int HashToolID, NUnvLog* log) {
    ALG_ID algid = 0;
    bool toolUnsupported = false;
    DWORD code = ChooseAlgorithm(HashID, HashToolID, log, algid, toolUnsupported);
    if (toolUnsupported) return 1;  // errno stays as it was
    if (code == 0) code = EngineDigest(algid, HashStr, cbHashStr, fname);
    if (code == 0) return 0;
    errno = static_cast<int>(code);  // all 32 bits, so engine codes read as negative numbers
    return 1;
}

BOOL GetFileHash(char* HashStr, DWORD& cbHashStr, const wchar_t* fname, int HashID, int HashToolID) {
    return GetFileHash02(HashStr, cbHashStr, fname, HashID, HashToolID, nullptr);
}
