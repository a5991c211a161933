#include "JsonLine.h"

#include <cstdint>
#include <cstring>

#include "Escape.h"

namespace movra {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Eight bytes at a time: a string's bytes are told apart from its end, escapes and controls
// a word at once, and the first of them in a word by its lowest mark.
constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
// Non-zero where some byte of w is below n (n at most 0x80).
constexpr uint64_t AnyBelow(uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr uint64_t AnyZero(uint64_t w) { return AnyBelow(w, 1); }

bool Stops(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Where the run of plain bytes from at ends: at a '"', a '\\', a control byte or the end;
// ascii: whether the run is ASCII.
size_t PlainRun(std::string_view in, size_t at, bool& ascii) {
    uint64_t high = 0;
    for (; at + 8 <= in.size(); at += 8) {
        uint64_t w;
        std::memcpy(&w, in.data() + at, 8);
        const uint64_t stops = AnyZero(w ^ (kOnes * '"')) | AnyZero(w ^ (kOnes * '\\')) | AnyBelow(w, 0x20);
        if (stops == 0) {
            high |= w;
            continue;
        }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // The lowest byte marked is a stop for certain (a false mark only follows a true one).
        const unsigned before = static_cast<unsigned>(__builtin_ctzll(stops)) / 8;
        if (before != 0) high |= w & (~uint64_t{0} >> (64 - 8 * before));
        ascii = (high & kHighs) == 0;
        return at + before;
#else
        break;
#endif
    }
    for (; at < in.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(in[at]);
        if (Stops(c)) break;
        high |= c;
    }
    ascii = (high & kHighs) == 0;
    return at;
}

}  // namespace

void JsonLine::SkipBlanks() {
    while (pos_ < in_.size() && IsBlank(in_[pos_])) ++pos_;
}

bool JsonLine::Parse(std::string_view line) {
    in_ = line;
    pos_ = 0;
    decoded_.clear();
    decoded_.reserve(line.size());
    ask_ = 0;
    if (!leads_.empty() && ParseLikeLast()) return true;
    pos_ = 0;
    decoded_.clear();
    return ParseAll();
}

bool JsonLine::ParseAll() {
    fields_.clear();
    leads_.clear();
    asked_.clear();
    std::vector<size_t> starts, ends;  // of each value
    SkipBlanks();
    if (pos_ == in_.size() || in_[pos_] != '{') return false;
    ++pos_;
    SkipBlanks();
    if (pos_ < in_.size() && in_[pos_] == '}') {
        ++pos_;
    } else {
        for (;;) {
            Field f;
            SkipBlanks();
            if (!ParseString(f.key)) return false;
            SkipBlanks();
            if (pos_ == in_.size() || in_[pos_] != ':') return false;
            ++pos_;
            SkipBlanks();
            starts.push_back(pos_);
            if (!ParseValue(f.value)) return false;
            ends.push_back(pos_);
            fields_.push_back(f);
            SkipBlanks();
            if (pos_ == in_.size()) return false;
            const char c = in_[pos_++];
            if (c == '}') break;
            if (c != ',') return false;
        }
    }
    SkipBlanks();
    if (pos_ != in_.size()) return false;
    LearnShape(starts, ends);
    return true;
}

void JsonLine::LearnShape(const std::vector<size_t>& starts, const std::vector<size_t>& ends) {
    shape_.clear();
    for (size_t i = 0; i < fields_.size(); ++i) {
        const size_t from = i == 0 ? 0 : ends[i - 1];
        const Lead lead{shape_.size(), starts[i] - from, 0, 0};
        shape_.append(in_.substr(from, lead.size));
        leads_.push_back(lead);
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].value.kind != Value::kOther) continue;
        leads_[i].nestedAt = shape_.size();
        leads_[i].nested = ends[i] - starts[i];
        shape_.append(in_.substr(starts[i], leads_[i].nested));
    }
    // The keys outlive this line: views into the shape from now on, once it is whole.
    std::vector<size_t> keyAt(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) {
        keyAt[i] = shape_.size();
        shape_.append(fields_[i].key);
    }
    for (size_t i = 0; i < fields_.size(); ++i)
        fields_[i].key = std::string_view(shape_).substr(keyAt[i], fields_[i].key.size());
}

// The same keys in the same bytes as the last line parsed in full, each value read as ParseAll
// reads it, a nested one that is byte for byte the last one's without reading it again. False
// on the first byte that differs: the line is then parsed in full.
bool JsonLine::ParseLikeLast() {
    for (size_t i = 0; i < leads_.size(); ++i) {
        const Lead& lead = leads_[i];
        if (in_.compare(pos_, lead.size, shape_, lead.at, lead.size) != 0) return false;
        pos_ += lead.size;
        Value& value = fields_[i].value;
        if (lead.nested != 0 && in_.compare(pos_, lead.nested, shape_, lead.nestedAt, lead.nested) == 0) {
            pos_ += lead.nested;
            value = Value();
            value.kind = Value::kOther;
            continue;
        }
        value = Value();
        if (!ParseValue(value)) return false;
    }
    SkipBlanks();
    if (pos_ == in_.size() || in_[pos_] != '}') return false;
    ++pos_;
    SkipBlanks();
    return pos_ == in_.size();
}

