/*
 * Runs the library's streaming entry over one root and bridges its C callbacks to the caller's C++
 * handlers. Walk builds the options and a WalkState on its stack, and the entry hands that state
 * back to each sink as user. An exception in a sink is parked in the state, turns the later sinks
 * into no-ops and is rethrown once the entry has returned. The other functions prepare a root
 * before the walk, or turn what it yields into FileRecords and root-relative paths.
 */
#include "Walk.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "Escape.h"
#include "Library.h"
#include "Messages.h"
#include "PlainPath.h"
#include "Progress.h"

namespace movra {

namespace {

struct WalkState {
    const RecordHandler* handler;
    const WarningHandler* onWarning;
    const Messages* messages;
    Progress* progress;
    const std::string* root;
    WalkResult* result;
    // The first exception a sink caught; once set, no handler is called again.
    std::exception_ptr failure;
};

// The sinks run inside the library: no exception may leave them.
int OnRecord(const NMovraStreamRecord* record, void* user) {
    auto* s = static_cast<WalkState*>(user);
    // -1: stop, whatever the header makes of a positive errno.
    if (s->failure) return -1;
    try {
        return (*s->handler)(*record) ? 0 : -1;
    } catch (...) {
        s->failure = std::current_exception();
        return -1;
    }
}

// With no return value, this sink cannot stop the walk: a failure stored here takes effect when
// the next OnRecord returns -1, or after the entry ends if no record follows.
void OnWarning(const char* path, size_t pathLen, int err, const char* text, void* user) {
    auto* s = static_cast<WalkState*>(user);
    if (s->failure) return;
    try {
        const std::string full(path, pathLen);
        const std::string reason = text != nullptr && *text ? text : ErrorText(err);
        s->messages->Warning(EscapeC(full) + ": " + reason);
        s->result->warned.push_back(RelativeToRoot(*s->root, full));
        // onWarning may be an empty std::function (Walk's default), and calling that would throw.
        // The path is stored in warned first, so it is kept even if the handler throws.
        if (*s->onWarning) (*s->onWarning)(s->result->warned.back(), reason);
    } catch (...) {
        s->failure = std::current_exception();
    }
}

void OnProgress(const NMovraStreamProgress* p, void* user) {
    auto* s = static_cast<WalkState*>(user);
    if (s->failure) return;
    try {
        s->progress->Update(p->files, p->bytes, std::string_view(p->dir, p->dirLen));
    } catch (...) {
        s->failure = std::current_exception();
    }
}

// "/a/./b/" -> "/a/b".
std::string AbsoluteLexical(const std::string& dir) {
    std::string path = dir;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        // An empty result means the working directory is unknown; RootForms then leaves this form
        // out.
        if (getcwd(cwd, sizeof cwd) == nullptr) return "";
        path = std::string(cwd) + "/" + path;
    }
    std::string parts;
    CollapsePath(path, true, parts);
    return "/" + parts;
}

}  // namespace

std::vector<std::string> RootForms(const std::string& arg, const std::string& resolved) {
    // The resolved form comes first. With /a/link pointing to /x, the argument "/a/link" gives
    // "/x" and "/a/link"; a path without links gives one entry.
    std::vector<std::string> forms{resolved};
    const std::string lexical = AbsoluteLexical(arg);
    if (!lexical.empty() && lexical != resolved) forms.push_back(lexical);
    return forms;
}

