// Where a listing goes: standard output, or a file with, when asked, its Ed25519 signature in
// FILE.sig. A file may be written in place (list --output) or whole or not at all (check
// --update: a temporary file beside it, synced and renamed over it at the end).
#pragma once

#include <memory>
#include <string>

#include "Output.h"
#include "UniqueFd.h"

namespace movra {

class Messages;

class ListingOutput {
public:
    // file: "" for standard output; key: "" or the PEM private key that signs it.
    ListingOutput(std::string file, std::string key, bool atomic);
    ~ListingOutput();  // a file to be written whole that was not is taken away
    ListingOutput(const ListingOutput&) = delete;
    ListingOutput& operator=(const ListingOutput&) = delete;

    // Opens the file and checks the key, before anything is walked. False after saying why.
    bool Open(const Messages& messages);
    Output& out() { return out_ ? *out_ : stdout_; }

    // Flushes, signs, and puts a file written whole in its place. False after saying why.
    bool Finish(const Messages& messages);

private:
    bool Sign(const Messages& messages);
    bool Place(const std::string& temp, const std::string& file, const Messages& messages);

    std::string file_, key_;
    bool atomic_;
    std::string temp_, sigTemp_;  // atomic: the files written, until renamed
    Output stdout_;
    UniqueFd fd_;
    std::unique_ptr<Output> out_;
    std::string written_;
};

}  // namespace movra
