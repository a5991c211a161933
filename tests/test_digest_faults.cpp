// Failed digest steps: this binary interposes libcrypto's SHA calls so that any one step can
// fail, with or without a code on the thread's error queue.
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Interpose.h"
#include "TestSupport.h"
#include "ToolsCapi.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace movratest;

namespace {

// Which call fails next: "SHA256_Update" and so on; empty for none.
std::string g_failing;
// Chooses between the two ways a step can fail: with an OpenSSL error queued, or with a bare 0 and
// an empty queue.
bool g_pushError = true;
// The packed code of the last injected error, which the test expects the library to return.
unsigned long g_pushed = 0;

// Returns 1 when the named call may go on to the real function and 0 when it must fail, following
// OpenSSL's own 1 and 0 results.
int Fail(const char* name) {
    if (g_failing != name) return 1;
    if (g_pushError) {
        ERR_put_error(ERR_LIB_EVP, 0, ERR_R_MALLOC_FAILURE, __FILE__, __LINE__);
        // Peeking leaves the error on the queue, where the code under test still has to find it.
        g_pushed = ERR_peek_last_error();
    }
    return 0;
}

}  // namespace

extern "C" {
// Has the same C name and signature as the libcrypto function, so the library's call binds here.
// The real function is looked up on the first call and kept in the static. A forced failure skips
// it, so neither the context nor the output changes. The five wrappers below work the same way.
int SHA256_Init(SHA256_CTX* c) {
    static auto real = NextSymbol<int (*)(SHA256_CTX*)>("SHA256_Init");
    return Fail("SHA256_Init") ? real(c) : 0;
}
int SHA256_Update(SHA256_CTX* c, const void* d, size_t n) {
    static auto real = NextSymbol<int (*)(SHA256_CTX*, const void*, size_t)>("SHA256_Update");
    return Fail("SHA256_Update") ? real(c, d, n) : 0;
}
int SHA256_Final(unsigned char* md, SHA256_CTX* c) {
    static auto real = NextSymbol<int (*)(unsigned char*, SHA256_CTX*)>("SHA256_Final");
    return Fail("SHA256_Final") ? real(md, c) : 0;
}
int SHA512_Init(SHA512_CTX* c) {
    static auto real = NextSymbol<int (*)(SHA512_CTX*)>("SHA512_Init");
    return Fail("SHA512_Init") ? real(c) : 0;
}
int SHA512_Update(SHA512_CTX* c, const void* d, size_t n) {
    static auto real = NextSymbol<int (*)(SHA512_CTX*, const void*, size_t)>("SHA512_Update");
    return Fail("SHA512_Update") ? real(c, d, n) : 0;
}
int SHA512_Final(unsigned char* md, SHA512_CTX* c) {
    static auto real = NextSymbol<int (*)(unsigned char*, SHA512_CTX*)>("SHA512_Final");
    return Fail("SHA512_Final") ? real(md, c) : 0;
}
}

namespace {

// file selects the file or the memory call, and step must match the exact name that the wrapper
// passes to Fail.
struct StepCase {
    bool file;
    ALG_ID alg;
    const char* step;
    const char* message;  // with %x standing for the code
};

class FailedStep : public ::testing::TestWithParam<StepCase> {};

// fmt: one of the library's fixed step messages, with one %x.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string WithCode(const char* fmt, unsigned code) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, code);
    return buf;
}
#pragma GCC diagnostic pop

