// movra check: walks a tree again with a baseline's options and reports what differs.
#include <unistd.h>

#include <cerrno>
#include <new>

#include "Baseline.h"
#include "Commands.h"
#include "Escape.h"
#include "ExitStatus.h"
#include "Library.h"
#include "Messages.h"
#include "Output.h"
#include "Progress.h"
#include "Walk.h"

namespace movra {

namespace {

// What differs between a baseline entry and a fresh record, in a fixed order.
std::string Differences(const BaselineEntry& b, const NMovraStreamRecord& r) {
    std::string what;
    const auto add = [&](const char* item) {
        if (!what.empty()) what += ", ";
        what += item;
    };
    if (b.isLink != (r.isLink != 0)) {
        add("type");
    } else if (b.isLink) {
        if (b.target != std::string_view(r.linkTarget != nullptr ? r.linkTarget : "", r.linkTargetLen)) add("target");
    } else if (b.digest != std::string_view(r.digest, r.digestLen)) {
        add("digest");
    }
    if (b.hasStatus) {
        if (!b.isLink && !r.isLink && b.size != r.size) add("size");
        if (b.mode != r.mode) add("mode");
        if (b.uid != r.uid) add("owner");
        if (b.gid != r.gid) add("group");
    }
    return what;
}

bool Below(const std::string& path, const std::vector<std::string>& dirs) {
    for (const std::string& d : dirs)
        if (path == d || (path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/'))
            return true;
    return false;
}

class Report {
public:
    Report(bool zero) : out_(STDOUT_FILENO), zero_(zero) {}

    bool Line(const char* kind, const std::string& path, const std::string& detail = "") {
        return out_.Write(kind) && out_.Write(": ") && out_.Write(zero_ ? path : EscapeC(path)) &&
               (detail.empty() || (out_.Write(" (") && out_.Write(detail) && out_.Write(")"))) &&
               out_.EndLine(zero_ ? '\0' : '\n');
    }
    Output& out() { return out_; }

private:
    Output out_;
    bool zero_;
};

}  // namespace

int RunCheck(const Arguments& args, const Library& library, Messages& messages) {
    Baseline baseline;
    std::string error;
    if (!ReadBaseline(args.baseline, baseline, error)) {
        messages.Error("cannot read baseline " + Quoted(args.baseline) + ": " + error);
        return kCheckIncomplete;
    }
    if (baseline.hasOptions && args.walkOptionsGiven)
        return UsageError(
            Command::Check,
            "the json baseline records its own walk options; -x, --all, --links and --exclude are for sum baselines");

    WalkRequest request;
    request.hashId = baseline.hashId != 0 ? baseline.hashId : HASH_ID_SHA256;
    request.threads = args.threads;
    request.options = baseline.hasOptions ? baseline.options
                                          : ListingOptions{args.all, args.links, args.oneFileSystem, args.excludes};
    const std::string dir = args.dirGiven ? args.dir : baseline.hasRoot ? baseline.root : ".";
    if (const int err = ResolveRoot(dir, request.root); err != 0) {
        messages.Error((err == ENOTDIR ? "cannot check " : "cannot open ") + Quoted(dir) + ": " + ErrorText(err));
        return kCheckIncomplete;
    }
    if (!HasStreamEntry(library, messages)) return kCheckIncomplete;

    Report report(args.zero);
    std::vector<bool> seen(baseline.entries.size(), false);
    size_t added = 0, removed = 0, changed = 0, unreadable = 0;
    const auto handler = [&](const NMovraStreamRecord& r) {
        const std::string path(r.path, r.pathLen);
        const auto it = baseline.index.find(path);
        if (r.error != 0) ++unreadable;
        if (it == baseline.index.end()) {
            ++added;
            return report.Line("added", path);
        }
        seen[it->second] = true;
        if (r.error != 0) return report.Line("unreadable", path, ErrorText(r.error));
        const std::string what = Differences(baseline.entries[it->second], r);
        if (what.empty()) return true;
        ++changed;
        return report.Line("changed", path, what);
    };
    Progress progress(!args.quiet);
    messages.SetProgress(&progress);
    const WalkResult result = Walk(library.stream(), request, handler, messages, progress);
    messages.SetProgress(nullptr);

    if (!report.out().failed()) {
        if (result.rc == ENOMEM) throw std::bad_alloc();
        if (result.rc != 0 && result.rc != 1 && result.rc != ECANCELED) {
            messages.Error("cannot check " + Quoted(dir) + ": " + ErrorText(result.rc));
            return kCheckIncomplete;
        }
        // What lies below a directory that could not be walked is unknown, not removed.
        for (size_t i = 0; i < baseline.entries.size() && !report.out().failed(); ++i) {
            if (seen[i] || Below(baseline.entries[i].path, result.warned)) continue;
            ++removed;
            report.Line("removed", baseline.entries[i].path);
        }
    }
    if (!report.out().Flush()) {
        messages.Error("cannot write to standard output: " + ErrorText(report.out().error()));
        return kCheckIncomplete;
    }

    int status = (added ? kCheckAdded : 0) | (removed ? kCheckRemoved : 0) | (changed ? kCheckChanged : 0) |
                 (unreadable || result.rc == 1 ? kCheckUnreadable : 0);
    if (status != 0)
        messages.Error(std::to_string(added) + " added, " + std::to_string(removed) + " removed, " +
                       std::to_string(changed) + " changed, " + std::to_string(unreadable) + " unreadable");
    return status;
}

}  // namespace movra
