#include "JsonFields.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <variant>
#include <vector>

// Unoptimised builds would check the depth against the parser's bound (1024) and assert; none
// keeps anything per level of depth otherwise, and this reader reads any depth a line holds.
#define SIMDJSON_DEVELOPMENT_CHECKS 0
#include <simdjson.h>

#include "Messages.h"

namespace movra {

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Not simdjson's: an object has a key twice.
constexpr error_code kKeyTwice = simdjson::NUM_ERROR_CODES;

// simdjson 3.0's On-Demand parser takes a failed allocation of its string buffer (new
// (std::nothrow), unchecked) for success and then writes through null. Its buffer is reached
// here, by the one way C++ leaves to a private member (an explicit instantiation), to check it.
using StringBuffer = std::unique_ptr<uint8_t[]> od::parser::*;
StringBuffer StringBufferOf();
template <StringBuffer member>
struct ExposeStringBuffer {
    friend StringBuffer StringBufferOf() { return member; }
};
template struct ExposeStringBuffer<&od::parser::string_buf>;

// simdjson's first use sets up its implementation with allocations in code that lets no
// exception pass, so that a failed one would end the process. It is set up once, here: should
// one of them fail, a reserve goes back to the allocator and the allocation is tried again.
void FirstUse() {
    static std::once_flag done;
    std::call_once(done, [] {
        constexpr size_t kReserve = 64 * 1024;
        static void* reserve = nullptr;
        reserve = std::malloc(kReserve);
        if (reserve == nullptr) throw std::bad_alloc();  // not done: the next reader tries again
        const std::new_handler before = std::set_new_handler([] {
            std::free(reserve);
            reserve = nullptr;
            std::set_new_handler(nullptr);
        });
        static_cast<void>(simdjson::get_active_implementation());
        std::set_new_handler(before);
        std::free(reserve);
        reserve = nullptr;
    });
}

// What iterate would allocate for a document of length bytes, made here and checked.
error_code Grow(od::parser& parser, size_t length) {
    if (parser.capacity() >= length && parser.*StringBufferOf() != nullptr) return simdjson::SUCCESS;
    const error_code e = parser.allocate(length, parser.max_depth());
    if (e != simdjson::SUCCESS) return e;
    return parser.*StringBufferOf() != nullptr ? simdjson::SUCCESS : simdjson::MEMALLOC;
}

// An object or array being read: where it is, and where its keys begin on the stack of keys.
struct ObjectLevel {
    od::object_iterator at, end;
    size_t keys = 0;
};
struct ArrayLevel {
    od::array_iterator at, end;
};
struct Level {
    std::variant<ObjectLevel, ArrayLevel> open;
    bool started = false;  // at has been read from: the next step moves it on first
};

std::string Reason(error_code e, std::string_view twice) {
    switch (e) {
        case kKeyTwice:
            return "the key " + Quoted(twice) + " given twice";
        case simdjson::UTF8_ERROR:
            return "not a JSON object (bytes that are not UTF-8)";
        case simdjson::UNESCAPED_CHARS:
            return "not a JSON object (a control byte not escaped in a string)";
        case simdjson::STRING_ERROR:
            return "not a JSON object (an invalid escape in a string)";
        case simdjson::NUMBER_ERROR:
            return "not a JSON object (a number out of range or malformed)";
        case simdjson::MEMALLOC:
            throw std::bad_alloc();
        default:
            return "not a JSON object";
    }
}

// A key that is in [begin, end) twice, or end. A record's few keys are told apart by their
// lengths and ends, mostly without comparing their bytes; many are sorted.
template <typename It>
It Twice(It begin, It end) {
    constexpr std::ptrdiff_t kFew = 32;
    if (end - begin > kFew) {
        std::sort(begin, end);
        const It same = std::adjacent_find(begin, end);
        return same;
    }
    for (It a = begin; a != end; ++a)
        for (It b = a + 1; b != end; ++b)
            if (a->size() == b->size() && (a->empty() || (a->front() == b->front() && a->back() == b->back())) &&
                *a == *b)
                return a;
    return end;
}

}  // namespace

