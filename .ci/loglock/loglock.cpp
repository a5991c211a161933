// One log lock per process, checked in a host built exactly as the example host is (the
// package's flags, no exported symbols): thread H logs through a host-side log object and,
// inside its callback, waits for the library's line from thread L. With one shared lock L's
// callback runs only after H's; with two it runs inside it.
//   loglock DIR    (DIR holds at least one executable file)
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "InterfaceMovra.h"
#include "NFL.h"

namespace {

struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<bool> hostInside{false};
    std::atomic<bool> libraryEntered{false};
};

void Callback(NLogLevel, const wchar_t* module, const wchar_t*, void* user) {
    auto* o = static_cast<Overlap*>(user);
    const int now = ++o->inside;
    int prev = o->maxInside.load();
    while (now > prev && !o->maxInside.compare_exchange_weak(prev, now)) {
    }
    if (std::wstring(module) == L"host") {
        o->hostInside = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!o->libraryEntered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    } else if (std::wstring(module) == L"Hgfeh2.sct") {
        o->libraryEntered = true;
    }
    --o->inside;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    if (dlsym(RTLD_DEFAULT, "mtxBuff") != nullptr) {
        std::fprintf(stderr, "this host exports mtxBuff: not built as hosts are\n");
        return 2;
    }
    Overlap o;
    NUnvLog hostLog(Callback, NUnvLog::FlagsNoInsertPidTid, &o);
    NUnvLog libraryLog(Callback, NUnvLog::FlagsNoInsertPidTid, &o);
    NMovraTools tools(MOVRA_LIBMOVRA, nullptr);
    if (tools.FnTable == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", MOVRA_LIBMOVRA);
        return 2;
    }
    const std::wstring root = utf82w(argv[1]);
    int rc = -1;
    std::thread h([&] { hostLog.add(NLogLevel::v0, L"host", L"host line"); });
    while (!o.hostInside) std::this_thread::yield();
    std::thread l([&] {
        NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
        rc = tools.FnTable->GetDirFilesEncodeHash02(&buf, root.c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, &libraryLog);
    });
    h.join();
    l.join();
    std::printf("rc=%d library line=%s most callbacks at once=%d\n", rc, o.libraryEntered ? "yes" : "no",
                o.maxInside.load());
    return rc == 0 && o.libraryEntered && o.maxInside == 1 ? 0 : 1;
}