FileRecord RecordOf(const NMovraStreamRecord& r, const char* algorithm) {
    FileRecord e;
    e.dir = std::string_view(r.dir, r.dirLen);
    e.name = std::string_view(r.name, r.nameLen);
    e.path = std::string_view(r.path, r.pathLen);
    e.algorithm = algorithm;
    e.digest = std::string_view(r.digest, r.digestLen);
    e.error = RecordFailure(r);
    e.isLink = r.isLink != 0;
    if (e.isLink && r.linkTarget != nullptr) e.target = std::string_view(r.linkTarget, r.linkTargetLen);
    e.hasStatus = true;
    e.size = r.size;
    e.mode = r.mode;
    e.uid = r.uid;
    e.gid = r.gid;
    // One test on ctimeNs admits all five fields, so it relies on the other four lying before it
    // in the record. A shorter record leaves them untouched.
    if (NMOVRA_RECORD_HAS(&r, ctimeNs)) {
        e.hasInode = true;
        e.dev = r.dev;
        e.ino = r.ino;
        e.nlink = r.nlink;
        e.mtimeNs = r.mtimeNs;
        e.ctimeNs = r.ctimeNs;
    }
    // A link's record, a directory's and a failed one say nothing of capabilities.
    if (NMOVRA_RECORD_HAS(&r, capabilityLen) && !e.isLink && e.error == 0 && !S_ISDIR(e.mode)) {
        // Set even when r.capability is null: the flag tells that the record has the field, not
        // that the value is non-empty.
        e.hasCapability = true;
        if (r.capability != nullptr)
            e.capability = std::string_view(reinterpret_cast<const char*>(r.capability), r.capabilityLen);
    }
    return e;
}

// The slash added to the prefix keeps siblings apart: under "/a", "/a/b/c" gives "b/c", while
// "/ab" does not match and comes back whole. A root of "/" already ends in one and gets no second.
std::string RelativeToRoot(const std::string& root, const std::string& fullPath) {
    std::string prefix = root;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (fullPath.compare(0, prefix.size(), prefix) == 0) return fullPath.substr(prefix.size());
    return fullPath == root ? "" : fullPath;
}

WalkResult Walk(NMovraStreamListFn entry, const WalkRequest& request, const RecordHandler& handler,
                const Messages& messages, Progress& progress, const WarningHandler& onWarning) {
    // Borrowed pointers into request's strings; both they and this vector must outlive the entry
    // call.
    std::vector<const char*> excludes;
    for (const std::string& pattern : request.walk.excludes) excludes.push_back(pattern.c_str());

    NMovraStreamOptions options{};
    options.cbSize = sizeof options;
    options.threads = request.threads;
    options.oneFileSystem = request.walk.oneFileSystem ? 1 : 0;
    options.select = request.walk.all ? NMOVRA_SELECT_REGULAR : NMOVRA_SELECT_EXECUTABLES;
    options.recordLinks = request.walk.links ? 1 : 0;
    options.skipCapability = request.capability ? 0 : 1;
    options.statusOnly = request.statusOnly ? 1 : 0;
    options.recordDirectories = request.directories ? 1 : 0;
    options.excludeCount = static_cast<uint32_t>(excludes.size());
    options.excludes = excludes.empty() ? nullptr : excludes.data();

    WalkResult result;
    WalkState state{&handler, &onWarning, &messages, &progress, &request.root, &result, nullptr};
    NMovraStreamCallbacks callbacks{};
    callbacks.cbSize = sizeof callbacks;
    callbacks.record = OnRecord;
    callbacks.warning = OnWarning;
    // Without an active display the library gets no progress callback at all.
    callbacks.progress = progress.active() ? OnProgress : nullptr;
    callbacks.user = &state;

    result.rc = entry(request.root.c_str(), request.hashId, &options, &callbacks);
    // Erased before the rethrow, so the progress display is cleared on the failure path too. When
    // a sink threw, rc is dropped with the result.
    progress.Erase();
    if (state.failure) std::rethrow_exception(state.failure);
    return result;
}

// root is assigned only on success; after an error it keeps its old value.
int ResolveRoot(const std::string& arg, std::string& root) {
    char buf[PATH_MAX];
    if (realpath(arg.c_str(), buf) == nullptr) return errno;
    struct stat st {};
    if (stat(buf, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    root = buf;
    return 0;
}

UniqueFd OpenRoot(const std::string& root) {
    // O_DIRECTORY makes the open fail if the path has stopped being a directory since ResolveRoot
    // checked it.
    return UniqueFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
}

// Walk calls its entry without a null test, so this must have returned true before
// library.stream() is passed to it.
bool HasStreamEntry(const Library& library, const Messages& messages) {
    if (library.stream() != nullptr) return true;
    messages.Error(Quoted(library.path()) + " has no streaming entry " NMOVRA_STREAM_ENTRY_NAME
                                            " (a library older than this movra)");
    return false;
}

}  // namespace movra
