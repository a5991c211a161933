#include "Baseline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "Crypto.h"
#include "Escape.h"
#include "Formats.h"
#include "JsonCodec.h"
#include "Messages.h"
#include "PlainPath.h"
#include "RegularFile.h"

namespace movra {

namespace {

// A movra list --format=text line: "PATH<TAB>SHA256<TAB>DIGEST" or "PATH<TAB>link<TAB>TARGET".
bool LooksLikeTextFormat(const std::string& line) {
    for (const char* kind : {"\tSHA256\t", "\tSHA512\t", "\tlink\t"})
        if (line.find(kind) != std::string::npos) return true;
    return false;
}

}  // namespace

BaselineReader::BaselineReader(WarnSink warn) : warn_(std::move(warn)) {}

BaselineReader::~BaselineReader() = default;

bool BaselineReader::Open(const std::string& file, bool zero, std::string& error) {
    error = OpenRegularFile(file, true, file_);
    if (!error.empty()) return false;
    const int fd = file_.get() >= 0 ? file_.get() : STDIN_FILENO;
    // A regular file is readable in parts, from where reading starts (standard input may have
    // been read from before).
    struct stat st {};
    const off_t start = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && start >= 0 && start <= st.st_size) {
        start_ = static_cast<uint64_t>(start);
        size_ = static_cast<uint64_t>(st.st_size) - start_;
        fd_ = fd;
        opened_ = st;
    }
    return Start([fd](char* buf, size_t n) -> long { return ::read(fd, buf, n); }, zero, error);
}

bool BaselineReader::OpenBytes(std::string bytes, bool zero, std::string& error) {
    bytes_ = std::move(bytes);
    size_ = bytes_.size();
    return Start(
        [this](char* buf, size_t n) -> long {
            const size_t take = std::min(n, bytes_.size() - bytesPos_);
            std::memcpy(buf, bytes_.data() + bytesPos_, take);
            bytesPos_ += take;
            return static_cast<long>(take);
        },
        zero, error);
}

bool BaselineReader::Start(LineReader::Source source, bool zero, std::string& error) {
    zero_ = zero;
    lines_.reset(new LineReader(std::move(source), zero ? '\0' : '\n', kMaxBaselineLine,
                                [this](std::string_view bytes) { Tap(bytes); }));
    sum_.reset(new SumLineParser(zero));
    // The first record says which format this is; a json one also its root and walk options.
    for (;;) {
        if (!NextLine(pending_, error)) {
            if (error.empty()) error = "no properly formatted line";
            return false;
        }
        if (IsSumFiller(pending_)) continue;
        break;
    }
    info_.json = pending_[0] == '{';
    if (!info_.json && LooksLikeTextFormat(pending_)) {
        SumLine probe;
        if (!SumLineParser(zero).Parse(pending_, probe)) {
            error = "this is movra's text format; write a baseline with movra list --format=sum or --format=json";
            return false;
        }
    }
    hasPending_ = true;
    firstLine_ = pending_.size();
    if (info_.json) {
        FileRecordCopy first;
        std::string why;
        if (!json_.Read(pending_, info_, first, why)) {
            error = Where(lines_->number()) + why;
            return false;
        }
    }
    return true;
}

size_t BaselineReader::EstimatedRecords() const {
    // A bound for what a strange first line may make of it: no record is shorter than a digest.
    constexpr size_t kShortest = 64, kMost = size_t{1} << 24;
    return static_cast<size_t>(std::min<uint64_t>(size_ / std::max(firstLine_ + 1, kShortest), kMost));
}

std::string BaselineReader::Where(size_t line) const {
    if (part_) return "";
    return (zero_ ? "record " : "line ") + std::to_string(line) + ": ";
}

void BaselineReader::Fail(size_t line, const std::string& why, std::string& error) {
    error = Where(line) + why;
    errorLine_ = line;
}

void BaselineReader::Say(size_t line, const std::string& text) {
    if (part_)
        said_.push_back({line, text});
    else
        warn_(Where(line) + text);
}

