// What movra list writes, movra check reads back unchanged: records made from the fuzzer's bytes
// (names are any bytes but NUL and '/'), written as sum or json, with or without -z, and read
// by the baseline reader give the same paths, digests, links, status and capabilities, and for
// json the same root and walk options.
#include <fcntl.h>

#include <set>
#include <string>
#include <vector>

#include "Baseline.h"
#include "Formats.h"
#include "FuzzInput.h"
#include "InterfaceMovra.h"
#include "Output.h"
#include "UniqueFd.h"

namespace {

// A path below the root: the part's components without NUL, empty, "." or "..".
std::string PathOf(const std::string& part) {
    std::string path, component;
    // Ends the component gathered so far: an empty one, "." or ".." is dropped, and any other is
    // joined with a slash unless it is the first. So "a//../b" becomes "a/b": ".." is removed, not
    // resolved against "a".
    const auto flush = [&] {
        if (!component.empty() && component != "." && component != "..") path += (path.empty() ? "" : "/") + component;
        component.clear();
    };
    for (char c : part) {
        if (c == '/')
            flush();
        else if (c != '\0')
            component += c;
    }
    // The last component has no slash after it, so the loop alone would lose it.
    flush();
    return path;
}

// Takes one input byte for each digit and uses its low four bits, so 0x3A gives "a". The digits
// are lower case.
std::string HexDigest(FuzzInput& in, size_t digits) {
    static const char kHex[] = "0123456789abcdef";
    std::string digest;
    while (digest.size() < digits) digest += kHex[in.Byte() & 15];
    return digest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    // One byte picks the whole setup, a bit for each choice: 0x05, for example, is json with
    // SHA-512 and so 128 digits, without -z and with the three walk flags off.
    const uint8_t flags = in.Byte();
    const bool json = (flags & 1) != 0;
    const bool zero = (flags & 2) != 0;
    const int hashId = (flags & 4) != 0 ? HASH_ID_SHA512 : HASH_ID_SHA256;
    const size_t digits = hashId == HASH_ID_SHA512 ? 128 : 64;

    movra::WalkOptions walk;
    walk.all = (flags & 8) != 0;
    walk.links = (flags & 16) != 0;
    walk.oneFileSystem = (flags & 32) != 0;
    for (uint8_t n = in.Byte() & 3; n > 0; --n) walk.excludes.push_back(in.Part());
    // When nothing is left of the part, the root is "/" itself.
    const std::string root = "/" + PathOf(in.Part());

    std::vector<movra::FileRecordCopy> records;
    std::set<std::string> paths;
    // An empty path ends the list early. A repeated path is skipped and does not count towards the
    // 64, so the records' paths are unique.
    while (records.size() < 64) {
        const uint8_t kind = in.Byte();
        const std::string path = PathOf(in.Part());
        if (path.empty()) break;
        if (!paths.insert(path).second) continue;
        movra::FileRecordCopy w;
        w.path = path;
        // "a/b/c" splits into dir "a/b" and name "c"; a path without a slash has an empty dir.
        const size_t slash = path.rfind('/');
        w.dir = slash == std::string::npos ? "" : path.substr(0, slash);
        w.name = slash == std::string::npos ? path : path.substr(slash + 1);
        w.algorithm = movra::AlgorithmName(hashId);
        w.isLink = json && (kind & 1) != 0;
        // A link has a target and keeps an empty digest, which the comparison below expects to
        // read back as empty hex.
        if (w.isLink)
            w.target = in.Part();
        else
            w.digest = HexDigest(in, digits);
        w.hasStatus = true;
        w.size = in.Byte();
        // 0100000 is the regular file type in octal; the byte supplies permission bits only.
        w.mode = 0100000u | (in.Byte() & 0777u);
        w.uid = in.Byte();
        w.gid = in.Byte();
        w.hasCapability = json && !w.isLink && (kind & 2) != 0;
        if (w.hasCapability) w.capability = in.Part();
        records.push_back(std::move(w));
    }
    if (records.empty()) return 0;

    // Written as list writes them, into memory.
    static const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(devNull >= 0);
    std::string bytes;
    {
        // The descriptor only discards the output; the text under test is the copy gathered in
        // bytes, read once this block has ended.
        movra::Output out(devNull);
        out.KeepCopy(&bytes);
        const movra::RecordWriter writer(json ? movra::Format::Json : movra::Format::Sum, zero, root, &walk);
        for (const movra::FileRecordCopy& w : records) FUZZ_CHECK(writer.Write(w.View(), out));
        FUZZ_CHECK(out.Flush());
    }

    // A sum listing holds the digests only.
    std::vector<const movra::FileRecordCopy*> expected;
    for (const movra::FileRecordCopy& w : records)
        if (json || !w.isLink) expected.push_back(&w);

    movra::BaselineReader reader([](const std::string& text) { FUZZ_CHECK(text.empty()); });  // no warning
    std::string error;
    FUZZ_CHECK(reader.OpenBytes(bytes, zero, error));
    movra::Baseline baseline;
    FUZZ_CHECK(movra::ReadBaseline(reader, baseline, error));
    FUZZ_CHECK(baseline.improper == 0);
    FUZZ_CHECK(baseline.info.json == json);
    FUZZ_CHECK(baseline.info.hashId == hashId);
    // Must hold before the loop, which pairs entries with records by position: the order written
    // has to be the order read.
    FUZZ_CHECK(baseline.entries.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const movra::FileRecordCopy& w = *expected[i];
        const movra::BaselineEntry& e = baseline.entries[i];
        FUZZ_CHECK(e.path == w.path);
        FUZZ_CHECK(e.digest.Hex() == w.digest);
        // For sum, only path and digest are compared.
        if (!json) continue;
        FUZZ_CHECK(e.isLink == w.isLink && e.target() == w.target);
        FUZZ_CHECK(e.hasStatus && e.size == w.size && e.mode == w.mode && e.uid == w.uid && e.gid == w.gid);
        FUZZ_CHECK(e.hasCapability == w.hasCapability && e.capability() == w.capability);
    }
    if (json) {
        FUZZ_CHECK(baseline.info.hasRoot && baseline.info.root == root);
        const movra::WalkOptions& read = baseline.info.walk;
        FUZZ_CHECK(baseline.info.hasOptions && read.all == walk.all && read.links == walk.links &&
                   read.oneFileSystem == walk.oneFileSystem && read.excludes == walk.excludes);
    }
    return 0;
}
