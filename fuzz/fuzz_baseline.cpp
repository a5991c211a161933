// movra check's baseline reader on hostile bytes: never crashes, every entry it accepts, of either
// format, is a path below DIR (relative, no "." or ".." or empty component, no NUL) with a digest
// of the algorithm, and
// read in parts on many threads it gives what it gives read line by line: the same entries,
// warnings, failure and digest.
#include <string>
#include <vector>

#include "Baseline.h"
#include "FuzzInput.h"
#include "InterfaceMovra.h"

namespace {

bool BelowRoot(const std::string& path) {
    if (path.empty() || path[0] == '/' || path.back() == '/') return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// The same bytes read in parts of at least minPart bytes on up to three threads.
void ReadInParts(const std::string& bytes, bool zero, uint64_t minPart, const movra::Baseline& whole, bool ok,
                 const std::string& error, const std::vector<std::string>& warnings) {
    std::vector<std::string> said;
    movra::BaselineReader reader([&](const std::string& text) { said.push_back(text); });
    std::string why;
    FUZZ_CHECK(reader.OpenBytes(bytes, zero, why));
    reader.SetRoots({"/srv/root", "/"});
    movra::Baseline parts;
    bool end = false;
    bool read = movra::ReadUntilAlgorithm(reader, parts, end, why);
    if (read && !end) read = movra::ReadRest(reader, parts, why, 3, minPart);
    FUZZ_CHECK(read == ok);
    FUZZ_CHECK(why == error);
    FUZZ_CHECK(said == warnings);
    if (!ok) return;
    FUZZ_CHECK(parts.entries.size() == whole.entries.size());
    for (size_t i = 0; i < parts.entries.size(); ++i) {
        const movra::BaselineEntry &a = parts.entries[i], &b = whole.entries[i];
        FUZZ_CHECK(a.path == b.path && a.digest == b.digest && a.line == b.line && a.isLink == b.isLink &&
                   a.target() == b.target() && a.hasStatus == b.hasStatus && a.size == b.size && a.mode == b.mode);
        FUZZ_CHECK(parts.index.Find(a.path) == i);
    }
    FUZZ_CHECK(parts.improper == whole.improper);
    FUZZ_CHECK(parts.sha256 == whole.sha256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t flags = in.Byte();
    const bool zero = (flags & 1) != 0;
    const uint64_t minPart = 1 + (flags >> 1);
    const std::string bytes = in.Rest();
    std::vector<std::string> warnings;
    movra::BaselineReader reader([&](const std::string& text) {
        FUZZ_CHECK(!text.empty());
        warnings.push_back(text);
    });
    std::string error;
    if (!reader.OpenBytes(bytes, zero, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    reader.SetRoots({"/srv/root", "/"});
    movra::Baseline baseline;
    const bool ok = movra::ReadBaseline(reader, baseline, error);
    ReadInParts(bytes, zero, minPart, baseline, ok, error, warnings);
    if (!ok) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(!baseline.entries.empty());
    FUZZ_CHECK(baseline.sha256.size() == 64);
    const size_t digestLen = baseline.info.hashId == HASH_ID_SHA512 ? 128 : 64;
    for (size_t i = 0; i < baseline.entries.size(); ++i) {
        const movra::BaselineEntry& e = baseline.entries[i];
        FUZZ_CHECK(BelowRoot(e.path));
        FUZZ_CHECK(!e.path.empty());
        const std::string hex = e.digest.Hex();
        FUZZ_CHECK(hex.empty() || hex.size() == digestLen);
        FUZZ_CHECK(e.digest.EqualsHex(hex));
        FUZZ_CHECK(baseline.index.Find(e.path) == i);
    }
    return 0;
}
