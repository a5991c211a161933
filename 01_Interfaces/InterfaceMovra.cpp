// The host-side loader of libmovra.so.
#include "InterfaceMovra.h"

#include <dlfcn.h>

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

}  // namespace

NMovraTools::NMovraTools(NUnvLog* log) : FnTable(nullptr), hLib(nullptr) {
    for (const Location& loc : kLocations) {
        const std::string path = std::string(loc.dir) + NAME_DLL;
        if (log != nullptr && loc.attemptTag != nullptr)
            log->add(NLogLevel::v0, loc.attemptTag, L"Try load local %hs", path.c_str());
        hLib = dlopen(path.c_str(), RTLD_LAZY);
        if (hLib != nullptr) break;
        if (log != nullptr) {
            const char* err = dlerror();
            log->add(NLogLevel::wrng, loc.failTag, L"Unable to load the library %hs, error=%hs", path.c_str(),
                     err != nullptr ? err : "");
        }
    }
    if (hLib == nullptr) return;
    if (log != nullptr) log->add(NLogLevel::wrng, L"EH+flmvra2", L"Movra loaded");

    const auto entry = reinterpret_cast<NGetTableFn>(dlsym(hLib, NMOVRA_ENTRY_NAME));
    if (entry == nullptr) return;
    void* p1 = nullptr;
    void* p2 = nullptr;
    void* p3 = nullptr;
    entry(&p1, &p2, &p3);
    FnTable = reinterpret_cast<NMovraIntf*>(reinterpret_cast<uintptr_t>(p1) ^ reinterpret_cast<uintptr_t>(p2) ^
                                            reinterpret_cast<uintptr_t>(p3));
}

NMovraTools::~NMovraTools() {
    if (hLib != nullptr) {
        dlclose(hLib);
        hLib = nullptr;
    }
}
