// A listing written earlier (movra list's sum or json, or any sha256sum/sha512sum file), read
// back for check: a reader that yields one entry at a time, and the set check compares with.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BaselineRecord.h"
#include "JsonCodec.h"
#include "LineReader.h"
#include "PathIndex.h"
#include "SumCodec.h"
#include "UniqueFd.h"

namespace movra {

class Sha256Stream;

class BaselineReader {
public:
    using WarnSink = std::function<void(const std::string& text)>;
    explicit BaselineReader(WarnSink warn);
    ~BaselineReader();
    BaselineReader(const BaselineReader&) = delete;
    BaselineReader& operator=(const BaselineReader&) = delete;

    // Opens file ("-": standard input) or, with bytes, reads those (already read and verified),
    // and reads up to the first record. zero: records end with NUL, else with newline.
    bool Open(const std::string& file, bool zero, std::string& error);
    bool OpenBytes(std::string bytes, bool zero, std::string& error);
    // What OpenBytes was given; it never changes (a signature is checked over it meanwhile).
    const std::string& bytes() const { return bytes_; }
    const BaselineInfo& info() const { return info_; }

    // The absolute forms of DIR that an absolute name in a sum file may begin with.
    void SetRoots(std::vector<std::string> roots) { roots_ = std::move(roots); }

    // The next entry. False at the end (error empty) or on a failure ("line 3: ...").
    bool Next(BaselineEntry& entry, std::string& error);
    // About how many records there are, from the size and the first record's length (0: unknown).
    size_t EstimatedRecords() const;
    // Sum lines skipped as improperly formatted (each one warned about).
    size_t improper() const { return improper_; }
    // The SHA-256 of every byte read; complete once Next has returned false (or, after
    // HashWhole, that one). Empty where the bytes could not be read whole, or changed
    // while they were: Sha256Error then tells why.
    std::string Sha256();
    int Sha256Error() const { return hashErr_; }
    // "line N: " (or "record N: " with NUL-terminated records).
    std::string Where(size_t line) const;
    void Warn(const std::string& text) const { warn_(text); }

    // What is left in parts, for readers of their own (ReadRest on many threads): where this is a
    // file or bytes and the first records told all there is to learn of the whole (algorithm,
    // and for json root and options). The offsets where the parts begin, each a line's start
    // at least minBytes after the one before; empty when it cannot be split.
    std::vector<uint64_t> SplitPoints(size_t parts, uint64_t minBytes) const;
    // A reader of the lines in [begin, end) (end 0: to the end) of whole's file or bytes, whole
    // having read up to begin, with whole's state. Its lines are numbered from 1; its warnings
    // are kept (said()) and its failure names no line but tells it (errorLine(), 0: none).
    BaselineReader(const BaselineReader& whole, uint64_t begin, uint64_t end);
    struct Said {
        size_t line;
        std::string text;
    };
    const std::vector<Said>& said() const { return said_; }
    size_t errorLine() const { return errorLine_; }
    size_t lines() const { return lines_->number(); }
    // Whether the sum lines read so far told they are "DIGEST NAME" ones (SumLineParser::Form).
    int sumForm() const { return sum_->Form(); }
    void SetSumForm(int form) { sum_->SetForm(form); }
    uint64_t offset() const { return lines_->offset(); }
    // The SHA-256 of the whole file or bytes, read again, for a baseline read in parts (for
    // Sha256).
    void HashWhole();
    // The bytes read so far, held (the first records are read where hashing would hold up the
    // walk), hashed here, and those read from now on as they come.
    void HashFromHere();

private:
    // A failure at line: its text, or in a part the text alone and the line apart.
    void Fail(size_t line, const std::string& why, std::string& error);
    void Say(size_t line, const std::string& text);
    void Tap(std::string_view bytes);
    bool Start(LineReader::Source source, bool zero, std::string& error);
    bool NextLine(std::string& line, std::string& error);
    // The first record, read by Open, or else the next line.
    bool PendingOrNextLine(std::string& line, std::string& error);
    // A json record's line into e (its line number set); false with the failure.
    bool TakeJson(std::string& line, BaselineEntry& e, std::string& error);
    bool Anchor(const std::string& name, std::string& path, std::string& why) const;