size_t JsonLine::Find(const char* name) const {
    const size_t n = std::strlen(name);
    for (size_t i = fields_.size(); i-- > 0;) {
        const std::string_view key = fields_[i].key;
        if (key.size() == n && n > 0 && key[0] == name[0] && key[n - 1] == name[n - 1] &&
            std::memcmp(key.data(), name, n) == 0)
            return i;
    }
    return kNoField;
}

JsonLine::Value JsonLine::Get(const char* name) const {
    // Lines of one shape are asked the same names in the same order: each found where it was.
    size_t at;
    if (ask_ < asked_.size() && asked_[ask_].first == name) {
        at = asked_[ask_].second;
    } else {
        at = Find(name);
        if (ask_ < asked_.size())
            asked_[ask_] = {name, at};
        else
            asked_.emplace_back(name, at);
    }
    ++ask_;
    return at == kNoField ? Value() : fields_[at].value;
}

bool JsonLine::ParseValue(Value& value) {
    if (pos_ == in_.size()) return false;
    const char c = in_[pos_];
    const auto literal = [&](std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    };
    if (c == '"') {
        value.kind = Value::kString;
        return ParseString(value.text);
    }
    if (c == '{' || c == '[') {
        value.kind = Value::kOther;
        return ParseNested();
    }
    if (c == 't' || c == 'f') {
        value.kind = Value::kBool;
        value.flag = c == 't';
        return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
        value.kind = Value::kNull;
        return literal("null");
    }
    return ParseNumber(value);
}

// Only what is sure to be an unsigned integer to the library: no sign, fraction or exponent, no
// leading zero, at most 2^64 - 1.
bool JsonLine::ParseNumber(Value& value) {
    const size_t start = pos_;
    uint64_t n = 0;
    constexpr size_t kSafeDigits = 19;  // below 2^64 whatever they are
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
        const unsigned digit = static_cast<unsigned>(in_[pos_] - '0');
        if (pos_ - start >= kSafeDigits && n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
        ++pos_;
    }
    if (pos_ == start || (in_[start] == '0' && pos_ - start > 1)) return false;
    if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) return false;
    value.kind = Value::kUnsigned;
    value.number = n;
    return true;
}

bool JsonLine::ParseString(std::string_view& out) {
    if (pos_ == in_.size() || in_[pos_] != '"') return false;
    ++pos_;
    const size_t start = decoded_.size();
    bool escaped = false;  // else out is a view of the line itself
    for (;;) {
        bool ascii = true;
        const size_t plain = PlainRun(in_, pos_, ascii);
        const std::string_view run = in_.substr(pos_, plain - pos_);
        if (!ascii && !IsValidUtf8(run)) return false;
        pos_ = plain;
        if (pos_ == in_.size() || static_cast<unsigned char>(in_[pos_]) < 0x20) return false;
        if (in_[pos_] == '"' && !escaped) {
            ++pos_;
            out = run;
            return true;
        }
        escaped = true;
        decoded_.append(run.data(), run.size());
        if (in_[pos_++] == '"') break;
        if (pos_ == in_.size()) return false;
        const char e = in_[pos_++];
        const char* const from = "\"\\/bfnrt";
        const char* const to = "\"\\/\b\f\n\r\t";
        const char* const at = std::strchr(from, e);
        if (e == '\0' || at == nullptr) return false;  // \u, or not an escape
        decoded_ += to[at - from];
    }
    out = std::string_view(decoded_.data() + start, decoded_.size() - start);
    return true;
}

// A nested object or array, checked and skipped.
bool JsonLine::ParseNested() {
    std::vector<char>& open = open_;
    open.clear();
    for (;;) {
        SkipBlanks();
        if (pos_ == in_.size()) return false;
        const char c = in_[pos_];
        if (c == '{' || c == '[') {
            open.push_back(c);
            ++pos_;
            SkipBlanks();
            if (pos_ < in_.size() && in_[pos_] == (c == '{' ? '}' : ']')) {
                ++pos_;
                open.pop_back();
            } else {
                if (c == '{') {
                    std::string_view key;
                    if (!ParseString(key)) return false;
                    SkipBlanks();
                    if (pos_ == in_.size() || in_[pos_++] != ':') return false;
                }
                continue;  // to the first value
            }
        } else {
            Value v;
            if (!ParseValue(v)) return false;
        }
        // After a value: a separator, or the end of what holds it.
        for (;;) {
            if (open.empty()) return true;
            SkipBlanks();
            if (pos_ == in_.size()) return false;
            const char next = in_[pos_++];
            if (next == ',') {
                if (open.back() == '{') {
                    SkipBlanks();
                    std::string_view key;
                    if (!ParseString(key)) return false;
                    SkipBlanks();
                    if (pos_ == in_.size() || in_[pos_++] != ':') return false;
                }
                break;
            }
            if (next != (open.back() == '{' ? '}' : ']')) return false;
            open.pop_back();
        }
    }
}

}  // namespace movra