BaselineReader::BaselineReader(const BaselineReader& whole, uint64_t begin, uint64_t end)
    : warn_(whole.warn_),
      fd_(whole.fd_),
      start_(whole.start_),
      whole_(whole.fd_ < 0 ? &whole.bytes_ : nullptr),
      part_(true),
      json_(),
      zero_(whole.zero_),
      info_(whole.info_),
      roots_(whole.roots_) {
    sum_.reset(new SumLineParser(*whole.sum_));
    uint64_t at = begin;
    lines_.reset(new LineReader(
        [this, at, end](char* buf, size_t n) mutable -> long {
            const uint64_t limit = end != 0 ? end : UINT64_MAX;
            if (at >= limit) return 0;
            n = static_cast<size_t>(std::min<uint64_t>(n, limit - at));
            long got;
            if (whole_ != nullptr) {
                got = static_cast<long>(std::min<uint64_t>(n, whole_->size() - std::min<uint64_t>(at, whole_->size())));
                if (got > 0) std::memcpy(buf, whole_->data() + at, static_cast<size_t>(got));
            } else {
                got = static_cast<long>(::pread(fd_, buf, n, static_cast<off_t>(start_ + at)));
            }
            if (got > 0) at += static_cast<uint64_t>(got);
            return got;
        },
        zero_ ? '\0' : '\n', kMaxBaselineLine));
}

std::vector<uint64_t> BaselineReader::SplitPoints(size_t parts, uint64_t minBytes) const {
    std::vector<uint64_t> points;
    if (part_ || hasPending_ || (fd_ < 0 && bytes_.empty()) || info_.hashId == 0 ||
        (info_.json && (!info_.hasRoot || !info_.hasOptions)) || lines_->err() != 0 || lines_->tooLong())
        return points;
    const uint64_t begin = lines_->offset();
    const uint64_t size = fd_ < 0 ? bytes_.size() : size_;
    if (size <= begin || parts < 2) return points;
    const uint64_t step = std::max<uint64_t>(minBytes, (size - begin) / parts);
    points.push_back(begin);
    const char terminator = zero_ ? '\0' : '\n';
    std::string probe;
    for (uint64_t at = begin + step; at < size && points.size() < parts; at += step) {
        // The next line's start after at - 1; past a line longer than the probe, the next point.
        constexpr uint64_t kProbe = 64 * 1024;
        probe.resize(static_cast<size_t>(std::min<uint64_t>(kProbe, size - (at - 1))));
        const long got =
            fd_ < 0 ? static_cast<long>(probe.size())
                    : static_cast<long>(::pread(fd_, &probe[0], probe.size(), static_cast<off_t>(start_ + at - 1)));
        if (fd_ < 0) std::memcpy(&probe[0], bytes_.data() + at - 1, probe.size());
        if (got <= 0) break;
        const size_t end = std::string_view(probe.data(), static_cast<size_t>(got)).find(terminator);
        if (end == std::string_view::npos) continue;
        const uint64_t start = at - 1 + end + 1;
        if (start >= size) break;
        if (start > points.back()) points.push_back(start);
        at = std::max(at, start);
    }
    if (points.size() < 2) points.clear();
    return points;
}

void BaselineReader::HashWhole() {
    Sha256Stream whole;
    if (fd_ < 0) {
        whole.Update(bytes_);
        wholeSha256_ = whole.Hex();
        return;
    }
    // The bytes the parts were split on, of a file that stayed as it was opened: else the parts
    // may have read other bytes than these, and there is no digest to tell.
    std::string buf(1 << 20, '\0');
    for (uint64_t at = 0; at < size_;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - at));
        const ssize_t got = ::pread(fd_, &buf[0], want, static_cast<off_t>(start_ + at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            hashErr_ = got < 0 ? errno : EAGAIN;
            return;
        }
        whole.Update(std::string_view(buf.data(), static_cast<size_t>(got)));
        at += static_cast<uint64_t>(got);
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        hashErr_ = errno;
        return;
    }
    if (st.st_size != opened_.st_size || st.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
        st.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec || st.st_ctim.tv_sec != opened_.st_ctim.tv_sec ||
        st.st_ctim.tv_nsec != opened_.st_ctim.tv_nsec) {
        hashErr_ = EAGAIN;
        return;
    }
    wholeSha256_ = whole.Hex();
}

