#include "PathProbe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "WalkFlags.h"

namespace movra {

namespace {

// As the kernel's limit on links followed in one look-up.
constexpr int kMostLinks = 40;

// ENOENT: nothing there; ENOTDIR: a directory on the way became a file, which the walk does
// not enter either. Anything else is a failure to look.
bool IsAbsence(int err) { return err == ENOENT || err == ENOTDIR; }

Probe Failed(int err, std::string blocked) {
    Probe p;
    p.kind = IsAbsence(err) ? Probe::Absent : Probe::Unreadable;
    p.err = err;
    p.blocked = std::move(blocked);
    return p;
}

std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

std::deque<std::string> Components(const std::string& path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.emplace_back(path, start, slash - start);
        start = slash + 1;
    }
    return parts;
}

// An absolute link target below root: what is left of it past root; false when it is not below.
bool BelowRoot(const std::string& root, const std::string& target, std::string& rest) {
    std::vector<std::string> parts;
    for (std::string& part : Components(target)) {
        if (part == ".") continue;
        if (part != "..") {
            parts.push_back(std::move(part));
        } else if (!parts.empty()) {
            parts.pop_back();
        }
    }
    const std::deque<std::string> rootParts = Components(root);
    if (parts.size() < rootParts.size()) return false;
    for (size_t i = 0; i < rootParts.size(); ++i)
        if (parts[i] != rootParts[i]) return false;
    rest = Join(std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(rootParts.size()), parts.end()));
    return true;
}

// One look-up, holding the directory it has reached and the real names that led there.
class Lookup {
public:
    Lookup(int rootFd, const std::string& root, const std::string& path)
        : rootFd_(rootFd), root_(root), pending_(Components(path)) {}

    Probe Run(bool openRegular) {
        while (pending_.size() > 1) {
            std::string part = std::move(pending_.front());
            pending_.pop_front();
            if (part == ".") continue;
            if (part == "..") {
                if (walked_.empty()) return Outside();
                if (!Up()) return std::move(result_);
                continue;
            }
            if (!Enter(part)) return std::move(result_);
        }
        return Last(openRegular);
    }

private:
    int dir() const { return walked_.empty() ? rootFd_ : held_.get(); }

    // To the real parent: the names walked are directories, not links. False with result_ set.
    bool Up() {
        walked_.pop_back();
        if (walked_.empty()) {
            held_.reset();
            return true;
        }
        held_.reset(openat(held_.get(), "..", kOpenFileFlags | O_DIRECTORY));
        if (held_.get() >= 0) return true;
        result_ = Failed(errno, Join(walked_));
        return false;
    }

    // One directory further; false with result_ set when the look-up ends here.
    bool Enter(const std::string& part) {
        const int fd = openat(dir(), part.c_str(), kOpenFileFlags | O_DIRECTORY);
        if (fd >= 0) {
            held_.reset(fd);  // the one before is closed: one descriptor at a time, however deep
            walked_.push_back(part);
            return true;
        }
        const int err = errno;
        struct stat st {};
        if ((err != ELOOP && err != ENOTDIR) || fstatat(dir(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            result_ = Failed(err, Here(part));
            return false;
        }
        return Follow(part, st);
    }

    // A link where a directory is named: its target takes its place, while below the root.
    bool Follow(const std::string& part, const struct stat& st) {
        const std::string link = Here(part);
        if (via_.empty()) via_ = link;
        std::string target;
        if (++links_ > kMostLinks || !ReadLinkAt(dir(), part.c_str(), static_cast<size_t>(st.st_size), target)) {
            result_ = Failed(links_ > kMostLinks ? ELOOP : errno, link);
            return false;
        }
        if (!target.empty() && target[0] == '/') {
            std::string rest;
            if (!BelowRoot(root_, target, rest)) {
                outsideLink_ = link;
                result_ = Outside();
                return false;
            }
            walked_.clear();
            held_.reset();
            target = rest;
        }
        std::deque<std::string> parts = Components(target);
        pending_.insert(pending_.begin(), parts.begin(), parts.end());
        outsideLink_ = link;  // the link a ".." past the root would leave by
        return true;
    }

    Probe Last(bool openRegular) {
        const std::string name = pending_.empty() ? "." : pending_.front();
        const std::string parent = Join(walked_);
        Probe p;
        p.via = via_;
        if (fstatat(dir(), name.c_str(), &p.st, AT_SYMLINK_NOFOLLOW) != 0) return Tagged(Failed(errno, parent));
        p.kind = Probe::Present;
        if (S_ISLNK(p.st.st_mode)) {
            if (!ReadLinkAt(dir(), name.c_str(), static_cast<size_t>(p.st.st_size), p.target))
                return Tagged(Failed(errno, parent));
        } else if (openRegular && S_ISREG(p.st.st_mode)) {
            p.fd.reset(openat(dir(), name.c_str(), kOpenFileFlags));
            struct stat opened {};
            if (p.fd.get() < 0 || fstat(p.fd.get(), &opened) != 0) return Tagged(Failed(errno, parent));
            if (opened.st_dev != p.st.st_dev || opened.st_ino != p.st.st_ino)  // replaced between the two
                return Tagged(Failed(EAGAIN, parent));
            p.st = opened;
        }
        return p;
    }

    Probe Outside() {
        Probe p;
        p.kind = Probe::Outside;
        p.blocked = outsideLink_;
        p.via = via_;
        return p;
    }
    Probe Tagged(Probe p) const {
        p.via = via_;
        return p;
    }
    std::string Here(const std::string& part) const { return walked_.empty() ? part : Join(walked_) + "/" + part; }

    int rootFd_;
    const std::string& root_;
    std::deque<std::string> pending_;
    std::vector<std::string> walked_;  // the real directories from the root to held_
    UniqueFd held_;
    Probe result_;
    std::string via_, outsideLink_;
    int links_ = 0;
};

}  // namespace

bool ReadLinkAt(int dir, const char* name, size_t sizeHint, std::string& target) {
    target.assign((sizeHint > 0 ? sizeHint : 255) + 1, '\0');
    for (;;) {
        const ssize_t n = readlinkat(dir, name, &target[0], target.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return true;
        }
        target.resize(target.size() * 2);  // grew since its status was taken
    }
}

Probe ProbePath(int rootFd, const std::string& root, const std::string& path, bool openRegular) {
    return Lookup(rootFd, root, path).Run(openRegular);
}

bool StatBelow(int rootFd, const std::string& root, const std::string& path, struct stat& st) {
    // One call by name where the name is short enough; the walk found no link on the way.
    if (fstatat(rootFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW | (path.empty() ? AT_EMPTY_PATH : 0)) == 0) return true;
    if (errno != ENAMETOOLONG) return false;
    const Probe p = ProbePath(rootFd, root, path, false);
    if (p.kind != Probe::Present) {
        errno = p.err != 0 ? p.err : ENOENT;
        return false;
    }
    st = p.st;
    return true;
}

}  // namespace movra