struct JsonFields::Impl {
    struct Field {
        std::string_view key;
        Value value;
    };
    od::parser parser;
    std::vector<Field> fields;
    std::vector<Member> members;         // of the object asked for
    std::vector<Value> elements;         // of its members' arrays
    std::vector<std::string_view> keys;  // of every nested object open, the innermost last
    std::vector<Level> levels;
    std::string_view twice;
    // The top-level keys of the last line whose keys were each once. A line with the same keys
    // in the same order has none twice either, and is asked the same names in the same order:
    // the field each constant name found, by the order it was asked in, is found again.
    std::vector<std::string> shape;
    std::vector<bool> plain;  // each shape key as its raw text: no '"', no '\\'
    bool sameShape = false;   // this line's keys are the shape
    // The text of the last nested objects read whole and found sound (a listing's "options",
    // the same on every line): the same bytes again are the same sound object, skipped unread.
    std::vector<std::string> sound;
    bool skipSound = true;      // false while a line is read again in full
    bool readAgain = false;     // an object could not be skipped: the line is to be read in full
    const char* end = nullptr;  // of the line's bytes
    od::document* doc = nullptr;
    struct Found {
        const char* name;
        size_t at;
    };
    std::vector<Found> found;
    size_t ask = 0;

    // The line into the fields; readAgain set where it is to be read again in full.
    error_code Read(std::string& line, std::string_view object);
    error_code ReadObject(std::string_view object);
    error_code ReadValue(od::value& v, Value& out);
    error_code ReadNested(od::value& v);
    bool Shaped(const od::field& field, size_t at, std::string_view& key) const;
    error_code ReadMembers(od::value& v, Value& out);
    error_code ReadElements(od::value& v, Member& m);
    error_code Check(od::value& v);
    error_code Visit(od::value& v);
    error_code Step();
    error_code CloseKeys(size_t start);
    error_code CloseShape(bool same);
    size_t Find(std::string_view name) const;
};

namespace {

error_code ReadNumber(od::value& v, JsonFields::Value& out) {
    using Value = JsonFields::Value;
    od::number n;
    if (v.get_number().get(n) != simdjson::SUCCESS) {
        // An integer past 64 bits is a number still, as a fraction is.
        double d;
        out.kind = Value::kOther;
        return v.get_double().get(d);
    }
    switch (n.get_number_type()) {
        case od::number_type::signed_integer:
            // -0 is an integer with a sign, as the JSON library tells it.
            out.kind = v.is_negative() ? Value::kSigned : Value::kUnsigned;
            out.number = static_cast<uint64_t>(n.get_int64());
            break;
        case od::number_type::unsigned_integer:
            out.kind = Value::kUnsigned;
            out.number = n.get_uint64();
            break;
        default:
            out.kind = Value::kOther;
    }
    return simdjson::SUCCESS;
}

error_code ReadScalar(od::value& v, od::json_type type, JsonFields::Value& out) {
    using Value = JsonFields::Value;
    switch (type) {
        case od::json_type::string:
            out.kind = Value::kString;
            return v.get_string().get(out.text);
        case od::json_type::number:
            return ReadNumber(v, out);
        case od::json_type::boolean:
            out.kind = Value::kBool;
            return v.get_bool().get(out.flag);
        case od::json_type::null: {
            out.kind = Value::kNull;
            bool null = false;
            const error_code e = v.is_null().get(null);
            return e != simdjson::SUCCESS ? e : null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
        }
        default:
            return simdjson::INCORRECT_TYPE;
    }
}

}  // namespace

// A value into out: a scalar as it is, an object or an array read whole and kept as its kind.
error_code JsonFields::Impl::ReadValue(od::value& v, Value& out) {
    od::json_type type;
    if (const error_code e = v.type().get(type)) return e;
    if (type == od::json_type::object) {
        out.kind = Value::kObject;
        return ReadNested(v);
    }
    if (type == od::json_type::array) {
        out.kind = Value::kArray;
        return Check(v);
    }
    return ReadScalar(v, type, out);
}

// An object read whole, or skipped where its text (to the next token) is one found sound before;
// where it is not, it is consumed all the same, and the line read again in full (readAgain).
error_code JsonFields::Impl::ReadNested(od::value& v) {
    constexpr size_t kSoundKept = 2, kLongestKept = 64 * 1024;
    if (skipSound && !sound.empty()) {
        od::object object;
        std::string_view text;
        const bool skipped =
            v.get_object().get(object) == simdjson::SUCCESS && object.raw_json().get(text) == simdjson::SUCCESS;
        readAgain = !skipped || std::find(sound.begin(), sound.end(), text) == sound.end();
        return readAgain ? simdjson::INCORRECT_TYPE : simdjson::SUCCESS;
    }
    const char* start = nullptr;
    const char* next = nullptr;
    if (const error_code e = v.current_location().get(start)) return e;
    if (const error_code e = Check(v)) return e;
    if (doc->current_location().get(next) != simdjson::SUCCESS || next <= start ||
        static_cast<size_t>(next - start) > kLongestKept)
        return simdjson::SUCCESS;
    if (sound.size() == kSoundKept) sound.erase(sound.begin());
    sound.emplace_back(start, static_cast<size_t>(next - start));
    return simdjson::SUCCESS;
}