bool BaselineReader::NextLine(std::string& line, std::string& error) {
    if (!lines_->Next(line)) {
        if (lines_->tooLong())
            Fail(lines_->number(), "longer than " + std::to_string(kMaxBaselineLine) + " bytes", error);
        else if (lines_->err() != 0)
            error = ErrorText(lines_->err());
        return false;
    }
    if (zero_) return true;
    // No name or record holds one: this is a -z baseline, or not a baseline at all.
    if (line.find('\0') != std::string::npos) {
        Fail(lines_->number(), "a NUL byte (a baseline written with -z is read with check -z)", error);
        return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();  // written on Windows
    return true;
}

bool BaselineReader::Anchor(const std::string& name, std::string& path, std::string& why) const {
    std::string_view rel = name;
    if (!name.empty() && name[0] == '/') {
        bool below = false;
        for (const std::string& root : roots_) {
            const std::string prefix = root == "/" ? root : root + "/";
            if (name.compare(0, prefix.size(), prefix) == 0) {
                rel = std::string_view(name).substr(prefix.size());
                below = true;
                break;
            }
        }
        if (!below) {
            why = Quoted(name) + " is not below DIR";
            return false;
        }
    }
    if (!CollapsePath(rel, false, path)) {
        why = Quoted(name) + " goes through '..'";
        return false;
    }
    if (path.empty()) {
        why = Quoted(name) + " names DIR itself";
        return false;
    }
    return true;
}

bool BaselineReader::PendingOrNextLine(std::string& line, std::string& error) {
    if (!hasPending_) return NextLine(line, error);
    line.swap(pending_);
    hasPending_ = false;
    return true;
}

bool BaselineReader::TakeJson(std::string& line, BaselineEntry& e, std::string& error) {
    FileRecordCopy& read = record_;
    read.Clear();
    std::string why;
    if (!json_.Read(line, info_, read, why)) {
        Fail(e.line, why, error);
        return false;
    }
    if (!e.Take(std::move(read))) {
        Fail(e.line, "a \"digest\" that is not of the algorithm", error);
        return false;
    }
    return true;
}

bool BaselineReader::Next(BaselineEntry& e, std::string& error) {
    std::string& line = line_;
    SumLine& sum = sumLine_;
    for (;;) {
        e = BaselineEntry();
        if (!PendingOrNextLine(line, error)) return false;
        e.line = lines_->number();
        std::string why;
        if (info_.json) {
            if (line.empty()) continue;
            return TakeJson(line, e, error);
        }
        if (IsSumFiller(line)) continue;
        const int id = sum_->Parse(line, sum) ? HashIdOfLength(sum.digest.size()) : 0;
        if (id == 0 || (info_.hashId != 0 && id != info_.hashId)) {
            // As sha256sum -c: skipped and counted; --strict makes it fatal.
            ++improper_;
            Say(e.line, id == 0 ? "improperly formatted" : "a digest of another length than the first line's");
            continue;
        }
        info_.hashId = id;
        if (IsPlainPath(sum.name)) {
            e.path = std::move(sum.name);
        } else if (!Anchor(sum.name, e.path, why)) {
            Fail(e.line, why, error);
            return false;
        }
        if (!e.digest.SetHex(sum.digest)) {
            Fail(e.line, "a digest that is not hexadecimal", error);
            return false;
        }
        return true;
    }
}

std::string BaselineReader::Sha256() {
    if (hashErr_ != 0) return std::string();
    if (!wholeSha256_.empty()) return wholeSha256_;
    HashFromHere();
    return digest_->Hex();
}

void BaselineReader::Tap(std::string_view bytes) {
    // Held while little: what the first records are read from is hashed later, elsewhere.
    constexpr size_t kMostHeld = 1024 * 1024;
    if (!hashing_ && held_.size() + bytes.size() <= kMostHeld) {
        held_.append(bytes);
        return;
    }
    HashFromHere();
    digest_->Update(bytes);
}

void BaselineReader::HashFromHere() {
    if (!digest_) digest_.reset(new Sha256Stream);
    hashing_ = true;
    if (held_.empty()) return;
    digest_->Update(held_);
    held_ = std::string();
}

namespace {

bool SameContent(const BaselineEntry& first, const BaselineEntry& e) {
    return first.digest == e.digest && first.isLink == e.isLink && first.target() == e.target() &&
           first.hasStatus == e.hasStatus && first.size == e.size && first.mode == e.mode && first.uid == e.uid &&
           first.gid == e.gid && first.hasCapability == e.hasCapability && first.capability() == e.capability();
}

// e, listed again after first: warned about when it says the same, else the failure.
bool Repeated(BaselineReader& reader, const BaselineEntry& first, const BaselineEntry& e, std::string& error) {
    if (!SameContent(first, e)) {
        error = reader.Where(e.line) + Quoted(e.path) + " listed on line " + std::to_string(first.line) +
                " with other content";
        return false;
    }
    reader.Warn(reader.Where(e.line) + Quoted(e.path) + " listed again (as on line " + std::to_string(first.line) +
                ")");
    return true;
}

bool TooMany(const Baseline& b, size_t more, std::string& error) {
    if (b.entries.size() + more <= b.index.kMostEntries) return false;
    error = "more than " + std::to_string(b.index.kMostEntries) + " records";
    return true;
}

// Adds e as the next entry, unless its path is there already with the same content (warned
// about); false on other content.
bool AddEntry(BaselineReader& reader, Baseline& b, BaselineEntry&& next, std::string& error) {
    if (TooMany(b, 1, error)) return false;
    // Kept first and keyed by its own path; taken out again if it is a repetition.
    b.entries.push_back(std::move(next));
    const size_t earlier = b.index.Insert(b.entries.size() - 1);
    if (earlier == b.index.kNone) return true;
    if (!Repeated(reader, b.entries[earlier], b.entries.back(), error)) return false;
    b.entries.pop_back();
    return true;
}

bool Finish(BaselineReader& reader, Baseline& b, size_t improper, std::string& error) {
    b.info = reader.info();
    b.improper = improper;
    b.sha256 = reader.Sha256();
    if (b.entries.empty()) {
        error = "no properly formatted line";
        return false;
    }
    return true;
}

// Adds entries until stop says so after one, or to the end (end then true).
template <typename Stop>
bool AddEntries(BaselineReader& reader, Baseline& b, const Stop& stop, bool& end, std::string& error) {
    BaselineEntry next;
    end = false;
    while (reader.Next(next, error)) {
        if (!AddEntry(reader, b, std::move(next), error)) return false;
        if (stop()) return true;
    }
    if (!error.empty()) return false;
    end = true;
    return Finish(reader, b, reader.improper(), error);
}

// One part of a baseline read on a thread of its own: its entries and what it said, in order.
struct Part {
    std::unique_ptr<BaselineReader> reader;
    uint64_t bytes = 0;  // 0: to the end
    std::vector<BaselineEntry> entries;
    size_t count = 0;              // of entries, once they are moved into the whole
    size_t first = 0;              // the position of its first entry in the whole
    std::vector<size_t> repeated;  // positions of paths listed before
    std::string error;
    bool failed = false;
    std::exception_ptr thrown;
    std::thread thread;
};

// fn(part) for each part: apart, on a thread for each, all joined before this returns and the
// first exception thrown on any of them thrown again here; else here, in order.
template <typename Fn>
void OnEachPart(std::vector<Part>& parts, bool apart, const Fn& fn) {
    if (!apart) {
        for (Part& p : parts) fn(p);
        return;
    }
    struct JoinAll {
        std::vector<Part>& parts;
        ~JoinAll() {
            for (Part& p : parts)
                if (p.thread.joinable()) p.thread.join();
        }
    };
    {
        const JoinAll joinAll{parts};
        for (Part& p : parts)
            p.thread = std::thread([&fn, &p] {
                try {
                    fn(p);
                } catch (...) {
                    p.thrown = std::current_exception();
                }
            });
    }
    for (Part& p : parts)
        if (p.thrown) std::rethrow_exception(p.thrown);
}

void ReadPart(Part& p) {
    BaselineEntry e;
    while (p.reader->Next(e, p.error)) p.entries.push_back(std::move(e));
    p.failed = !p.error.empty();
}

// Sum lines whose form was not yet told when the parts were split: each part took it from its
// own lines, and one that took another than the lines before it told is read again knowing it
// (rare: lines of both forms after BSD ones).
void SettleSumForm(const BaselineReader& whole, const std::vector<uint64_t>& points, std::vector<Part>& parts) {
    int form = whole.sumForm();
    for (size_t i = 0; i < parts.size() && !(i > 0 && parts[i - 1].failed); ++i) {
        Part& p = parts[i];
        const int told = p.reader->sumForm();
        if (form == -1) form = told;
        if (told == -1 || told == form) continue;
        p.reader.reset(new BaselineReader(whole, points[i], i + 1 < points.size() ? points[i + 1] : 0));
        p.reader->SetSumForm(form);
        p.entries.clear();
        p.error.clear();
        ReadPart(p);
    }
}

// A reader for each part, of the lines from its point to the next one's.
std::vector<Part> MakeParts(const BaselineReader& reader, const std::vector<uint64_t>& points) {
    std::vector<Part> parts(points.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        Part& p = parts[i];
        const uint64_t end = i + 1 < points.size() ? points[i + 1] : 0;
        p.reader.reset(new BaselineReader(reader, points[i], end));
        p.bytes = end != 0 ? end - points[i] : 0;
    }
    return parts;
}

// Only the parts up to the first that failed count; each one's lines go on from the one before.
// Returns how many entries they hold, the parts that do not count left out.
size_t CountParts(const BaselineReader& reader, const Baseline& b, std::vector<Part>& parts) {
    size_t counted = 0, more = 0, base = reader.lines();
    for (Part& p : parts) {
        p.first = b.entries.size() + more;
        p.count = p.entries.size();
        for (BaselineEntry& e : p.entries) e.line += base;
        more += p.entries.size();
        base += p.reader->lines();
        ++counted;
        if (p.failed) break;
    }
    parts.resize(counted);
    return more;
}

// The parts' entries indexed at once, each part on its thread; each path listed again goes to
// the part it was read in (a part may have found the one that took its place in another).
void IndexParts(Baseline& b, std::vector<Part>& parts, size_t more, bool apart) {
    OnEachPart(parts, apart, [&b](Part& p) {
        const size_t end = p.first + p.count;
        for (size_t at = p.first; at < end; ++at) {
            constexpr size_t kAhead = 8;  // the index's slots are met at random: fetched ahead
            if (at + kAhead < end) b.index.Prefetch(b.entries[at + kAhead].path);
            const size_t later = b.index.InsertShared(at);
            if (later != b.index.kNone) p.repeated.push_back(later);
        }
    });
    std::vector<size_t> found;
    for (Part& p : parts) {
        found.insert(found.end(), p.repeated.begin(), p.repeated.end());
        p.repeated.clear();
    }
    std::sort(found.begin(), found.end());
    b.index.Added(more - found.size());
    for (Part& p : parts)
        for (const size_t at : found)
            if (at >= p.first && at < p.first + p.count) p.repeated.push_back(at);
}

// What the parts said, and each path they listed again, in the order of their lines, as one
// reader would have told them; nothing after the first failure. repeated: marks the paths
// listed again (empty: none); improper: the lines skipped, counted on.
bool TellParts(BaselineReader& reader, const Baseline& b, const std::vector<Part>& parts, std::vector<bool>& repeated,
               size_t& improper, std::string& error) {
    size_t base = reader.lines();
    for (const Part& p : parts) {
        const auto& said = p.reader->said();
        size_t s = 0;
        const auto sayUpTo = [&](size_t line) {
            for (; s < said.size() && said[s].line + base <= line; ++s)
                reader.Warn(reader.Where(base + said[s].line) + said[s].text);
        };
        for (const size_t at : p.repeated) {
            const BaselineEntry& e = b.entries[at];
            sayUpTo(e.line);
            if (!Repeated(reader, b.entries[b.index.Find(e.path)], e, error)) return false;
            if (repeated.empty()) repeated.resize(b.entries.size());
            repeated[at] = true;
        }
        if (p.failed) {
            const size_t line = p.reader->errorLine();
            sayUpTo(line != 0 ? base + line - 1 : SIZE_MAX);
            error = (line != 0 ? reader.Where(base + line) : "") + p.error;
            return false;
        }
        sayUpTo(SIZE_MAX);
        base += p.reader->lines();
        improper += p.reader->improper();
    }
    return true;
}

// The whole's SHA-256 (HashWhole), apart on a thread of its own while the parts are read: before
// them it was as long as their reading, and the verdicts wait for the load. Joined however the
// reading ends; Join throws again what the hashing threw (not apart: hashes there).
class WholeHash {
public:
    WholeHash(BaselineReader& reader, bool apart) : reader_(reader) {
        if (apart)
            thread_ = std::thread([this] {
                try {
                    reader_.HashWhole();
                } catch (...) {
                    failure_ = std::current_exception();
                }
            });
    }
    ~WholeHash() {
        if (thread_.joinable()) thread_.join();
    }
    WholeHash(const WholeHash&) = delete;
    WholeHash& operator=(const WholeHash&) = delete;
    void Join() {
        if (!thread_.joinable()) return reader_.HashWhole();
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    BaselineReader& reader_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// The parts read and indexed (apart: at once, each on a thread), then told in order as one
// reader would have: line numbers go on from the part before, and nothing after the first
// failure counts.
bool ReadParts(BaselineReader& reader, Baseline& b, const std::vector<uint64_t>& points, bool apart,
               std::string& error) {
    std::vector<Part> parts = MakeParts(reader, points);
    WholeHash hash(reader, apart);
    const size_t estimate = std::max<size_t>(reader.EstimatedRecords() / parts.size(), 16);
    OnEachPart(parts, apart, [estimate](Part& p) {
        p.entries.reserve(estimate + estimate / 8);
        ReadPart(p);
    });
    SettleSumForm(reader, points, parts);
    const size_t more = CountParts(reader, b, parts);
    if (TooMany(b, more, error)) return false;
    b.index.Reserve(b.entries.size() + more);
    for (Part& p : parts) b.entries.AddPart(std::move(p.entries));
    IndexParts(b, parts, more, apart);
    std::vector<bool> repeated;
    size_t improper = reader.improper();
    if (!TellParts(reader, b, parts, repeated, improper, error)) return false;
    if (!repeated.empty()) {
        // Rare: the index is made again without them.
        b.entries.Remove(repeated);
        b.index.Clear();
        for (size_t at = 0; at < b.entries.size(); ++at) b.index.Insert(at);
    }
    hash.Join();
    return Finish(reader, b, improper, error);
}

}  // namespace

void BaselineEntries::Remove(const std::vector<bool>& marked) {
    std::vector<std::vector<BaselineEntry>> kept(1);
    for (size_t p = 0; p < parts_.size(); ++p)
        for (size_t i = 0; i < parts_[p].size(); ++i)
            if (!marked[starts_[p] + i]) kept[0].push_back(std::move(parts_[p][i]));
    parts_.swap(kept);
    starts_.assign(1, 0);
}

bool ReadUntilAlgorithm(BaselineReader& reader, Baseline& b, bool& end, std::string& error) {
    return AddEntries(
        reader, b, [&] { return reader.info().hashId != 0; }, end, error);
}

bool ReadRest(BaselineReader& reader, Baseline& b, std::string& error, size_t parts, uint64_t minPart, size_t threads) {
    reader.HashFromHere();
    if (parts > 1) {
        const std::vector<uint64_t> points = reader.SplitPoints(parts, minPart);
        if (!points.empty()) return ReadParts(reader, b, points, threads == 0 || threads > 1, error);
    }
    // Room for all at once, here rather than before the first entries: those are read before
    // the walk starts, the rest while it runs.
    b.index.Reserve(b.entries.size() + reader.EstimatedRecords());
    bool end = false;
    return AddEntries(
        reader, b, [] { return false; }, end, error);
}

bool ReadBaseline(BaselineReader& reader, Baseline& b, std::string& error) { return ReadRest(reader, b, error); }

}  // namespace movra