    WarnSink warn_;
    UniqueFd file_;                       // the baseline file; standard input is not owned
    int fd_ = -1;                         // what is read: file_ or standard input; -1 for bytes or a pipe
    uint64_t start_ = 0;                  // fd_'s offset where reading started
    const std::string* whole_ = nullptr;  // a part's: the bytes it reads a range of
    bool part_ = false;
    std::vector<Said> said_;
    size_t errorLine_ = 0;
    std::string wholeSha256_;
    std::string bytes_;
    size_t bytesPos_ = 0;
    uint64_t size_ = 0;                     // of the file, where it tells
    std::unique_ptr<Sha256Stream> digest_;  // made once asked to hash (OpenSSL starts then)
    std::string held_;                      // read, not yet hashed
    bool hashing_ = false;
    std::unique_ptr<LineReader> lines_;
    std::unique_ptr<SumLineParser> sum_;
    JsonRecordReader json_;
    bool zero_ = false;
    BaselineInfo info_;
    std::vector<std::string> roots_;
    std::string pending_;   // the first record, read by Open
    size_t firstLine_ = 0;  // its length
    std::string line_;      // the last one read
    SumLine sumLine_;
    FileRecordCopy record_;  // a json record as read
    bool hasPending_ = false;
    size_t improper_ = 0;
    int hashErr_ = 0;        // HashWhole could not read what the parts were split on: errno,
                             // EAGAIN when the file changed meanwhile
    struct stat opened_ {};  // the file's status when it was opened
};

// A baseline's entries in the file's order, kept in the parts they were read in (one, or one
// per thread that read them); a position counts across the parts.
class BaselineEntries {
public:
    BaselineEntries() : parts_(1) {}
    BaselineEntries(const BaselineEntries&) = delete;
    BaselineEntries& operator=(const BaselineEntries&) = delete;
    size_t size() const { return starts_.back() + parts_.back().size(); }
    bool empty() const { return size() == 0; }
    const BaselineEntry& operator[](size_t at) const {
        const size_t p = PartOf(at);
        return parts_[p][at - starts_[p]];
    }
    BaselineEntry& operator[](size_t at) { return const_cast<BaselineEntry&>(std::as_const(*this)[at]); }
    const BaselineEntry& back() const { return parts_.back().back(); }
    void push_back(BaselineEntry&& e) { parts_.back().push_back(std::move(e)); }
    void pop_back() { parts_.back().pop_back(); }
    // entries, read elsewhere, go on after the last.
    void AddPart(std::vector<BaselineEntry>&& entries) {
        starts_.push_back(size());
        parts_.push_back(std::move(entries));
    }
    // Leaves out the entries at the positions marked, in order.
    void Remove(const std::vector<bool>& marked);
    // The entries in their parts, taken: this is left empty.
    std::vector<std::vector<BaselineEntry>> TakeParts() {
        std::vector<std::vector<BaselineEntry>> parts;
        parts.swap(parts_);
        parts_.resize(1);
        starts_.assign(1, 0);
        return parts;
    }

private:
    size_t PartOf(size_t at) const {
        size_t p = starts_.size() - 1;
        while (starts_[p] > at) --p;  // a few parts: the last ones are asked most
        return p;
    }
    std::vector<std::vector<BaselineEntry>> parts_;
    std::vector<size_t> starts_{0};  // of each part
};

// Every entry of a baseline, looked up by path. The index keys are the entries' own paths,
// reached by position, not copies.
struct Baseline {
    Baseline() : index(entries) {}
    Baseline(const Baseline&) = delete;
    Baseline& operator=(const Baseline&) = delete;

    BaselineInfo info;
    BaselineEntries entries;
    PathIndex<BaselineEntries> index;
    size_t improper = 0;
    std::string sha256;
};

// Reads what reader has left into baseline. A path listed twice with the same content is warned
// about; listed with different content, it is a failure.
bool ReadBaseline(BaselineReader& reader, Baseline& baseline, std::string& error);
// The same in two steps: the entries up to the first that tells the algorithm (what a walk needs
// to start), then the rest. end: the reader has no more.
bool ReadUntilAlgorithm(BaselineReader& reader, Baseline& baseline, bool& end, std::string& error);
// parts: read in up to that many parts where the baseline can be split (a file or bytes), each
// at least minPart bytes; at once, each on a thread of its own and the whole hashed on another,
// unless threads is 1 (0: one thread for each part).
constexpr uint64_t kMinBaselinePart = 4 * 1024 * 1024;
bool ReadRest(BaselineReader& reader, Baseline& baseline, std::string& error, size_t parts = 1,
              uint64_t minPart = kMinBaselinePart, size_t threads = 0);

}  // namespace movra
