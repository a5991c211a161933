// The listing decoder for hosts in C: NDecodeListing's records handed to a sink.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "MovraListing.h"
#include "MovraListingDecoder.h"
#include "NAnyPlatforms.h"

// Decodes the whole input before the first sink call, then hands the records over in order. A
// decoding fault is reported only after the records decoded so far have gone out, so EBADMSG can
// follow sink calls that succeeded.
extern "C" NEXPORT int NMovraDecodeListing(const char* bytes, size_t len, NMovraListingSink sink, void* user,
                                           char* error, size_t cbError) {
    if (sink == nullptr || (bytes == nullptr && len != 0)) return EINVAL;
    if (error != nullptr && cbError != 0) error[0] = '\0';
    try {
        std::vector<NMovraRecord> records;
        std::string fault;
        const bool whole = len == 0 || NDecodeListing(bytes, len, records, fault);
        for (const NMovraRecord& r : records) {
            NMovraListingRecord c{};
            // The pointers borrow from records, which is freed on return: a sink copies what it
            // keeps.
            c.cbSize = sizeof c;
            c.dir = r.dir.c_str();
            c.dirLen = r.dir.size();
            c.name = r.name.c_str();
            c.nameLen = r.name.size();
            c.label = r.label.c_str();
            c.digest = r.digest.c_str();
            c.digestLen = r.digest.size();
            const int answer = sink(&c, user);
            // The first nonzero answer ends the loop and hides any fault: 5 returns 5, -1 returns
            // ECANCELED.
            if (answer != 0) return answer > 0 ? answer : ECANCELED;
        }
        if (whole) return 0;
        if (error != nullptr && cbError != 0) {
            // Cut to leave room for the terminator: cbError 8 takes at most 7 bytes. The check for
            // 0 above keeps the subtraction from wrapping.
            const size_t n = fault.size() < cbError - 1 ? fault.size() : cbError - 1;
            std::memcpy(error, fault.data(), n);
            error[n] = '\0';
        }
        return EBADMSG;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;  // a sink in C++ threw
    }
}
