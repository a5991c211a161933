// The encoded listing of every executable regular file under a tree.
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>

#include "ListingEngine.h"
#include "MovraListingFormat.h"
#include "NFL.h"
#include "PathJoin.h"
#include "ReasonTexts.h"
#include "Tools.h"
#include "WalkedFile.h"
#include "WideListing.h"

namespace {

using movra::EntryJob;

// "rwxr-xr-x" for mode 755, one wide character per permission bit, owner read first.
struct PermChars {
    wint_t c[9];
    explicit PermChars(mode_t mode) {
        static const wchar_t kLetters[] = L"rwx";
        for (int i = 0; i < 9; ++i) c[i] = (mode & (0400 >> i)) != 0 ? wint_t(kLetters[i % 3]) : wint_t(L'-');
    }
};

// Decodes a name for the record: FALSE when it is not UTF-8 or holds a character that would
// forge fields, which then stands as U+FFFD.
BOOL DecodeForRecord(const std::string& bytes, std::wstring& out, bool& control) {
    out.clear();
    const BOOL whole = utf82wName(bytes.data(), bytes.size(), out);
    control = false;
    for (wchar_t& c : out) {
        if (movrafmt::IsControl(static_cast<char32_t>(c))) {
            c = static_cast<wchar_t>(movrafmt::kReplacement);
            control = true;
        }
    }
    return whole && !control;
}

// Builds the wide listing from the engine's results, on the calling thread.
class TableListing {
public:
    TableListing(const wchar_t* DirPath, int HashID, NUnvLog* log)
        : dirPath_(DirPath), n_(std::wcslen(DirPath)), dotRoot_(DirPath[0] == L'.'), log_(log) {
        const char* label = movrafmt::LabelFor(HashID);
        label_.assign(label, label + movrafmt::kLabelLen);
    }

    int Result() const { return ret_; }
    const movra::WideListing& Listing() const { return ws_; }

    // A root that cannot be opened, or named.
    void RootFailed(int err) {
        ret_ = 1;
        Warn(dirPath_, err, nullptr);
    }

    static void Accept(EntryJob& job, void* self) { static_cast<TableListing*>(self)->OnAccept(job); }
    static int Complete(EntryJob& job, void* self) { return static_cast<TableListing*>(self)->OnComplete(job); }

private:
    void Warn(const wchar_t* path, int err, const char* reason) {
        if (log_ == nullptr) return;
        log_->add(NLogLevel::wrng, L"Hgfeh2.sct", L"Skipped %ls: %hs", path, movra::ReasonText(err, reason));
    }

    // P: the root as given, a separator unless it ends with one, then the path below the root.
    void BuildPath(const std::string& relDir, const std::wstring* nameW) {
        if (!relValid_ || relDir != relBytes_) {
            relBytes_ = relDir;
            relWhole_ = DecodeForRecord(relDir, relW_, relControl_);
            relValid_ = true;
        }
        path_.assign(dirPath_, n_);
        if (relW_.empty() && nameW == nullptr) return;  // the root itself
        movra::AppendBelowRoot(path_, relW_);
        if (nameW != nullptr) movra::AppendPath(path_, *nameW);
    }

    // The table runs the engine on the calling thread, so a job's accept and complete are
    // adjacent: the path decoded here serves both.
    void OnAccept(EntryJob& job) {
        bool control = false;
        const BOOL whole = DecodeForRecord(job.name, nameW_, control);
        BuildPath(job.relDir, &nameW_);
        if (whole && relWhole_) return;
        // The wide form does not name the file, so the record cannot vouch for any content.
        job.skipDigest = true;
        job.err = EILSEQ;
        job.reason = control || relControl_ ? movra::kControlInName : nullptr;
    }

