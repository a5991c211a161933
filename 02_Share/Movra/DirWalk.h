// A walk of a directory tree through descriptors: every directory below the root is opened
// relative to its parent without following links, and every entry is looked at relative to
// its directory, so a tree that changes under the walk can never lead it outside the root.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "AncestorSet.h"
#include "DescriptorWait.h"
#include "DirEntries.h"
#include "DirFdSet.h"

namespace movra {

// One thing the walk met, in walk order.
struct WalkItem {
    enum Kind { kFile, kLink, kWarning } kind = kFile;
    DirRef dir;        // the directory holding the entry (files and links)
    dev_t dirDev = 0;  // its device and inode, as the walk opened it
    ino_t dirIno = 0;
    std::string relDir;            // relative directory bytes, "" for the root
    std::string name;              // entry name (files and links)
    bool statted = false;          // st holds the entry's status (else the directory said "file" or "link")
    struct stat st {};             // its status, not following links
    int err = 0;                   // warnings: the errno
    const char* reason = nullptr;  // warnings: a reason of the walk's own, or null for strerror
};

class DirWalk {
public:
    // root: as the caller names it; it is opened following links.
    DirWalk(std::string root, WalkOptions options);
    ~DirWalk();
    DirWalk(const DirWalk&) = delete;
    DirWalk& operator=(const DirWalk&) = delete;

    // 0, or the errno of a root that cannot be opened.
    int Open();
    // The next item into item (its strings keep their capacity); false when the walk is over.
    bool Next(WalkItem& item);
    const std::string& Root() const { return root_; }
    // The root's directory, from Open until the walk leaves it; null before and after.
    DirRef RootDir() const { return dirs_.Empty() ? DirRef() : dirs_.Root().dir; }
    // Directory descriptors held by the walk right now, root included.
    size_t OpenDirs() const { return dirs_.Held(); }
    // Closes every directory the walk can open again later: all but the root and the one it
    // reads now (a file in flight may still hold its own).
    void Shed() { dirs_.Shed(); }
    // Asked to close what the caller holds of the walk's directories when one cannot be opened
    // for want of descriptors (EMFILE, ENFILE); the walk then sheds and tries once more.
    // After Open: the root as it was read, for a run whose workers read the rest themselves.
    const DirEntries& RootEntries() const { return listings_.front(); }
    int RootReadError() const { return rootReadErr_; }
    dev_t RootDev() const { return dirs_.Root().dev; }
    ino_t RootIno() const { return dirs_.Root().ino; }
    const WalkOptions& Options() const { return options_; }
    void SetRelief(void (*relieve)(void* user), void* user) {
        relieve_ = relieve;
        relieveUser_ = user;
    }

private:
    // What was read of one directory on the way down; its descriptor is in dirs_.
    struct Listing : DirEntries {
        size_t next = 0;
    };

    int OpenChild(const char* name);
    bool Enter(const char* name, WalkItem& item);
    bool WarnAt(WalkItem& item, const char* name, int err, const char* reason);
    bool ReopenTop(WalkItem& item);
    bool Visit(const char* name, unsigned char type, WalkItem& item);
    void Relieve();
    void Pop();
    void Yield(WalkItem& item, const char* name, WalkItem::Kind kind, bool statted);
    void Warn(WalkItem& item, const std::string& rel, int err, const char* reason);

    std::string root_;
    WalkOptions options_;
    std::vector<Listing> listings_;  // one per level of dirs_
    DirFdSet dirs_;
    AncestorSet ancestors_;
    std::string rel_;  // relative path of the deepest directory
    int rootReadErr_ = 0;
    void (*relieve_)(void* user) = nullptr;
    void* relieveUser_ = nullptr;
};

}  // namespace movra
