// Every helper that takes a signed count: a count of 0 or less writes nothing, reads nothing
// beyond what it must, and has no undefined behaviour. The buffer sits between two inaccessible
// pages and each call runs in its own child, so that a stray access ends only that case.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NFL.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

constexpr unsigned char kFill = 0x5A;

// One readable, writable page between two PROT_NONE pages.
class GuardedPage {
public:
    GuardedPage() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
        void* m = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        base_ = static_cast<unsigned char*>(m);
        if (mprotect(data(), page_, PROT_READ | PROT_WRITE) != 0) return;
        std::memset(data(), kFill, page_);
        ok_ = true;
    }
    ~GuardedPage() {
        if (base_ != nullptr) munmap(base_, 3 * page_);
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    bool ok() const { return ok_; }
    unsigned char* data() const { return base_ + page_; }
    size_t size() const { return page_; }
    bool untouched() const {
        for (size_t i = 0; i < page_; ++i)
            if (data()[i] != kFill) return false;
        return true;
    }

private:
    size_t page_;
    unsigned char* base_ = nullptr;
    bool ok_ = false;
};

struct Helper {
    const char* name;
    // Calls the helper on a buffer at buf with the given count; returns its result as text.
    std::function<std::string(unsigned char* buf, int count)> call;
};

std::string Str(long long v) { return std::to_string(v); }

const char kHex[] = "0aFf";
const char kSrc[] = "defgh";
const wchar_t kWSrc[] = L"defgh";

const Helper kHelpers[] = {
    {"n2To4",
     [](unsigned char* b, int n) {
         n2To4(b, n);
         return std::string("-");
     }},
    {"n4To2",
     [](unsigned char* b, int n) {
         n4To2(b, n);
         return std::string("-");
     }},
    {"HexToMemA", [](unsigned char* b, int n) { return Str(HexToMemA(reinterpret_cast<char*>(b), kHex, n)); }},
    {"strlcat", [](unsigned char* b, int n) { return Str(strlcat(reinterpret_cast<char*>(b), kSrc, n)); }},
    // wstrlcpy's capacity is unsigned: 0 is its only count that must write nothing.
    {"wstrlcpy",
     [](unsigned char* b, int n) {
         return n == 0 ? Str(static_cast<long long>(wstrlcpy(reinterpret_cast<wchar_t*>(b), kWSrc, 0))) : "-";
     }},
};

// What each helper returns for a count of 0 or less.
std::string ExpectedResult(const std::string& helper, int count) {
    if (helper == "HexToMemA") return Str(count);  // cb less the bytes written, none
    if (helper == "strlcat") return "5";           // the length of src; dst is not looked at
    if (helper == "wstrlcpy") return count == 0 ? "5" : "-";
    return "-";
}

// The buffer at the start of the page (anything before it is a guard page) and at its very
// end (anything from it on is one).
enum class Placement { Start, End };

TEST(CountBounds, ZeroOrNegativeCountsTouchNothingOutsideOrInside) {
    const int counts[] = {0, -1, -2, -3, -4, -65536, INT_MIN / 2, INT_MIN + 1, INT_MIN};
    for (const Helper& h : kHelpers) {
        for (int count : counts) {
            for (Placement where : {Placement::Start, Placement::End}) {
                const ChildOutcome run = InChild([&] {
                    GuardedPage page;
                    if (!page.ok()) return std::string("no guarded page");
                    unsigned char* buf = where == Placement::Start ? page.data() : page.data() + page.size();
                    const std::string r = h.call(buf, count);
                    return r + (page.untouched() ? " untouched" : " written");
                });
                EXPECT_EQ(run.result, ExpectedResult(h.name, count) + " untouched")
                    << h.name << " count " << count << (where == Placement::Start ? " at page start" : " at page end");
            }
        }
    }
}

// The positive side still works between the guards: a buffer that ends at the page's end.
TEST(CountBounds, PositiveCountsFillExactlyTheirBuffer) {
    const ChildOutcome run = InChild([] {
        GuardedPage page;
        if (!page.ok()) return std::string("no guarded page");
        unsigned char* end = page.data() + page.size();
        const uint16_t in[3] = {1, 2, 0xFFFF};
        std::memcpy(end - 12, in, sizeof in);
        n2To4(end - 12, 3);
        uint32_t wide[3];
        std::memcpy(wide, end - 12, sizeof wide);
        n4To2(end - 12, 3);
        uint16_t narrow[3];
        std::memcpy(narrow, end - 12, sizeof narrow);
        const int left = HexToMemA(reinterpret_cast<char*>(end - 2), kHex, 2);
        return Str(wide[0]) + " " + Str(wide[1]) + " " + Str(wide[2]) + " " + Str(narrow[2]) + " " + Str(left) + " " +
               Str(end[-2]) + " " + Str(end[-1]);
    });
    EXPECT_EQ(run.result, "1 2 65535 65535 0 10 255");
}

}  // namespace
