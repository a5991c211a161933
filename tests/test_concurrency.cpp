// Many host threads using the library at once: all four table operations, one shared log
// object, nlog and the narrow-module entry, over one shared tree. Results must match a
// single-threaded run. Run under ThreadSanitizer in CI.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InterfaceMovra.h"
#include "TestSupport.h"

using namespace movratest;

// Builds a tree of small files, runs the same work once on the main thread and then on sixteen
// threads, and compares the outcomes. Work makes two listings and a digest per file, and its
// variant number picks which calls get the log. Each thread fetches the operation table again
// through the narrow entry but shares one log object, whose callback counts lines by module in a
// Counter. The counts are read after the joins, so the main thread needs no lock for them.
extern "C" void NJR5s54fgU0sGF77F1(void** p1, void** p2, void** p3);

namespace {

// The entry fills three pointer-sized values whose XOR is the table's address, so one alone is not
// enough. With 5, 6 and 0x1003, 5 ^ 6 is 3 and 3 ^ 0x1003 gives 0x1000.
const NMovraIntf& Table() {
    void* p[3];
    NJR5s54fgU0sGF77F1(&p[0], &p[1], &p[2]);
    return *reinterpret_cast<const NMovraIntf*>(reinterpret_cast<uintptr_t>(p[0]) ^ reinterpret_cast<uintptr_t>(p[1]) ^
                                                reinterpret_cast<uintptr_t>(p[2]));
}

// The callback may run on several threads at once (narrow entry, nlog), so it locks itself.
struct Counter {
    std::mutex m;
    std::map<std::wstring, int> byModule;
    std::atomic<int> total{0};
    static void Callback(NLogLevel, const wchar_t* module, const wchar_t* text, void* user) {
        auto* c = static_cast<Counter*>(user);
        ASSERT_NE(text, nullptr);
        std::lock_guard<std::mutex> lock(c->m);
        ++c->byModule[module];
        ++c->total;
    }
};

struct Results {
    std::string listing256, listing512;
    int rc256 = -1, rc512 = -1;
    std::map<std::string, std::string> digests;
    // Return codes and error texts count too, so two runs that fail in the same way compare equal.
    // The test therefore checks the reference's rc256 separately.
    bool operator==(const Results& o) const {
        return listing256 == o.listing256 && listing512 == o.listing512 && rc256 == o.rc256 && rc512 == o.rc512 &&
               digests == o.digests;
    }
};

std::string Listing(const NMovraIntf& t, const std::string& root, int hashId, NUnvLog* log, int& rc) {
    NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
    rc = log ? t.GetDirFilesEncodeHash02(&buf, W(root).c_str(), hashId, HASH_TOOL_ID_CAPI, log)
             : t.GetDirFilesEncodeHash(&buf, W(root).c_str(), hashId, HASH_TOOL_ID_CAPI);
    return std::string(buf.arr.begin(), buf.arr.end());
}

Results Work(const NMovraIntf& t, const std::string& root, const std::vector<std::string>& files, NUnvLog* log,
             int variant) {
    Results r;
    // Odd variants log the SHA-256 listing and even ones the SHA-512 listing, so a thread with a
    // log makes exactly one logged listing.
    r.listing256 = Listing(t, root, HASH_ID_SHA256, variant % 2 ? log : nullptr, r.rc256);
    r.listing512 = Listing(t, root, HASH_ID_SHA512, variant % 2 ? nullptr : log, r.rc512);
    for (const std::string& f : files) {
        char buf[256];
        DWORD cb = 255;
        const BOOL ok = variant % 3 ? t.GetFileHash02(buf, cb, W(f).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, log)
                                    : t.GetFileHash(buf, cb, W(f).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI);
        r.digests[f] = ok == 0 ? std::string(buf, cb) : "error " + std::to_string(errno);
    }
    if (log) {
        log->add(NLogLevel::wrng, "narrow", ".entry", L"thread %d", variant);
        // Calls the callback directly instead of through the log object, so it must pass the same
        // user pointer, which Callback casts to Counter.
        nlog(Counter::Callback, log->UserData, NLogLevel::inf, const_cast<pwchar_t>(L"nlog"), L"thread %d", variant);
        char bad[8];
        DWORD cb = 8;
        t.GetFileHash02(bad, cb, W(files[0]).c_str(), HASH_ID_G122, HASH_TOOL_ID_CAPI, log);  // narrow-entry warning
    }
    return r;
}

TEST(Concurrency, SixteenThreadsAgreeWithOneThread) {
    TempDir dir;
    std::vector<std::string> files;
    for (int d = 0; d < 4; ++d)
        for (int i = 0; i < 25; ++i)
            files.push_back(dir.File("tree/d" + std::to_string(d) + "/f" + std::to_string(i),
                                     std::string(static_cast<size_t>(i * 997 + d), static_cast<char>('a' + d)), 0755));
    // Has no execute bit, unlike the 100 files above. The expected 100 progress lines per logged
    // listing leave it out.
    dir.File("tree/readme", "text", 0644);
    const std::string root = dir / "tree";
    const NMovraIntf& t = Table();

    const Results reference = Work(t, root, files, nullptr, 0);
    EXPECT_EQ(reference.rc256, 0);
    EXPECT_EQ(reference.listing256.size() % 4, 0u);

    Counter counter;
    NUnvLog shared(Counter::Callback, 0, &counter);
    constexpr int kThreads = 16;
    std::vector<Results> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // A start gate: no thread begins its work until the count reaches 16, which makes the
            // calls overlap.
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            // got already has its full size, so each thread writes its own element and the vector
            // never reallocates.
            got[i] = Work(Table(), root, files, &shared, i);
        });
    for (auto& th : threads) th.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(got[i] == reference) << "thread " << i;

    // Each thread: one listing with the log (100 progress lines), 100 or 0 file digests through
    // the logging form (no lines on success), 1 narrow line, 1 nlog line, 1 unknown-id warning.
    EXPECT_EQ(counter.byModule[L"Hgfeh2.sct"], kThreads * 100);
    EXPECT_EQ(counter.byModule[L"narrow.entry"], kThreads);
    EXPECT_EQ(counter.byModule[L"nlog"], kThreads);
    EXPECT_EQ(counter.byModule[L"GetFileHash02.sct"], kThreads);
}

}  // namespace
