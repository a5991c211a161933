#include "StatusWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "FileCapability.h"
#include "Escape.h"
#include "Messages.h"
#include "MovraIds.h"
#include "PathProbe.h"
#include "Progress.h"
#include "UniqueFd.h"
#include "WalkFlags.h"

namespace movra {

namespace {

constexpr int kOpenDir = kOpenFileFlags | O_DIRECTORY;

// The kernel's views the library's walk does not enter unless the root is on one (its header
// names them): reading them tells nothing about the files of a tree.
bool IsPseudoFileSystem(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

std::string Join(const std::string& dir, const char* name) { return dir.empty() ? name : dir + "/" + name; }

// One directory's entries, read whole before any is looked at, as the library reads them.
struct Listing {
    std::vector<std::pair<std::string, unsigned char>> entries;
    int err = 0;  // the read ended early
};

Listing ReadListing(DIR* d) {
    Listing l;
    for (;;) {
        errno = 0;
        const struct dirent* de = readdir(d);
        if (de == nullptr) {
            l.err = errno;
            return l;
        }
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        l.entries.emplace_back(n, de->d_type);
    }
}

class StatusWalker {
public:
    StatusWalker(const WalkRequest& request, const RecordHandler& handler, const Messages& messages, Progress& progress,
                 const WarningHandler& onWarning)
        : request_(request), handler_(handler), messages_(messages), progress_(progress), onWarning_(onWarning) {}

    WalkResult Run() {
        UniqueFd root(open(request_.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (root.get() < 0 || fstat(root.get(), &st) != 0) {
            result_.rc = errno;
            return std::move(result_);
        }
        rootDev_ = st.st_dev;
        pseudoAllowed_ = IsPseudoFileSystem(root.get());
        const bool went = Directory(std::move(root), "", st);
        progress_.Erase();
        result_.rc = !went ? ECANCELED : incomplete_ ? NMOVRA_STREAM_INCOMPLETE : 0;
        return std::move(result_);
    }

private:
    // False once the handler has asked to stop.
    bool Directory(UniqueFd fd, const std::string& rel, const struct stat& st) {
        DIR* d = fdopendir(fd.get());
        if (d == nullptr) {
            Warn(rel, errno);
            return true;
        }
        fd.release();
        const Listing listing = ReadListing(d);
        if (listing.err != 0) Warn(rel, listing.err);
        ancestors_.emplace_back(st.st_dev, st.st_ino);
        if (progress_.active()) progress_.Update(files_, 0, rel);
        bool go = true;
        for (size_t i = 0; go && i < listing.entries.size(); ++i)
            go = Entry(dirfd(d), rel, listing.entries[i].first.c_str(), listing.entries[i].second, st);
        ancestors_.pop_back();
        closedir(d);
        return go;
    }

    bool Entry(int dirfd, const std::string& rel, const char* name, unsigned char type, const struct stat& parent) {
        const std::string path = Join(rel, name);
        if (Excluded(path, name) || (type == DT_LNK && !request_.walk.links)) return true;
        struct stat st {};
        const bool statted = type == DT_UNKNOWN || type == DT_LNK || (type == DT_REG && !request_.walk.all);
        if (statted) {
            if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) Warn(path, errno);  // gone meanwhile: as if never there
                return true;
            }
            type = IFTODT(st.st_mode);
        }
        switch (type) {
            case DT_DIR:
                return Enter(dirfd, path, name, parent);
            case DT_REG:
                return File(dirfd, rel, path, name, statted ? &st : nullptr);
            case DT_LNK:
                return Link(dirfd, rel, path, name, st);
            default:
                return true;
        }
    }

    bool Excluded(const std::string& path, const char* name) const {
        for (const std::string& pattern : request_.walk.excludes)
            if (fnmatch(pattern.c_str(), path.c_str(), 0) == 0 || fnmatch(pattern.c_str(), name, 0) == 0) return true;
        return false;
    }

    bool Selected(const struct stat& st) const {
        return S_ISREG(st.st_mode) && (request_.walk.all || (st.st_mode & kAnyExec) != 0);
    }

    bool Enter(int dirfd, const std::string& path, const char* name, const struct stat& parent) {
        UniqueFd fd(openat(dirfd, name, kOpenDir));
        struct stat st {};
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
            // Gone, or no longer a directory: the walk takes what it finds.
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) Warn(path, errno);
            return true;
        }
        if (request_.walk.oneFileSystem && st.st_dev != rootDev_) return true;
        if (!pseudoAllowed_ && st.st_dev != parent.st_dev && IsPseudoFileSystem(fd.get())) return true;
        for (const auto& [dev, ino] : ancestors_)
            if (dev == st.st_dev && ino == st.st_ino) {
                Warn(path, ELOOP, "directory loop");
                return true;
            }
        return Directory(std::move(fd), path, st);
    }