// Reads v whole and drops it: every object and array in it in turn, on a stack of its own rather
// than the call stack, however deep they go.
error_code JsonFields::Impl::Check(od::value& v) {
    const size_t outer = levels.size();
    error_code e = Visit(v);
    while (e == simdjson::SUCCESS && levels.size() > outer) e = Step();
    return e;
}

// A scalar read; an object or array opened, to be read by Step.
error_code JsonFields::Impl::Visit(od::value& v) {
    od::json_type type;
    if (const error_code e = v.type().get(type)) return e;
    if (type == od::json_type::object) {
        od::object object;
        ObjectLevel level;
        level.keys = keys.size();
        if (const error_code e = v.get_object().get(object)) return e;
        if (const error_code e = object.begin().get(level.at)) return e;
        if (const error_code e = object.end().get(level.end)) return e;
        levels.push_back({level});
        return simdjson::SUCCESS;
    }
    if (type == od::json_type::array) {
        od::array array;
        ArrayLevel level;
        if (const error_code e = v.get_array().get(array)) return e;
        if (const error_code e = array.begin().get(level.at)) return e;
        if (const error_code e = array.end().get(level.end)) return e;
        levels.push_back({level});
        return simdjson::SUCCESS;
    }
    Value ignored;
    return ReadScalar(v, type, ignored);
}

// The next value of the innermost object or array visited, or its end.
error_code JsonFields::Impl::Step() {
    Level& top = levels.back();
    const bool moveOn = top.started;
    top.started = true;
    if (ObjectLevel* object = std::get_if<ObjectLevel>(&top.open)) {
        if (moveOn) ++object->at;
        if (!(object->at != object->end)) {
            const size_t start = object->keys;
            levels.pop_back();
            return CloseKeys(start);
        }
        od::field field;
        if (const error_code e = (*object->at).get(field)) return e;
        std::string_view key;
        if (const error_code e = field.unescaped_key().get(key)) return e;
        keys.push_back(key);
        return Visit(field.value());
    }
    ArrayLevel& array = std::get<ArrayLevel>(top.open);
    if (moveOn) ++array.at;
    if (!(array.at != array.end)) {
        levels.pop_back();
        return simdjson::SUCCESS;
    }
    od::value element;
    if (const error_code e = (*array.at).get(element)) return e;
    return Visit(element);
}

// The keys of the object that ends, from start on the stack: each once.
error_code JsonFields::Impl::CloseKeys(size_t start) {
    const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(start);
    const auto same = Twice(begin, keys.end());
    if (same != keys.end()) {
        twice = *same;
        return kKeyTwice;
    }
    keys.resize(start);
    return simdjson::SUCCESS;
}

// The top-level keys: each once, as they were on the last line of the same shape.
error_code JsonFields::Impl::CloseShape(bool same) {
    if (same) {
        sameShape = true;
        return simdjson::SUCCESS;
    }
    found.clear();
    // The top-level keys are told apart only here, where the shape is new.
    for (const Field& f : fields) keys.push_back(f.key);
    if (const error_code e = CloseKeys(0)) return e;
    shape.resize(fields.size());
    plain.resize(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        shape[i].assign(fields[i].key);
        plain[i] = shape[i].find_first_of("\"\\") == std::string::npos;
    }
    sameShape = true;
    return simdjson::SUCCESS;
}

// The members of the object asked for, each array among them with its elements.
error_code JsonFields::Impl::ReadMembers(od::value& v, Value& out) {
    od::json_type type;
    if (const error_code e = v.type().get(type)) return e;
    if (type != od::json_type::object) return ReadValue(v, out);
    out.kind = Value::kObject;
    od::object object;
    if (const error_code e = v.get_object().get(object)) return e;
    const size_t start = keys.size();
    for (auto read : object) {
        od::field field;
        if (const error_code e = std::move(read).get(field)) return e;
        Member m;
        if (const error_code e = field.unescaped_key().get(m.key)) return e;
        keys.push_back(m.key);
        od::value& value = field.value();
        if (const error_code e = value.type().get(type)) return e;
        const error_code e = type == od::json_type::array ? ReadElements(value, m) : ReadValue(value, m.value);
        if (e != simdjson::SUCCESS) return e;
        members.push_back(m);
    }
    return CloseKeys(start);
}

error_code JsonFields::Impl::ReadElements(od::value& v, Member& m) {
    m.value.kind = Value::kArray;
    m.first = elements.size();
    od::array array;
    if (const error_code e = v.get_array().get(array)) return e;
    for (auto read : array) {
        od::value element;
        if (const error_code e = read.get(element)) return e;
        Value value;
        if (const error_code e = ReadValue(element, value)) return e;
        elements.push_back(value);
    }
    m.count = elements.size() - m.first;
    return simdjson::SUCCESS;
}

