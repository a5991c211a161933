// movra list: a tree's records as they are made (streaming entry), or the table's listing bytes.
#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>

#include "Arguments.h"
#include "Commands.h"
#include "Escape.h"
#include "Excludes.h"
#include "ExitStatus.h"
#include "Formats.h"
#include "Library.h"
#include "LineReader.h"
#include "ListingOutput.h"
#include "ListingWriter.h"
#include "Messages.h"
#include "NFL.h"
#include "Output.h"
#include "Progress.h"
#include "Walk.h"

namespace movra {

namespace {

// --format=raw: GetDirFilesEncodeHash02 through the table, its bytes unchanged.
int ListRaw(const Options& opts, const std::string& root, const Library& library, Messages& messages,
            ListingOutput& output) {
    std::wstring wroot;
    try {
        wroot = utf82w(root);
    } catch (const std::range_error&) {
        messages.Error("cannot list " + Quoted(opts.dir) +
                       " in the raw format: the table operation takes UTF-8 paths only");
        return kExitFailed;
    }
    NUnvLog log(Messages::OnLog, NUnvLog::FlagsNoInsertPidTid, &messages);
    NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
    const int rc =
        library.table().GetDirFilesEncodeHash02(&buf, wroot.c_str(), opts.sha512 ? HASH_ID_SHA512 : HASH_ID_SHA256,
                                                HASH_TOOL_ID_CAPI, messages.verbose() ? &log : nullptr);
    output.out().Write(std::string_view(NDynArray__data(&buf), NDynArray__size(&buf)));
    return rc == 0 ? kExitOk : kExitFailed;
}

// The walk of one DIR. prefix: "" (one DIR), or what each path is written below. Returns the exit status of this DIR,
// or -1 for a usage error (already told).
int ListOne(const Options& opts, const std::string& dir, const std::string& prefix, const Library& library,
            Messages& messages, ListingOutput& output, Progress& progress) {
    std::string root;
    if (const int err = ResolveRoot(dir, root); err != 0) {
        messages.Error((err == ENOTDIR ? "cannot list " : "cannot open ") + Quoted(dir) + ": " + ErrorText(err));
        return kExitFailed;
    }
    WalkRequest request;
    request.root = root;
    request.hashId = opts.sha512 ? HASH_ID_SHA512 : HASH_ID_SHA256;
    request.threads = opts.threads;
    request.walk = opts.walk;
    // Of the listing formats only json shows a file's capability.
    request.capability = opts.format == Format::Json;
    request.directories = opts.format == Format::Json;
    std::string error;
    if (!AnchorExcludes(opts.walk.excludes, RootForms(dir, root), request.walk.excludes, error)) {
        UsageError(Command::List, error);
        return -1;
    }
    if (opts.format == Format::Raw) return ListRaw(opts, root, library, messages, output);

    Output& out = output.out();
    // A record check could not read back is no record: the file fails instead.
    if (opts.format == Format::Json || opts.format == Format::Sum) out.LimitLines(kMaxBaselineLine + 1);
    bool overlong = false;
    ListingWriter writer(opts.format, opts.zero, request, prefix);
    const auto handler = [&](const NMovraStreamRecord& r) {
        if (!writer.Write(r, out)) return false;
        if (out.TakeOverlong()) {
            overlong = true;
            messages.Warning(EscapeC((root == "/" ? root : root + "/") + std::string(r.path, r.pathLen)) +
                             ": its record is longer than " + std::to_string(kMaxBaselineLine) +
                             " bytes, more than check reads");
        }
        return true;
    };
    const WalkResult result = Walk(library.stream(), request, handler, messages, progress);
    switch (result.rc) {
        case NMOVRA_STREAM_OK:
            return overlong ? kExitFailed : kExitOk;
        case NMOVRA_STREAM_INCOMPLETE:
            return kExitFailed;  // each failure was a warning
        case ENOMEM:
            throw std::bad_alloc();
        default:
            if (!output.out().failed()) messages.Error("cannot list " + Quoted(dir) + ": " + ErrorText(result.rc));
            return kExitFailed;
    }
}

// What each path of DIR is written below when several are listed: DIR as given, and a slash.
std::string PrefixOf(const std::string& dir) {
    std::string prefix = dir;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    return prefix == "/" ? prefix : prefix + "/";
}

}  // namespace

int RunList(const Options& opts, const Library& library, Messages& messages) {
    if (opts.format != Format::Raw && !HasStreamEntry(library, messages)) return kExitFailed;
    ListingOutput output(opts.output, opts.sign, false);
    if (!output.Open(messages)) return kExitFailed;
    Progress progress(!opts.quiet);
    progress.EraseBefore(output.out());
    messages.SetProgress(&progress);
    int status = kExitOk;
    // One after the other, in the order given, as find and sha256sum take their operands.
    for (const std::string& dir : opts.dirs) {
        const int one =
            ListOne(opts, dir, opts.dirs.size() > 1 ? PrefixOf(dir) : "", library, messages, output, progress);
        if (one < 0) return kExitUsage;
        if (one != kExitOk) status = one;
        if (output.out().failed()) break;
    }
    messages.SetProgress(nullptr);
    if (!output.Finish(messages)) return kExitFailed;
    return status;
}

}  // namespace movra
