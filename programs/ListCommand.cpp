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
    if (!output.Finish(messages)) return kExitFailed;
    return rc == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int RunList(const Options& opts, const Library& library, Messages& messages) {
    std::string root;
    if (const int err = ResolveRoot(opts.dir, root); err != 0) {
        messages.Error((err == ENOTDIR ? "cannot list " : "cannot open ") + Quoted(opts.dir) + ": " + ErrorText(err));
        return kExitFailed;
    }
    WalkRequest request;
    request.root = root;
    request.hashId = opts.sha512 ? HASH_ID_SHA512 : HASH_ID_SHA256;
    request.threads = opts.threads;
    request.walk = opts.walk;
    // Of the listing formats only json shows a file's capability.
    request.capability = opts.format == Format::Json;
    std::string error;
    if (!AnchorExcludes(opts.walk.excludes, RootForms(opts.dir, root), request.walk.excludes, error))
        return UsageError(Command::List, error);

    if (opts.format != Format::Raw && !HasStreamEntry(library, messages)) return kExitFailed;
    ListingOutput output(opts.output, opts.sign, false);
    if (!output.Open(messages)) return kExitFailed;
    if (opts.format == Format::Raw) return ListRaw(opts, root, library, messages, output);

    Output& out = output.out();
    // A record check could not read back is no record: the file fails instead.
    if (opts.format == Format::Json || opts.format == Format::Sum) out.LimitLines(kMaxBaselineLine + 1);
    bool overlong = false;
    ListingWriter writer(opts.format, opts.zero, request);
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
    Progress progress(!opts.quiet);
    progress.EraseBefore(out);
    messages.SetProgress(&progress);
    const WalkResult result = Walk(library.stream(), request, handler, messages, progress);
    messages.SetProgress(nullptr);

    if (!output.Finish(messages)) return kExitFailed;
    switch (result.rc) {
        case NMOVRA_STREAM_OK:
            return overlong ? kExitFailed : kExitOk;
        case NMOVRA_STREAM_INCOMPLETE:
            return kExitFailed;  // each failure was a warning
        case ENOMEM:
            throw std::bad_alloc();
        default:
            messages.Error("cannot list " + Quoted(opts.dir) + ": " + ErrorText(result.rc));
            return kExitFailed;
    }
}

}  // namespace movra