// Whether the field's key is, as written, the shape's key at: then key views it in the line.
bool JsonFields::Impl::Shaped(const od::field& field, size_t at, std::string_view& key) const {
    if (at >= shape.size() || !plain[at]) return false;
    // The bytes of the key and its closing quote, within the line: none of them a backslash.
    const std::string& want = shape[at];
    const char* raw = field.key().raw();
    if (static_cast<size_t>(end - raw) <= want.size() || raw[want.size()] != '"' ||
        std::memcmp(raw, want.data(), want.size()) != 0)
        return false;
    key = std::string_view(raw, want.size());
    return true;
}

error_code JsonFields::Impl::ReadObject(std::string_view object) {
    od::object top;
    if (const error_code e = doc->get_object().get(top)) return e;
    bool same = true;
    for (auto read : top) {
        od::field field;
        if (const error_code e = std::move(read).get(field)) return e;
        // Filled in place: a field made apart and copied in cost a stall per copy, on every key.
        Field& f = fields.emplace_back();
        same = same && Shaped(field, fields.size() - 1, f.key);
        if (!same)
            if (const error_code e = field.unescaped_key().get(f.key)) return e;
        const error_code e = !object.empty() && f.key == object ? ReadMembers(field.value(), f.value)
                                                                : ReadValue(field.value(), f.value);
        if (e != simdjson::SUCCESS) return e;
    }
    if (const error_code e = CloseShape(same && fields.size() == shape.size())) return e;
    // Nothing after the object but blanks.
    const error_code after = doc->current_location().error();
    return after == simdjson::OUT_OF_BOUNDS ? simdjson::SUCCESS : simdjson::TAPE_ERROR;
}

JsonFields::JsonFields() : impl_(new Impl) { FirstUse(); }
JsonFields::~JsonFields() = default;

error_code JsonFields::Impl::Read(std::string& line, std::string_view object) {
    fields.clear();
    members.clear();
    elements.clear();
    keys.clear();
    levels.clear();
    ask = 0;
    sameShape = false;
    readAgain = false;
    const std::string_view bom = "\xef\xbb\xbf";  // skipped, as the JSON library skips it
    const size_t from = line.compare(0, bom.size(), bom) == 0 ? bom.size() : 0;
    od::document read;
    error_code e = Grow(parser, line.size() - from);
    if (e == simdjson::SUCCESS)
        e = parser.iterate(line.data() + from, line.size() - from, line.capacity() - from).get(read);
    end = line.data() + line.size();
    doc = &read;
    if (e == simdjson::SUCCESS) e = ReadObject(object);
    doc = nullptr;
    return e;
}

bool JsonFields::Parse(std::string& line, std::string_view object, std::string& why) {
    Impl& m = *impl_;
    if (line.capacity() < line.size() + simdjson::SIMDJSON_PADDING)
        line.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    error_code e = m.Read(line, object);
    if (m.readAgain) {
        m.skipSound = false;
        e = m.Read(line, object);
        m.skipSound = true;
    }
    // What a deeply nested line took is given back (the next lines of a listing take little).
    constexpr size_t kKeptLevels = 4096;
    if (m.levels.capacity() > kKeptLevels) std::vector<Level>().swap(m.levels);
    if (m.keys.capacity() > kKeptLevels) std::vector<std::string_view>().swap(m.keys);
    if (e == simdjson::SUCCESS) return true;
    why = Reason(e, m.twice);
    return false;
}

size_t JsonFields::Impl::Find(std::string_view name) const {
    size_t at = fields.size();
    while (at-- > 0 && fields[at].key != name) {
    }
    return at;  // SIZE_MAX: none
}

JsonFields::Value JsonFields::Get(std::string_view name) const {
    const size_t at = impl_->Find(name);
    return at < impl_->fields.size() ? impl_->fields[at].value : Value();
}

JsonFields::Value JsonFields::Get(const char* name) const {
    Impl& m = *impl_;
    const size_t ask = m.ask++;
    if (!m.sameShape) return Get(std::string_view(name));
    if (ask < m.found.size() && m.found[ask].name == name) {
        const size_t at = m.found[ask].at;
        return at < m.fields.size() ? m.fields[at].value : Value();
    }
    const size_t at = m.Find(name);
    constexpr size_t kMostAsked = 64;
    if (ask < m.found.size())
        m.found[ask] = {name, at};
    else if (ask < kMostAsked)
        m.found.push_back({name, at});
    return at < m.fields.size() ? m.fields[at].value : Value();
}

const std::vector<JsonFields::Member>& JsonFields::Members() const { return impl_->members; }

const JsonFields::Value& JsonFields::Element(size_t at) const { return impl_->elements[at]; }

}  // namespace movra