    int OnComplete(EntryJob& job) {
        if (job.kind == EntryJob::Kind::kWarning) {
            ret_ = 1;
            BuildPath(job.relDir, nullptr);
            Warn(path_.c_str(), job.err, job.reason);
            return 0;
        }
        const size_t slash = path_.find_last_of(L"/\\");
        const size_t k = slash == std::wstring::npos ? 0 : slash;
        const size_t nameAt = slash == std::wstring::npos ? 0 : k + 1;
        const size_t dirLen = !dotRoot_ && k > n_ ? k - n_ : 0;
        bool withDigest = false;
        if (job.skipDigest) {
            ret_ = 1;
            Warn(path_.c_str(), job.err, job.reason);
        } else if (job.Failed()) {
            ret_ = 1;
            // A failed open or read is reported by the digest engine; a swapped file here.
            if (job.reason != nullptr) Warn(path_.c_str(), job.err, job.reason);
        } else {
            withDigest = true;
            if (log_ != nullptr) {
                const PermChars pc(job.st.st_mode);
                log_->add(NLogLevel::v0, L"Hgfeh2.sct", L"%hs %12llu %C%C%C%C%C%C%C%C%C %hs %ls", job.digest,
                          static_cast<unsigned long long>(job.fst.st_size), pc.c[0], pc.c[1], pc.c[2], pc.c[3], pc.c[4],
                          pc.c[5], pc.c[6], pc.c[7], pc.c[8], "", path_.c_str());
            }
        }
        movrafmt::AppendRecord(ws_, path_.data() + n_, dirLen, path_.data() + nameAt, path_.size() - nameAt, label_,
                               job.digest, withDigest ? job.digestLen : 0);
        return 0;
    }

    const wchar_t* const dirPath_;
    const size_t n_;
    const bool dotRoot_;
    NUnvLog* const log_;
    std::wstring label_;
    movra::WideListing ws_;
    int ret_ = 0;
    // The current directory's decoded form, reused while the walk stays in it.
    bool relValid_ = false;
    std::string relBytes_;
    std::wstring relW_;
    BOOL relWhole_ = TRUE;
    bool relControl_ = false;
    std::wstring nameW_;
    std::wstring path_;
};

}  // namespace

int GetDirFilesEncodeHash02(NDynArray* HashStr, const wchar_t* DirPath, int HashID, int HashToolID, NUnvLog* log) {
    TableListing listing(DirPath, HashID, log);
    std::string root;
    if (!w2utf8Name(DirPath, std::wcslen(DirPath), root)) {
        listing.RootFailed(EILSEQ);
    } else {
        movra::EngineConfig config;
        config.HashID = HashID;
        config.HashToolID = HashToolID;
        config.log = log;
        // The stream's calls a file: opened first where its directory's files are mostly
        // selected, and no read past the size. An identifier without a digest opens nothing.
        if (HashToolID == HASH_TOOL_ID_CAPI && AlgorithmFor(HashID) != 0)
            config.openFirst = movra::EngineConfig::OpenFirst::kWhileSelected;
        config.sizeThenStatus = true;
        movra::EngineHooks hooks;
        hooks.accept = &TableListing::Accept;
        hooks.complete = &TableListing::Complete;
        hooks.user = &listing;
        if (const int err = movra::RunListing(root, config, hooks)) listing.RootFailed(err);
    }
    const movra::WideListing& ws = listing.Listing();
    HashStr->WriteData(HashStr, reinterpret_cast<const char*>(ws.data()), ws.size() * sizeof(wchar_t));
    return listing.Result();
}

int GetDirFilesEncodeHash(NDynArray* HashStr, const wchar_t* DirPath, int HashID, int HashToolID) {
    return GetDirFilesEncodeHash02(HashStr, DirPath, HashID, HashToolID, nullptr);
}

BOOL FindExt(const std::string& fn, const char* ext) {
    const size_t pos = fn.rfind(ext);
    if (pos == std::string::npos) return 1;
    return fn.size() - pos == std::strlen(ext) ? 0 : 1;
}
