// The fast json record reader against the JSON library on any line: the same verdict, the same
// reason, the same entry and the same listing facts, whether or not the earlier records told
// the options.
#include <string>

#include "FuzzInput.h"
#include "InterfaceMovra.h"
#include "JsonCodec.h"

namespace {

bool Same(const movra::FileRecordCopy& a, const movra::FileRecordCopy& b) {
    return a.path == b.path && a.digest == b.digest && a.isLink == b.isLink && a.target == b.target &&
           a.hasStatus == b.hasStatus && a.size == b.size && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid &&
           a.hasCapability == b.hasCapability && a.capability == b.capability;
}

bool Same(const movra::BaselineInfo& a, const movra::BaselineInfo& b) {
    return a.hashId == b.hashId && a.hasRoot == b.hasRoot && a.root == b.root && a.hasOptions == b.hasOptions &&
           a.walk.all == b.walk.all && a.walk.links == b.walk.links && a.walk.oneFileSystem == b.walk.oneFileSystem &&
           a.walk.excludes == b.walk.excludes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t flags = in.Byte();
    const std::string line = in.Rest();
    movra::BaselineInfo before;
    before.json = true;
    if (flags & 1) {  // a listing whose first record told the root, the algorithm and the options
        before.hasRoot = true;
        before.root = "/srv/root";
        before.hashId = (flags & 2) != 0 ? HASH_ID_SHA512 : HASH_ID_SHA256;
        before.hasOptions = true;
        before.walk.links = true;
    }
    static movra::JsonRecordReader fast(true);  // kept, as a baseline's reader is
    movra::JsonRecordReader library(false);
    movra::BaselineInfo fastInfo = before, libraryInfo = before;
    movra::FileRecordCopy fastEntry, libraryEntry;
    std::string fastWhy, libraryWhy;
    const bool fastOk = fast.Read(line, fastInfo, fastEntry, fastWhy);
    const bool libraryOk = library.Read(line, libraryInfo, libraryEntry, libraryWhy);
    FUZZ_CHECK(fastOk == libraryOk);
    FUZZ_CHECK(fastWhy == libraryWhy);
    if (fastOk) {
        FUZZ_CHECK(Same(fastEntry, libraryEntry));
        FUZZ_CHECK(Same(fastInfo, libraryInfo));
    }
    return 0;
}
