// movra check's baseline reader on hostile bytes: never crashes, and every entry it accepts is
// a path below DIR (relative, no "." or ".." or empty component) with a digest of the algorithm.
#include <string>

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
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const bool zero = (in.Byte() & 1) != 0;
    movra::BaselineReader reader([](const std::string& text) { FUZZ_CHECK(!text.empty()); });
    std::string error;
    if (!reader.OpenBytes(in.Rest(), zero, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    reader.SetRoots({"/srv/root", "/"});
    movra::Baseline baseline;
    if (!movra::ReadBaseline(reader, baseline, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(!baseline.entries.empty());
    FUZZ_CHECK(baseline.sha256.size() == 64);
    const size_t digestLen = baseline.info.hashId == HASH_ID_SHA512 ? 128 : 64;
    for (size_t i = 0; i < baseline.entries.size(); ++i) {
        const movra::BaselineEntry& e = baseline.entries[i];
        FUZZ_CHECK(baseline.info.json || BelowRoot(e.path));
        FUZZ_CHECK(!e.path.empty());
        FUZZ_CHECK(e.digest.empty() || e.digest.size() == digestLen);
        FUZZ_CHECK(e.digest.find_first_not_of("0123456789abcdef") == std::string::npos);
        FUZZ_CHECK(baseline.index.Find(e.path) == i);
    }
    return 0;
}
