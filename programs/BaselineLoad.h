// check's baseline, read while the walk runs: the first entries on the calling thread, up to the
// one that tells the algorithm the walk needs, the rest on a thread of its own, and with --key
// the signature verified on another. Nothing the baseline says is shown, and nothing of it may be
// taken as a verdict, before Finish: a baseline is used only read whole and, where signed,
// verified.
#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "Baseline.h"
#include "Options.h"

namespace movra {

class Messages;

class BaselineLoad {
public:
    BaselineLoad(const Options& opts, const Messages& messages);
    ~BaselineLoad();
    BaselineLoad(const BaselineLoad&) = delete;
    BaselineLoad& operator=(const BaselineLoad&) = delete;

    // Opens the baseline (with --key: reads it and its signature and starts verifying) and reads
    // its first record. False after saying why.
    bool Open();
    // What the first record told, and where sum names are anchored; before Start only.
    BaselineReader& reader() { return reader_; }
    // Reads up to the entry that tells the algorithm. False after saying why.
    bool ReadFirst();
    // Reads the rest on a thread of its own (Finish reads it, if this was not called).
    void Start();
    // True once Finish would not wait for the reading (the signature may still be checked).
    bool read() const { return done_.load(std::memory_order_acquire); }
    // Waits for the reading and the signature, then says what the baseline has to say. False
    // after saying why it cannot be used.
    bool Finish();
    // Waits for the signature alone; false after saying it does not hold. Before a failure of
    // anything else is told: a baseline that does not match its signature is the first thing.
    bool Trusted();

    Baseline& baseline() { return baseline_; }
    // The SHA-256 of the baseline's bytes, after Finish: its parts are judged by meanwhile.
    // Empty where they could not be read whole or changed while they were (error then says why).
    const std::string& Sha256(std::string& error);

private:
    void Fail(const std::string& error);

    const Options& opts_;
    const Messages& messages_;
    std::vector<std::string> warnings_;
    BaselineReader reader_;
    Baseline baseline_;
    std::string signature_;
    std::thread verifier_;
    std::string verifyError_;
    bool verified_ = false;
    bool verifyDone_ = false;
    std::thread loader_;
    std::atomic<bool> done_{false};
    bool loaded_ = false;  // read to the end, or failed, on the calling thread
    std::string loadError_;
    std::exception_ptr verifyFailure_, loadFailure_;
};

}  // namespace movra
