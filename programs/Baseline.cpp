#include "Baseline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Descriptor.h"
#include "Escape.h"
#include "InterfaceMovra.h"
#include "Messages.h"

namespace movra {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Records of a file descriptor, split at one terminator byte.
class RecordReader {
public:
    explicit RecordReader(int fd) : fd_(fd) {}

    // The terminator: NUL when the first chunk holds one (a -z listing), newline otherwise.
    bool Start(char& terminator) {
        if (!Fill()) return false;
        terminator_ = buf_.find('\0') != std::string::npos ? '\0' : '\n';
        terminator = terminator_;
        return true;
    }
    // False at the end or on a read error (err() tells).
    bool Next(std::string& record) {
        for (;;) {
            // Bytes already searched are not searched again: a long record costs its length.
            const size_t end = buf_.find(terminator_, std::max(pos_, scanned_));
            if (end != std::string::npos) {
                record.assign(buf_, pos_, end - pos_);
                pos_ = end + 1;
                return true;
            }
            buf_.erase(0, pos_);
            pos_ = 0;
            scanned_ = buf_.size();
            const size_t before = buf_.size();
            if (!Fill()) return false;
            if (buf_.size() == before) {  // end of file: a last record without terminator
                if (buf_.empty()) return false;
                record.swap(buf_);
                buf_.clear();
                return true;
            }
        }
    }
    int err() const { return err_; }

private:
    bool Fill() {
        const size_t old = buf_.size();
        buf_.resize(old + kChunk);
        for (;;) {
            const ssize_t n = ::read(fd_, &buf_[old], kChunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err_ = errno;
                buf_.resize(old);
                return false;
            }
            buf_.resize(old + static_cast<size_t>(n));
            return true;
        }
    }

    int fd_;
    char terminator_ = '\n';
    std::string buf_;
    size_t pos_ = 0;
    size_t scanned_ = 0;
    int err_ = 0;
};

int HashIdOfLength(size_t digestLen) {
    if (digestLen == 64) return HASH_ID_SHA256;
    if (digestLen == 128) return HASH_ID_SHA512;
    return 0;
}

bool IsLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// "DIGEST  NAME" or "DIGEST *NAME"; "\" before the digest when the name is escaped.
bool ParseSumLine(const std::string& line, bool zero, BaselineEntry& e, std::string& error) {
    const bool escaped = !zero && !line.empty() && line[0] == '\\';
    const size_t start = escaped ? 1 : 0;
    const size_t space = line.find(' ', start);
    if (space == std::string::npos || space + 2 > line.size() || (line[space + 1] != ' ' && line[space + 1] != '*')) {
        error = "not a \"DIGEST  NAME\" line";
        return false;
    }
    e.digest = line.substr(start, space - start);
    for (char& c : e.digest)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (HashIdOfLength(e.digest.size()) == 0 || !IsLowerHex(e.digest)) {
        error = "not a SHA-256 or SHA-512 digest";
        return false;
    }
    const std::string name = line.substr(space + 2);
    if (!escaped) {
        e.path = name;
    } else if (!UnescapeSum(name, e.path)) {
        error = "an escape sha256sum does not write";
        return false;
    }
    if (e.path.empty()) {
        error = "no name";
        return false;
    }
    return true;
}

bool GetUnsigned(const nlohmann::json& o, const char* name, uint64_t& value) {
    const auto it = o.find(name);
    if (it == o.end() || !it->is_number_unsigned()) return false;
    value = it->get<uint64_t>();
    return true;
}

bool ParseJsonLine(const std::string& line, Baseline& b, BaselineEntry& e, std::string& error) {
    const nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
    if (o.is_discarded() || !o.is_object()) {
        error = "not a JSON object";
        return false;
    }
    if (!GetBytesField(o, "path", e.path) || e.path.empty()) {
        error = "no \"path\"";
        return false;
    }
    const auto digest = o.find("digest");
    if (digest != o.end() && digest->is_string()) e.digest = digest->get<std::string>();
    const auto algorithm = o.find("algorithm");
    if (algorithm != o.end()) {
        const int id = !algorithm->is_string()  ? -1
                       : *algorithm == "SHA256" ? HASH_ID_SHA256
                       : *algorithm == "SHA512" ? HASH_ID_SHA512
                                                : -1;
        if (id < 0 || (b.hashId != 0 && id != b.hashId)) {
            error = "an \"algorithm\" other than the first record's, or not SHA256/SHA512";
            return false;
        }
        b.hashId = id;
    }
    if (!e.digest.empty() && (HashIdOfLength(e.digest.size()) != b.hashId || !IsLowerHex(e.digest))) {
        error = "a \"digest\" that is not of the algorithm";
        return false;
    }
    uint64_t size = 0, mode = 0, uid = 0, gid = 0;
    if (GetUnsigned(o, "size", size) && GetUnsigned(o, "mode", mode) && GetUnsigned(o, "uid", uid) &&
        GetUnsigned(o, "gid", gid)) {
        e.hasStatus = true;
        e.size = size;
        e.mode = static_cast<uint32_t>(mode);
        e.uid = static_cast<uint32_t>(uid);
        e.gid = static_cast<uint32_t>(gid);
    }
    if (o.contains("target")) {
        e.isLink = true;
        if (!GetBytesField(o, "target", e.target)) {
            error = "a malformed \"target\"";
            return false;
        }
    }
    if (o.contains("root")) {
        std::string root;
        if (!GetBytesField(o, "root", root) || (b.hasRoot && root != b.root)) {
            error = "a \"root\" other than the first record's";
            return false;
        }
        b.root = root;
        b.hasRoot = true;
    }
    if (!b.hasOptions && o.contains("options")) {
        if (!OptionsFromJson(o["options"], b.options)) {
            error = "malformed \"options\"";
            return false;
        }
        b.hasOptions = true;
    }
    return true;
}

}  // namespace

bool ReadBaseline(const std::string& file, Baseline& b, std::string& error) {
    Descriptor fd(file == "-" ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        error = ErrorText(errno);
        return false;
    }
    RecordReader reader(fd.get());
    char terminator = '\n';
    if (!reader.Start(terminator)) {
        error = ErrorText(reader.err());
        return false;
    }
    const bool zero = terminator == '\0';
    std::string record;
    bool first = true;
    for (size_t number = 1; reader.Next(record); ++number) {
        if (record.empty()) continue;
        if (first) b.json = record[0] == '{';
        first = false;
        BaselineEntry e;
        std::string why;
        const bool ok = b.json ? ParseJsonLine(record, b, e, why) : ParseSumLine(record, zero, e, why);
        if (ok && !b.json) {
            const int id = HashIdOfLength(e.digest.size());
            if (b.hashId != 0 && id != b.hashId) {
                why = "a digest of another length than the first line's";
            } else {
                b.hashId = id;
            }
        }
        if (ok && why.empty() && !b.index.emplace(e.path, b.entries.size()).second)
            why = Quoted(e.path) + " appears twice";
        if (!ok || !why.empty()) {
            error = (zero ? "record " : "line ") + std::to_string(number) + ": " + why;
            return false;
        }
        b.entries.push_back(std::move(e));
    }
    if (reader.err() != 0) {
        error = ErrorText(reader.err());
        return false;
    }
    return true;
}

}  // namespace movra
