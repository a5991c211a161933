#include "Library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <stdexcept>

#include "Messages.h"
#include "NFL.h"

// The library directory relative to the directory holding the movra executable.
#ifndef MOVRA_REL_LIBDIR
#define MOVRA_REL_LIBDIR "../lib"
#endif

namespace movra {

namespace {

const char kLibraryName[] = "libmovra.so";
const char kSystemLibrary[] = "/opt/dorvantis/lib/libmovra.so";

std::string Resolved(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// Keeps the loader's lines for the message that explains a failure, and shows them with --verbose.
struct LoadLog {
    Messages* messages;
    std::vector<std::string> lines;

    static void OnLog(NLogLevel level, const wchar_t* module, const wchar_t* text, void* user) {
        auto* self = static_cast<LoadLog*>(user);
        Messages::OnLog(level, module, text, self->messages);
        try {
            self->lines.push_back(w2utf8(text));
        } catch (...) {
        }
    }
};

}  // namespace

std::string ExecutablePath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    // The kernel's copy of the name given to execve, resolved against the working directory,
    // which movra has not changed yet; a name that no longer resolves gives nothing, and the
    // system install is tried alone.
    const char* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (execfn == nullptr || *execfn == '\0') return std::string();
    return realpath(execfn, buf) != nullptr ? std::string(buf) : std::string();
}

std::vector<std::string> LibraryCandidates(const std::string& option, const char* env, const std::string& exePath) {
    // A bare name is a file in the working directory, as for any other command-line path
    // (the loader sees to that).
    std::string named = option;
    if (named.empty() && env != nullptr) named = env;
    if (!named.empty()) return {named};
    std::vector<std::string> out;
    const size_t slash = exePath.rfind('/');
    if (slash != std::string::npos) out.push_back(exePath.substr(0, slash + 1) + MOVRA_REL_LIBDIR "/" + kLibraryName);
    if (out.empty() || Resolved(out[0]) != kSystemLibrary) out.push_back(kSystemLibrary);
    return out;
}

Library::Library() = default;
Library::~Library() = default;

bool Library::Load(const std::vector<std::string>& candidates, Messages& messages) {
    LoadLog log{&messages, {}};
    NUnvLog unvLog(LoadLog::OnLog, NUnvLog::FlagsNoInsertPidTid, &log);
    for (const std::string& candidate : candidates) {
        loader_ = std::make_unique<NMovraTools>(candidate.c_str(), &unvLog);
        if (loader_->hLib == nullptr) continue;
        path_ = Resolved(candidate);
        if (loader_->FnTable == nullptr) {
            // The loader said why (a refused table), or there is no table entry at all.
            std::string text = Quoted(path_) + " is not a usable libmovra.so: no function table";
            if (!messages.verbose())
                for (const std::string& line : log.lines)
                    if (line != "Movra loaded") text += "\n  " + line;
            messages.Error(text);
            return false;
        }
        table_ = loader_->FnTable;
        stream_ = reinterpret_cast<NMovraStreamListFn>(dlsym(loader_->hLib, NMOVRA_STREAM_ENTRY_NAME));
        digestFd_ = reinterpret_cast<NMovraDigestFdFn>(dlsym(loader_->hLib, NMOVRA_DIGEST_FD_ENTRY_NAME));
        return true;
    }
    std::string text = candidates.size() == 1 ? "cannot load the library:" : "libmovra.so not found; tried:";
    if (!messages.verbose())
        for (const std::string& line : log.lines) text += "\n  " + line;
    messages.Error(text);
    return false;
}

bool Library::Version(NQelVersion& version) const {
    const auto fn = reinterpret_cast<NGetVersionFn>(dlsym(loader_->hLib, "GetVersion"));
    if (fn == nullptr) return false;
    fn(&version);
    return true;
}

}  // namespace movra
