#include "BaselineLoad.h"

#include <sched.h>

#include <cerrno>
#include <cstdint>

#include "Crypto.h"
#include "Messages.h"
#include "RegularFile.h"

namespace movra {

namespace {
// The parts a large baseline is read in, each on a thread of its own: what a walk on every core
// leaves to spare.
constexpr size_t kReaders = 4;

// Threads for them (ReadRest's): one for each, where the process may run on more cores than one
// beside the calling thread's; else 1, the loader's own. On two cores the walk leaves one core
// to the baseline, and threads of their own took their share of the walk's (measured on 200k
// files: the check 1.27 against 1.19 times the listing's time).
size_t ReaderThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) <= 2 ? 1 : 0;
}
}  // namespace

BaselineLoad::BaselineLoad(const Options& opts, const Messages& messages)
    : opts_(opts), messages_(messages), reader_([this](const std::string& text) { warnings_.push_back(text); }) {}

BaselineLoad::~BaselineLoad() {
    if (loader_.joinable()) loader_.join();
    if (verifier_.joinable()) verifier_.join();
}

void BaselineLoad::Fail(const std::string& error) {
    messages_.Error("cannot read baseline " + Quoted(opts_.baseline) + ": " + error);
}

bool BaselineLoad::Open() {
    std::string error;
    if (opts_.key.empty()) {
        verifyDone_ = verified_ = true;
        if (reader_.Open(opts_.baseline, opts_.zero, error)) return true;
        Fail(error);
        return false;
    }
    // Ed25519 signs the message whole: the baseline is read into memory and verified there,
    // while it is read from there.
    std::string bytes;
    const std::string sigFile = opts_.baseline + ".sig";
    if (const std::string why = ReadWholeFile(opts_.baseline, false, UINT64_MAX, bytes); !why.empty()) {
        Fail(why);
        return false;
    }
    if (const std::string why = ReadWholeFile(sigFile, false, kSignatureBytes, signature_); !why.empty()) {
        messages_.Error("cannot read the signature " + Quoted(sigFile) + ": " + why);
        return false;
    }
    const bool opened = reader_.OpenBytes(std::move(bytes), opts_.zero, error);
    verifier_ = std::thread([this] {
        try {
            verified_ = VerifyEd25519(opts_.key, reader_.bytes(), signature_, verifyError_);
        } catch (...) {
            verifyFailure_ = std::current_exception();
        }
    });
    if (opened) return true;
    if (Trusted()) Fail(error);
    return false;
}

bool BaselineLoad::Trusted() {
    if (!verifyDone_) {
        // Joining comes before reading verified_, verifyError_ and verifyFailure_, which the
        // thread writes without a lock. verifyDone_ makes later calls return the same answer
        // without a second join or message.
        verifier_.join();
        verifyDone_ = true;
        if (verifyFailure_) std::rethrow_exception(verifyFailure_);
        if (!verified_) {
            const std::string sigFile = opts_.baseline + ".sig";
            messages_.Error(verifyError_.empty() ? "baseline " + Quoted(opts_.baseline) +
                                                       " does not match its signature " + Quoted(sigFile)
                                                 : "cannot use the key " + Quoted(opts_.key) + ": " + verifyError_);
        }
    }
    return verified_;
}

bool BaselineLoad::ReadFirst() {
    bool end = false;
    if (ReadUntilAlgorithm(reader_, baseline_, end, loadError_)) {
        loaded_ = end;
        return true;
    }
    // Nothing is left to load after a failure, so loaded_ keeps Finish from starting a thread, and
    // Finish reports loadError_.
    done_.store(true, std::memory_order_release);
    loaded_ = true;
    return Finish();
}

void BaselineLoad::Start() {
    if (loaded_) {
        done_.store(true, std::memory_order_release);
        return;
    }
    loader_ = std::thread([this] {
        try {
            ReadRest(reader_, baseline_, loadError_, kReaders, kMinBaselinePart, ReaderThreads());
        } catch (...) {
            loadFailure_ = std::current_exception();
        }
        done_.store(true, std::memory_order_release);
    });
    loaded_ = true;
}

const std::string& BaselineLoad::Sha256(std::string& error) {
    // Still empty when the baseline was read in parts, as the hash is then computed aside and this
    // call waits for it.
    if (baseline_.sha256.empty()) baseline_.sha256 = reader_.Sha256();
    if (const int err = reader_.Sha256Error())
        error = "cannot read baseline " + Quoted(opts_.baseline) + ": " +
                (err == EAGAIN ? "changed while read" : ErrorText(err));
    return baseline_.sha256;
}

bool BaselineLoad::Finish() {
    if (!loaded_) Start();
    // The loader appends to warnings_ and fills baseline_ unlocked, so they are read only after
    // this join.
    if (loader_.joinable()) loader_.join();
    if (loadFailure_) std::rethrow_exception(loadFailure_);
    if (!Trusted()) return false;
    for (const std::string& text : warnings_) messages_.Warning("baseline " + Quoted(opts_.baseline) + ": " + text);
    warnings_.clear();
    if (!loadError_.empty()) {
        Fail(loadError_);
        return false;
    }
    if (opts_.strict && baseline_.improper != 0) {
        messages_.Error("baseline " + Quoted(opts_.baseline) + " has " + std::to_string(baseline_.improper) +
                        " improperly formatted line(s) (--strict)");
        return false;
    }
    return true;
}

}  // namespace movra
