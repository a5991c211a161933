// Running both faces of the listing the way a host does, and the reference digests to check
// them against.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MovraListing.h"
#include "MovraStream.h"
#include "TestSupport.h"

namespace movratest {

// A buffer that counts its WriteData calls; handed over as the record itself.
struct CountingBuffer {
    NDynArray arr{Write, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
    int writes = 0;
    static void Write(void* self, const char* src, size_t len);
};

// The table operation's outcome, decoded.
struct TableRun {
    int rc = -1;
    int writes = 0;  // calls of WriteData
    bool decoded = false;
    std::string decodeError;
    std::string bytes;
    std::vector<NMovraRecord> records;
    std::vector<LoggedMsg> msgs;

    const NMovraRecord* Find(const std::wstring& dir, const std::wstring& name) const;
    // The messages of one level.
    std::vector<std::wstring> Texts(NLogLevel level) const;
};
TableRun RunTable(const std::wstring& root, bool withLog, int hashId = HASH_ID_SHA256, int toolId = HASH_TOOL_ID_CAPI);
// A table run made in a child process (as nobody, elsewhere), carried back: ToChild in the
// child, FromChild with what it returned (rc, writes and the bytes, which must decode; no
// messages).
std::string ToChild(const TableRun& run);
TableRun FromChild(const ChildOutcome& child);

// The streaming entry, found in the library by name as a host finds it.
// The library's exported symbol name, as a host finds it with dlsym; the library stays loaded
// for the life of the process. Throws std::runtime_error where it cannot be had.
void* LibrarySymbol(const char* name);
template <typename Fn>
Fn LibraryEntry(const char* name) {
    return reinterpret_cast<Fn>(LibrarySymbol(name));
}
NMovraStreamListFn StreamEntry();

struct StreamRecord {
    std::string dir, name, path, label, digest, target;
    std::string capability;  // raw bytes of security.capability
    int err = 0;
    uint32_t engineCode = 0;
    bool isLink = false;
    uint64_t size = 0;
    uint32_t mode = 0, uid = 0, gid = 0;
    uint64_t dev = 0, ino = 0, nlink = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool Failed() const { return err != 0 || engineCode != 0; }
    // Everything the record says, as one comparable string.
    std::string Key() const;
};
struct StreamWarning {
    std::string path;
    int err = 0;
    std::string text;
};
struct StreamRun {
    int rc = -1;
    std::vector<StreamRecord> records;
    std::vector<StreamWarning> warnings;
    size_t progressCalls = 0;
    // Contract breaches seen inside the callbacks (wrong thread, inconsistent fields).
    std::vector<std::string> faults;
    // Record sink answers stopAnswer from this record on (1-based); 0: never.
    size_t stopAt = 0;
    int stopAnswer = -1;
    // The callbacks' cbSize the host passes (a smaller one: a host built against an older header),
    // and its stop token.
    uint32_t callbacksSize = sizeof(NMovraStreamCallbacks);
    const int* stop = nullptr;
    // Called from the record sink before the record is kept (e.g. to count descriptors).
    void (*onRecord)(void* user) = nullptr;
    void* onRecordUser = nullptr;

    const StreamRecord* Find(const std::string& path) const;
};
NMovraStreamOptions DefaultOptions();
// Runs the entry; run carries stopAt/onRecord in and the outcome out.
void RunStream(const std::string& root, const NMovraStreamOptions* options, StreamRun& run,
               int hashId = HASH_ID_SHA256);
StreamRun RunStream(const std::string& root, const NMovraStreamOptions& options, int hashId = HASH_ID_SHA256);

// Digests of every regular file below root by sha256sum (or sha512sum), keyed by the path
// relative to root, bytes exactly as the system names them.
std::map<std::string, std::string> ReferenceDigests(const std::string& root, const std::string& tool = "sha256sum");
// The digest of bytes by sha256sum.
std::string ReferenceDigestOf(const std::string& bytes);

// A directory of files (0755, the name and a number), most of them executables: the first two
// and the last two in the order reading the directory gives, and a few between, have no
// execute bit.
struct MixedDir {
    std::vector<std::string> order;  // the names as reading the directory gives them
    std::set<std::string> plain;     // those without an execute bit
};
MixedDir MostlyExecutables(const TempDir& base, const std::string& dir, const std::string& prefix, int files);

// The emulator the tests run under, if any (aarch64 under qemu): loops scale down there.
bool UnderEmulator();

}  // namespace movratest
