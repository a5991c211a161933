// movra list: a tree's records as they are made (streaming entry), or the table's listing bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>

#include "Arguments.h"
#include "Commands.h"
#include "Crypto.h"
#include "Escape.h"
#include "Excludes.h"
#include "ExitStatus.h"
#include "Formats.h"
#include "Library.h"
#include "LineReader.h"
#include "Messages.h"
#include "NFL.h"
#include "Output.h"
#include "PathProbe.h"
#include "Progress.h"
#include "UniqueFd.h"
#include "Walk.h"

namespace movra {

namespace {

// Standard output, or the --output file; with --sign, FILE.sig of exactly the bytes written.
class ListingOutput {
public:
    explicit ListingOutput(const Options& opts) : opts_(opts) {}

    // Opens FILE and checks the key, before anything is walked.
    bool Open(const Messages& messages) {
        if (opts_.output.empty()) return true;
        std::string error;
        if (!opts_.sign.empty() && !CheckSigningKey(opts_.sign, error)) {
            messages.Error("cannot use the key " + Quoted(opts_.sign) + ": " + error);
            return false;
        }
        fd_.reset(CreateFile(opts_.output));
        if (fd_.get() < 0) {
            messages.Error("cannot create " + Quoted(opts_.output) + ": " + ErrorText(errno));
            return false;
        }
        out_.reset(new Output(fd_.get()));
        if (!opts_.sign.empty()) out_->KeepCopy(&written_);
        return true;
    }
    Output& out() { return out_ ? *out_ : stdout_; }

    // Flushes, then signs. False after saying what failed.
    bool Finish(const Messages& messages) {
        if (!out().Flush()) {
            messages.Error("cannot write to " + (opts_.output.empty() ? "standard output" : Quoted(opts_.output)) +
                           ": " + ErrorText(out().error()));
            return false;
        }
        if (opts_.sign.empty()) return true;
        std::string signature, error;
        const std::string sigFile = opts_.output + ".sig";
        if (!SignEd25519(opts_.sign, written_, signature, error)) {
            messages.Error("cannot sign " + Quoted(opts_.output) + ": " + error);
            return false;
        }
        const UniqueFd sig(CreateFile(sigFile));
        Output sigOut(sig.get());
        if (sig.get() < 0 || !sigOut.Write(signature) || !sigOut.Flush()) {
            messages.Error("cannot write " + Quoted(sigFile) + ": " +
                           ErrorText(sig.get() < 0 ? errno : sigOut.error()));
            return false;
        }
        return true;
    }

private:
    // Never through a link planted where the file is to be.
    static int CreateFile(const std::string& path) {
        return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    }

    const Options& opts_;
    Output stdout_{STDOUT_FILENO};
    UniqueFd fd_;
    std::unique_ptr<Output> out_;
    std::string written_;
};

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

// json: the first record of each directory carries the directory's own mode and owner, for
// check to compare; one status query a directory, none a file.
class DirectoryStatus {
public:
    DirectoryStatus(bool wanted, const std::string& root)
        : root_(root), fd_(wanted ? open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY) : -1) {}
    void Fill(Entry& e) {
        if (fd_.get() < 0 || (!open_.empty() && e.dir == open_.back())) return;
        // Depth first: a directory left for one that is not below it is never come back to.
        while (!open_.empty() && !Within(e.dir, open_.back())) open_.pop_back();
        if (!open_.empty() && e.dir == open_.back()) return;
        open_.emplace_back(e.dir);
        struct stat st {};
        if (!StatBelow(fd_.get(), root_, open_.back(), st)) return;  // gone meanwhile: nothing to compare
        e.hasDirStatus = true;
        e.dirMode = st.st_mode;
        e.dirUid = st.st_uid;
        e.dirGid = st.st_gid;
    }

private:
    // dir is top or below it.
    static bool Within(std::string_view dir, const std::string& top) {
        return top.empty() ||
               (dir.compare(0, top.size(), top) == 0 && (dir.size() == top.size() || dir[top.size()] == '/'));
    }

    const std::string& root_;
    UniqueFd fd_;
    std::vector<std::string> open_;  // the directories from the root to the last record's, that have had one
};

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
    ListingOutput output(opts);
    if (!output.Open(messages)) return kExitFailed;
    if (opts.format == Format::Raw) return ListRaw(opts, root, library, messages, output);

    Output& out = output.out();
    // A record check could not read back is no record: the file fails instead.
    if (opts.format == Format::Json || opts.format == Format::Sum) out.LimitLines(kMaxBaselineLine + 1);
    bool overlong = false;
    const RecordWriter writer(opts.format, opts.zero, root, &request.walk);
    const char* const algorithm = AlgorithmName(request.hashId);
    DirectoryStatus directories(opts.format == Format::Json, root);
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
        FillStatus(r, e);
        e.hasCapability = e.hasCapability && request.capability;
        directories.Fill(e);
        if (!writer.Write(e, out)) return false;
        if (out.TakeOverlong()) {
            overlong = true;
            messages.Warning(EscapeC((root == "/" ? root : root + "/") + std::string(e.path)) +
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
