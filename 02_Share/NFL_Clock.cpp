// Millisecond and microsecond clocks.
#include <sys/time.h>
#include <time.h>

#include <chrono>

#include "NFL.h"

GetTickCount64Ptr NGetTickCount64 = &NGetTickCount64_Temp;

ULONGLONG NGetTickCount64_XpAndOther() {
    using namespace std::chrono;
    return static_cast<ULONGLONG>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

ULONGLONG NGetTickCount64_Temp() {
    // Racing first calls all store the same address, so the last store wins harmlessly.
    __atomic_store_n(&NGetTickCount64, &NGetTickCount64_XpAndOther, __ATOMIC_RELEASE);
    return __atomic_load_n(&NGetTickCount64, __ATOMIC_ACQUIRE)();
}

uint64_t GetMSec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int64_t timestamp() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}