    // known: the entry's status when it was taken before the open, to check the open against.
    bool File(int dirfd, const std::string& rel, const std::string& path, const char* name, const struct stat* known) {
        if (known != nullptr && !Selected(*known)) return true;
        UniqueFd fd(openat(dirfd, name, kOpenFileFlags));
        struct stat st {};
        if (fd.get() < 0) {
            const int err = errno;
            if (err == ENOENT) return true;
            if (known != nullptr) st = *known;
            if (known == nullptr && fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
            Warn(path, err);
            return Yield(rel, name, path, st, err, nullptr, nullptr);
        }
        if (fstat(fd.get(), &st) != 0) {
            Warn(path, errno);
            return true;
        }
        if (!Selected(st)) return true;
        if (known != nullptr && (known->st_dev != st.st_dev || known->st_ino != st.st_ino)) {
            Warn(path, EAGAIN, "replaced during walk");
            return Yield(rel, name, path, st, EAGAIN, nullptr, nullptr);
        }
        std::string capability;
        const bool capabilityKnown = request_.capability && ReadFileCapability(fd.get(), capability) == 0;
        return Yield(rel, name, path, st, 0, nullptr, capabilityKnown ? &capability : nullptr);
    }

    bool Link(int dirfd, const std::string& rel, const std::string& path, const char* name, const struct stat& st) {
        std::string target;
        if (!ReadLinkAt(dirfd, name, static_cast<size_t>(st.st_size), target)) {
            const int err = errno;
            if (err == ENOENT) return true;
            Warn(path, err);
            return Yield(rel, name, path, st, err, nullptr, nullptr);
        }
        return Yield(rel, name, path, st, 0, &target, nullptr);
    }

    bool Yield(const std::string& rel, const char* name, const std::string& path, const struct stat& st, int err,
               const std::string* target, const std::string* capability) {
        NMovraStreamRecord r{};
        // A capability not known is one an older library's record would not carry.
        r.cbSize = capability != nullptr ? sizeof r : offsetof(NMovraStreamRecord, capability);
        r.dir = rel.data();
        r.dirLen = rel.size();
        r.name = name;
        r.nameLen = std::strlen(name);
        r.path = path.data();
        r.pathLen = path.size();
        r.label = request_.hashId == HASH_ID_SHA512 ? "XXXX" : "S256";
        r.digest = "";
        r.error = err;
        r.isLink = target != nullptr ? 1 : 0;
        if (target != nullptr) {
            r.linkTarget = target->data();
            r.linkTargetLen = target->size();
        }
        r.size = static_cast<uint64_t>(st.st_size);
        r.mode = st.st_mode;
        r.uid = st.st_uid;
        r.gid = st.st_gid;
        r.dev = st.st_dev;
        r.ino = st.st_ino;
        r.nlink = st.st_nlink;
        r.mtimeNs = TimeNs(st.st_mtim);
        r.ctimeNs = TimeNs(st.st_ctim);
        if (capability != nullptr && !capability->empty()) {
            r.capability = reinterpret_cast<const unsigned char*>(capability->data());
            r.capabilityLen = capability->size();
        }
        if (err != 0) incomplete_ = true;
        ++files_;
        return handler_(r);
    }

    void Warn(const std::string& rel, int err, const char* reason = nullptr) {
        incomplete_ = true;
        const std::string& root = request_.root;
        const std::string full = rel.empty() ? root : root == "/" ? "/" + rel : root + "/" + rel;
        TellWarning(full, reason != nullptr ? reason : ErrorText(err), root, messages_, result_, onWarning_);
    }

    const WalkRequest& request_;
    const RecordHandler& handler_;
    const Messages& messages_;
    Progress& progress_;
    const WarningHandler& onWarning_;
    WalkResult result_;
    dev_t rootDev_ = 0;
    bool pseudoAllowed_ = false;
    bool incomplete_ = false;
    uint64_t files_ = 0;
    std::vector<std::pair<dev_t, ino_t>> ancestors_;  // of the directory being read, itself included
};

}  // namespace

int64_t TimeNs(const struct timespec& t) {
    int64_t ns = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(t.tv_sec), int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<int64_t>(t.tv_nsec), &ns))
        return t.tv_sec < 0 ? INT64_MIN : INT64_MAX;
    return ns;
}

WalkResult StatusWalk(const WalkRequest& request, const RecordHandler& handler, const Messages& messages,
                      Progress& progress, const WarningHandler& onWarning) {
    return StatusWalker(request, handler, messages, progress, onWarning).Run();
}

}  // namespace movra
