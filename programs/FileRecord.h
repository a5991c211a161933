// One file (or recorded link) as movra knows it, whether the walk yielded it, a baseline listed
// it or a look-up below the root found it: what the formats write, what a baseline holds and
// what check compares. The walk's record is made into one once (RecordOf in Walk.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace movra {

// The mode and owner of the directory a record lies in.
struct DirStatus {
    uint32_t mode = 0, uid = 0, gid = 0;
};

// What check compares of a file beside its bytes, and keeps of every record it holds: copied
// whole wherever a record is kept.
struct FileFacts {
    int error = 0;  // errno of the failure, or the engine's MovraResult.h code
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t size = 0;
    uint64_t ino = 0;    // 0: not known
    uint64_t nlink = 0;  // 0: not known
    bool isLink = false;
    bool hasStatus = false;      // size, mode, uid, gid are known
    bool hasCapability = false;  // capability is known (empty: the file has none)
};

// What a listing writes of a file beside its facts: the rest of its status, and its directory's.
struct ListingFacts {
    uint64_t dev = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    DirStatus dirStatus;        // of dir
    bool hasInode = false;      // dev, mtimeNs and ctimeNs are known (ino and nlink, where not 0)
    bool hasDirStatus = false;  // dirStatus is known (json: the first record of a directory has it)
};

// A status query's size, mode, owner, inode and link count into facts (its device and times
// are left unknown).
inline void SetStatus(FileFacts& facts, const struct stat& st) {
    facts.hasStatus = true;
    facts.size = static_cast<uint64_t>(st.st_size);
    facts.mode = st.st_mode;
    facts.uid = st.st_uid;
    facts.gid = st.st_gid;
    facts.ino = st.st_ino;
    facts.nlink = st.st_nlink;
}

template <typename Bytes>
struct BasicFileRecord : FileFacts, ListingFacts {
    const char* algorithm = "";  // of digest: "SHA256" or "SHA512", as the formats write it
    Bytes dir;                   // relative directory ("" at the root)
    Bytes name;                  // the entry's name
    Bytes path;                  // exact bytes as the user sees them: relative to the root, or the hash operand
    Bytes digest;                // lowercase hex, empty when there is none
    Bytes target;                // a link's text
    Bytes capability;            // raw bytes of "security.capability"
};

// Views into what made it: alive only as long as that (a walk's record: the call it is handed to).
using FileRecord = BasicFileRecord<std::string_view>;

// A record with bytes of its own: read from a baseline, or kept past the walk's call.
struct FileRecordCopy : BasicFileRecord<std::string> {
    FileRecordCopy() = default;
    explicit FileRecordCopy(const FileRecord& r) { Assign(r); }

    // As a view of this copy.
    FileRecord View() const {
        FileRecord r;
        static_cast<FileFacts&>(r) = *this;
        static_cast<ListingFacts&>(r) = *this;
        r.algorithm = algorithm;
        r.dir = dir;
        r.name = name;
        r.path = path;
        r.digest = digest;
        r.target = target;
        r.capability = capability;
        return r;
    }
    // As a new one, keeping whatever room its strings have for the next record read into it.
    void Clear() { Assign(FileRecord()); }

private:
    void Assign(const FileRecord& r) {
        static_cast<FileFacts&>(*this) = r;
        static_cast<ListingFacts&>(*this) = r;
        algorithm = r.algorithm;
        dir.assign(r.dir);
        name.assign(r.name);
        path.assign(r.path);
        digest.assign(r.digest);
        target.assign(r.target);
        capability.assign(r.capability);
    }
};

// A directory the walk entered, or that a json listing lists: its own status, no content. A
// file's record that failed may show a directory found in the file's place.
inline bool IsDirectoryRecord(const FileFacts& r) {
    return r.hasStatus && !r.isLink && r.error == 0 && S_ISDIR(r.mode);
}

// The path a listing gives the root directory's own record.
constexpr const char* kRootPath = ".";

}  // namespace movra
