// The host-side loader of libmovra.so.
#include "InterfaceMovra.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace {

const char NAME_DLL[12] = "libmovra.so";

struct Location {
    const char* dir;
    const wchar_t* attemptTag;  // null: no attempt message
    const wchar_t* failTag;
};

const Location kLocations[] = {
    {"/opt/dorvantis/lib/", nullptr, L"EH+flmvra"},
    {"./lib/", L"H+flmvra2", L"EH+flmvra2"},
    {"./", L"H+flmvra3", L"EH+flmvra3"},
};

constexpr int kTableVersion = 1;
constexpr int kTableSlots = 4;

void ReportFailure(NUnvLog* log, const wchar_t* failTag, const char* path, const char* error) {
    if (log != nullptr)
        log->add(NLogLevel::wrng, failTag, L"Unable to load the library %hs, error=%hs", path,
                 error != nullptr ? error : "");
}

// Opens path, or reports why not under failTag. Something that exists but is not a regular
// file is not handed to dlopen, which would block on a FIFO for good; a missing file is, so
// that the message carries dlopen's own reason.
HMODULE Open(const std::string& path, const wchar_t* failTag, NUnvLog* log) {
    const char* error = nullptr;
    HMODULE h = nullptr;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = "not a regular file";
    } else {
        h = dlopen(path.c_str(), RTLD_LAZY);
        if (h == nullptr) error = dlerror();
    }
    if (h == nullptr) ReportFailure(log, failTag, path.c_str(), error);
    return h;
}

// The work after a successful open: one log lock for host and library, then the table,
// which is handed out only when it is what this host was built for.
NMovraIntf* TakeTable(HMODULE hLib, NUnvLog* log) {
    if (const auto share = reinterpret_cast<NShareLogLockFn>(dlsym(hLib, NMOVRA_LOGLOCK_HOOK_NAME))) share(&mtxBuff);
    if (log != nullptr) log->add(NLogLevel::wrng, L"EH+flmvra2", L"Movra loaded");

    const auto entry = reinterpret_cast<NGetTableFn>(dlsym(hLib, NMOVRA_ENTRY_NAME));
    if (entry == nullptr) return nullptr;
    void* p1 = nullptr;
    void* p2 = nullptr;
    void* p3 = nullptr;
    entry(&p1, &p2, &p3);
    auto* table = reinterpret_cast<NMovraIntf*>(reinterpret_cast<uintptr_t>(p1) ^ reinterpret_cast<uintptr_t>(p2) ^
                                                reinterpret_cast<uintptr_t>(p3));
    // A null address is reported as an empty table.
    const int ver = table != nullptr ? table->ver : 0;
    const int count = table != nullptr ? table->count : 0;
    if (ver == kTableVersion && count >= kTableSlots) return table;
    if (log != nullptr)
        log->add(NLogLevel::wrng, L"EH+flmvra", L"Unexpected function table ver=%d count=%d", ver, count);
    return nullptr;
}

}  // namespace

NMovraTools::NMovraTools(NUnvLog* log) : FnTable(nullptr), hLib(nullptr) {
    for (const Location& loc : kLocations) {
        const std::string path = std::string(loc.dir) + NAME_DLL;
        if (log != nullptr && loc.attemptTag != nullptr)
            log->add(NLogLevel::v0, loc.attemptTag, L"Try load local %hs", path.c_str());
        hLib = Open(path, loc.failTag, log);
        if (hLib != nullptr) break;
    }
    if (hLib != nullptr) FnTable = TakeTable(hLib, log);
}

NMovraTools::NMovraTools(const char* path, NUnvLog* log) : FnTable(nullptr), hLib(nullptr) {
    const wchar_t* failTag = kLocations[0].failTag;
    const std::string named = path != nullptr ? path : "";
    if (named.empty()) {
        ReportFailure(log, failTag, "", "empty path");  // dlopen("") would hand back the host itself
        return;
    }
    // Without a slash dlopen would search the system's library path instead.
    const bool bare = named.find('/') == std::string::npos;
    hLib = Open(bare ? "./" + named : named, failTag, log);
    if (hLib != nullptr) FnTable = TakeTable(hLib, log);
}

NMovraTools::~NMovraTools() {
    if (hLib != nullptr) {
        dlclose(hLib);
        hLib = nullptr;
    }
}
