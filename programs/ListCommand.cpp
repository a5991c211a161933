// movra list: a tree's records as they are made (streaming entry), or the table's listing bytes.
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "Commands.h"
#include "Escape.h"
#include "ExitStatus.h"
#include "Formats.h"
#include "Library.h"
#include "Messages.h"
#include "NFL.h"
#include "Output.h"
#include "Progress.h"
#include "Walk.h"

namespace movra {

namespace {

int WriteFailed(const Messages& messages, const Output& out) {
    messages.Error("cannot write to standard output: " + ErrorText(out.error()));
    return kExitFailed;
}

// --format=raw: GetDirFilesEncodeHash02 through the table, its bytes unchanged.
int ListRaw(const Arguments& args, const std::string& root, const Library& library, Messages& messages) {
    std::wstring wroot;
    try {
        wroot = utf82w(root);
    } catch (const std::range_error&) {
        messages.Error("cannot list " + Quoted(args.dir) +
                       " in the raw format: the table operation takes UTF-8 paths only");
        return kExitFailed;
    }
    NUnvLog log(Messages::OnLog, NUnvLog::FlagsNoInsertPidTid, &messages);
    NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
    const int rc =
        library.table().GetDirFilesEncodeHash02(&buf, wroot.c_str(), args.sha512 ? HASH_ID_SHA512 : HASH_ID_SHA256,
                                                HASH_TOOL_ID_CAPI, messages.verbose() ? &log : nullptr);
    Output out(STDOUT_FILENO);
    if (!out.Write(std::string_view(NDynArray__data(&buf), NDynArray__size(&buf))) || !out.Flush())
        return WriteFailed(messages, out);
    return rc == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int RunList(const Arguments& args, const Library& library, Messages& messages) {
    std::string root;
    if (const int err = ResolveRoot(args.dir, root); err != 0) {
        messages.Error((err == ENOTDIR ? "cannot list " : "cannot open ") + Quoted(args.dir) + ": " + ErrorText(err));
        return kExitFailed;
    }
    if (args.format == Format::Raw) return ListRaw(args, root, library, messages);
    if (!HasStreamEntry(library, messages)) return kExitFailed;

    WalkRequest request;
    request.root = root;
    request.hashId = args.sha512 ? HASH_ID_SHA512 : HASH_ID_SHA256;
    request.threads = args.threads;
    request.options = {args.all, args.links, args.oneFileSystem, args.excludes};

    Output out(STDOUT_FILENO);
    const RecordWriter writer(args.format, args.zero, root, &request.options);
    const char* const algorithm = AlgorithmName(request.hashId);
    const auto handler = [&](const NMovraStreamRecord& r) {
        Entry e;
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
        return writer.Write(e, out);
    };
    Progress progress(!args.quiet);
    messages.SetProgress(&progress);
    const WalkResult result = Walk(library.stream(), request, handler, messages, progress);
    messages.SetProgress(nullptr);

    if (!out.Flush()) return WriteFailed(messages, out);
    switch (result.rc) {
        case NMOVRA_STREAM_OK:
            return kExitOk;
        case NMOVRA_STREAM_INCOMPLETE:
            return kExitFailed;  // each failure was a warning
        case ENOMEM:
            throw std::bad_alloc();
        default:
            messages.Error("cannot list " + Quoted(args.dir) + ": " + ErrorText(result.rc));
            return kExitFailed;
    }
}

}  // namespace movra
