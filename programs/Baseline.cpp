#include "Baseline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Crypto.h"
#include "Escape.h"
#include "Formats.h"
#include "JsonCodec.h"
#include "Messages.h"

namespace movra {

namespace {

// path relative to the root, without "." or empty components; false on "..".
bool Normalize(std::string_view path, std::string& out) {
    out.clear();
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(i, end - i);
        if (part == "..") return false;
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        i = end + 1;
    }
    return true;
}

// A movra list --format=text line: "PATH<TAB>SHA256<TAB>DIGEST" or "PATH<TAB>link<TAB>TARGET".
bool LooksLikeTextFormat(const std::string& line) {
    for (const char* kind : {"\tSHA256\t", "\tSHA512\t", "\tlink\t"})
        if (line.find(kind) != std::string::npos) return true;
    return false;
}

}  // namespace

BaselineReader::BaselineReader(WarnSink warn) : warn_(std::move(warn)), digest_(new Sha256Stream) {}

BaselineReader::~BaselineReader() = default;

bool BaselineReader::Open(const std::string& file, bool zero, std::string& error) {
    const bool isStdin = file == "-";
    file_.reset(isStdin ? -1 : open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    const int fd = isStdin ? STDIN_FILENO : file_.get();
    if (fd < 0) {
        error = ErrorText(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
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
                                [this](std::string_view bytes) { digest_->Update(bytes); }));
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
    if (info_.json) {
        BaselineEntry first;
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
    return static_cast<size_t>(std::min<uint64_t>(size_ / std::max(pending_.size() + 1, kShortest), kMost));
}

std::string BaselineReader::Where(size_t line) const {
    return (zero_ ? "record " : "line ") + std::to_string(line) + ": ";
}

bool BaselineReader::NextLine(std::string& line, std::string& error) {
    if (!lines_->Next(line)) {
        if (lines_->tooLong())
            error = Where(lines_->number()) + "longer than " + std::to_string(kMaxBaselineLine) + " bytes";
        else if (lines_->err() != 0)
            error = ErrorText(lines_->err());
        return false;
    }
    if (zero_) return true;
    // No name or record holds one: this is a -z baseline, or not a baseline at all.
    if (line.find('\0') != std::string::npos) {
        error = Where(lines_->number()) + "a NUL byte (a baseline written with -z is read with check -z)";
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
    if (!Normalize(rel, path)) {
        why = Quoted(name) + " goes through '..'";
        return false;
    }
    if (path.empty()) {
        why = Quoted(name) + " names DIR itself";
        return false;
    }
    return true;
}

bool BaselineReader::Next(BaselineEntry& e, std::string& error) {
    std::string line;
    for (;;) {
        e = BaselineEntry();
        if (hasPending_) {
            line.swap(pending_);
            hasPending_ = false;
        } else if (!NextLine(line, error)) {
            return false;
        }
        e.line = lines_->number();
        std::string why;
        if (info_.json) {
            if (line.empty()) continue;
            if (!json_.Read(line, info_, e, why)) {
                error = Where(e.line) + why;
                return false;
            }
            return true;
        }
        if (IsSumFiller(line)) continue;
        SumLine sum;
        const int id = sum_->Parse(line, sum) ? HashIdOfLength(sum.digest.size()) : 0;
        if (id == 0 || (info_.hashId != 0 && id != info_.hashId)) {
            // As sha256sum -c: skipped and counted; --strict makes it fatal.
            ++improper_;
            warn_(Where(e.line) +
                  (id == 0 ? "improperly formatted" : "a digest of another length than the first line's"));
            continue;
        }
        info_.hashId = id;
        if (!Anchor(sum.name, e.path, why)) {
            error = Where(e.line) + why;
            return false;
        }
        e.digest = std::move(sum.digest);
        return true;
    }
}

std::string BaselineReader::Sha256() const { return digest_->Hex(); }

namespace {

// Adds entries until stop says so after one, or to the end (end then true).
template <typename Stop>
bool AddEntries(BaselineReader& reader, Baseline& b, const Stop& stop, bool& end, std::string& error) {
    BaselineEntry next;
    end = false;
    if (b.entries.empty()) b.index.Reserve(reader.EstimatedRecords());
    while (reader.Next(next, error)) {
        // Kept first and keyed by a view of its own path; taken out again if it is a repetition.
        b.entries.push_back(std::move(next));
        const BaselineEntry& e = b.entries.back();
        const size_t earlier = b.index.Insert(b.entries.size() - 1);
        if (earlier != b.index.kNone) {
            const BaselineEntry& first = b.entries[earlier];
            const bool same = first.digest == e.digest && first.isLink == e.isLink && first.target == e.target &&
                              first.hasStatus == e.hasStatus && first.size == e.size && first.mode == e.mode &&
                              first.uid == e.uid && first.gid == e.gid && first.hasCapability == e.hasCapability &&
                              first.capability == e.capability;
            if (!same) {
                error = reader.Where(e.line) + Quoted(e.path) + " listed on line " + std::to_string(first.line) +
                        " with other content";
                return false;
            }
            reader.Warn(reader.Where(e.line) + Quoted(e.path) + " listed again (as on line " +
                        std::to_string(first.line) + ")");
            b.entries.pop_back();
        }
        if (stop()) return true;
    }
    if (!error.empty()) return false;
    end = true;
    b.info = reader.info();
    b.improper = reader.improper();
    b.sha256 = reader.Sha256();
    if (b.entries.empty()) {
        error = "no properly formatted line";
        return false;
    }
    return true;
}

}  // namespace

bool ReadUntilAlgorithm(BaselineReader& reader, Baseline& b, bool& end, std::string& error) {
    return AddEntries(
        reader, b, [&] { return reader.info().hashId != 0; }, end, error);
}

bool ReadRest(BaselineReader& reader, Baseline& b, std::string& error) {
    bool end = false;
    return AddEntries(
        reader, b, [] { return false; }, end, error);
}

bool ReadBaseline(BaselineReader& reader, Baseline& b, std::string& error) { return ReadRest(reader, b, error); }

}  // namespace movra
