/*
 * Opens a library at an explicit path and takes its function table from the entry symbol, all
 * within the constructor. A failure ends the constructor early without throwing, so a caller
 * learns the outcome from hLib and FnTable. The destructor closes the library, after which FnTable
 * must not be used.
 */
#include "PathLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace movra {

PathLoader::PathLoader(const char* path, NUnvLog* log) {
    struct stat st {};
    // dlopen of a name without a slash searches the system's paths: only real files are tried.
    const char* reason = nullptr;
    if (std::strchr(path, '/') == nullptr)
        reason = "not a path";
    else if (stat(path, &st) != 0)
        reason = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    if (reason == nullptr) {
        hLib = dlopen(path, RTLD_LAZY);
        if (hLib == nullptr) reason = dlerror();
    }
    if (hLib == nullptr) {
        if (log != nullptr)
            log->add(NLogLevel::wrng, L"EH+flmvra", L"Unable to load the library %hs, error=%hs", path,
                     reason != nullptr ? reason : "");
        return;
    }
    if (log != nullptr) log->add(NLogLevel::wrng, L"EH+flmvra2", L"Movra loaded");

    const auto entry = reinterpret_cast<NGetTableFn>(dlsym(hLib, NMOVRA_ENTRY_NAME));
    if (entry == nullptr) return;
    void* p1 = nullptr;
    void* p2 = nullptr;
    void* p3 = nullptr;
    entry(&p1, &p2, &p3);
    // The table's address is the XOR of the three values; if the entry leaves all of them null,
    // the result is null and is refused below.
    auto* table = reinterpret_cast<NMovraIntf*>(reinterpret_cast<uintptr_t>(p1) ^ reinterpret_cast<uintptr_t>(p2) ^
                                                reinterpret_cast<uintptr_t>(p3));
    if (table != nullptr && table->ver == 1 && table->count >= 4) FnTable = table;
}

PathLoader::~PathLoader() {
    if (hLib != nullptr) dlclose(hLib);
}

}  // namespace movra