// Runs each step twice, with and without a queued error. The call must return that error's code or
// NTE_FAIL, leave count and buffer alone, and log one line with the same code.
TEST_P(FailedStep, ReturnsAndLogsTheQueuedCode) {
    const StepCase& c = GetParam();
    TempDir dir;
    const std::string f = dir.File("f", "content");
    for (bool push : {true, false}) {
        const ChildOutcome run = WithSyslog([&] {
            // Set inside the callable so that the switches are in place in the process that makes
            // the call.
            g_failing = c.step;
            g_pushError = push;
            BYTE out[128];
            std::memset(out, '#', sizeof out);
            DWORD r;
            std::string count;
            if (c.file) {
                DWORD cb = 128;
                r = NCapiGenFileHash(24, c.alg, W(f).c_str(), out, &cb);
                count = std::to_string(cb);
            } else {
                size_t cb = 64;
                r = NCapiGenHash(24, c.alg, reinterpret_cast<const BYTE*>("abc"), 3, out, &cb);
                count = std::to_string(cb);
            }
            // OpenSSL codes are unsigned long, so the queued one is narrowed to DWORD before it is
            // compared with the return value.
            const DWORD expected = push ? static_cast<DWORD>(g_pushed) : NTE_FAIL;
            return std::string(r == expected ? "code ok" : "code " + std::to_string(r)) + " " + count + " " +
                   std::to_string(expected) + (out[0] == '#' ? " untouched" : " written");
        });
        if (run.skipped) GTEST_SKIP() << run.skipReason;
        const std::string capacity = c.file ? "128" : "64";
        // "code ok " is 8 characters long. For "code ok 64 123 untouched" the first 8 + 2 are
        // compared here, and the number is read below from index 9 + 2 = 11, where stoul stops at
        // the next space.
        ASSERT_EQ(run.result.substr(0, 8 + capacity.size()), "code ok " + capacity) << run.result;
        EXPECT_NE(run.result.find("untouched"), std::string::npos) << run.result;
        const unsigned code = static_cast<unsigned>(std::stoul(run.result.substr(9 + capacity.size())));
        EXPECT_NE(code, 0u) << "a failed step never reads as success";
        ASSERT_EQ(run.syslog.size(), 1u);
        EXPECT_EQ(ParseSyslog(run.syslog[0]).message, WithCode(c.message, code));
        EXPECT_EQ(ParseSyslog(run.syslog[0]).pri, 14);
    }
}

// Init, Update and Final for both algorithms, through both calls. The file call's SHA-512 messages
// use the "OSErr=x" form while the others use "Err: 0x".
INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStep,
    ::testing::Values(StepCase{false, CALG_SHA_256, "SHA256_Init", "(Err: 0x%x) Failed SHA256_Init"},
                      StepCase{false, CALG_SHA_256, "SHA256_Update", "(Err: 0x%x) Failed SHA256_Update"},
                      StepCase{false, CALG_SHA_256, "SHA256_Final", "(Err: 0x%x) Failed SHA256_Final"},
                      StepCase{false, CALG_SHA_512, "SHA512_Init", "(Err: 0x%x) Failed SHA512_Init"},
                      StepCase{false, CALG_SHA_512, "SHA512_Update", "(Err: 0x%x) Failed SHA512_Update"},
                      StepCase{false, CALG_SHA_512, "SHA512_Final", "(Err: 0x%x) Failed SHA512_Final"},
                      StepCase{true, CALG_SHA_256, "SHA256_Init", "(Err: 0x%x) Failed SHA256_Init"},
                      StepCase{true, CALG_SHA_256, "SHA256_Update", "(Err: 0x%x) Failed SHA256_Update"},
                      StepCase{true, CALG_SHA_256, "SHA256_Final", "(Err: 0x%x) Failed SHA256_Final"},
                      StepCase{true, CALG_SHA_512, "SHA512_Init", "(OSErr=x%x) Failed SHA512_Init"},
                      StepCase{true, CALG_SHA_512, "SHA512_Update", "(OSErr=x%x) Failed SHA512_Update"},
                      StepCase{true, CALG_SHA_512, "SHA512_Final", "(OSErr=x%x) Failed SHA512_Final"}));

// Shows that the wrappers are really reached: the same call fails while a step is named and
// succeeds once the name is cleared. Clearing it also keeps later digest calls in this process
// working.
TEST(FailedStep, InterpositionIsInEffect) {
    g_failing = "SHA256_Init";
    g_pushError = false;
    BYTE out[32];
    size_t cb = 32;
    EXPECT_EQ(NCapiGenHash(24, CALG_SHA_256, reinterpret_cast<const BYTE*>("a"), 1, out, &cb), NTE_FAIL);
    g_failing.clear();
    EXPECT_EQ(NCapiGenHash(24, CALG_SHA_256, reinterpret_cast<const BYTE*>("a"), 1, out, &cb), 0u);
}

}  // namespace
