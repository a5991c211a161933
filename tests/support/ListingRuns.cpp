/*
 * Drives the library's table listing and its streaming listing from a test, and turns what they
 * deliver into records that can be searched and compared. On the streaming side three callbacks
 * share one Context: they copy records and warnings into a StreamRun and note breaches of the
 * contract as texts in its faults, which the test can assert on after the run. The other functions
 * carry a table run across a process boundary as bytes, get reference digests from command line
 * tools and prepare a directory with mixed execute bits.
 */
#include "ListingRuns.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Tools.h"

namespace movratest {

const NMovraRecord* TableRun::Find(const std::wstring& dir, const std::wstring& name) const {
    for (const auto& r : records)
        if (r.dir == dir && r.name == name) return &r;
    return nullptr;
}

std::vector<std::wstring> TableRun::Texts(NLogLevel level) const {
    std::vector<std::wstring> out;
    for (const auto& m : msgs)
        if (m.level == level) out.push_back(m.text);
    return out;
}

static_assert(offsetof(CountingBuffer, arr) == 0, "the record is handed over as itself");

// self is the address of arr, which is at offset 0 and so is the address of the whole buffer too;
// the cast back to reach writes depends on that.
void CountingBuffer::Write(void* self, const char* src, size_t len) {
    ++reinterpret_cast<CountingBuffer*>(self)->writes;
    NDynArray__WriteDataImpl(self, src, len);
}

// The bytes are decoded whatever the call returned, so rc and decoded have to be checked
// separately.
TableRun RunTable(const std::wstring& root, bool withLog, int hashId, int toolId) {
    TableRun t;
    CountingBuffer buf;
    NUnvLog log(RecordLog, NUnvLog::FlagsNoInsertPidTid, &t.msgs);
    t.rc = GetDirFilesEncodeHash02(&buf.arr, root.c_str(), hashId, toolId, withLog ? &log : nullptr);
    t.writes = buf.writes;
    t.bytes.assign(buf.arr.arr.begin(), buf.arr.arr.end());
    t.decoded = NDecodeListing(t.bytes.data(), t.bytes.size(), t.records, t.decodeError);
    return t;
}

// The layout is 4 bytes of rc, 4 bytes of writes, then the listing's bytes up to the end. The
// integers are in the machine's own byte order, as both ends are processes of one program.
std::string ToChild(const TableRun& run) {
    return std::string(reinterpret_cast<const char*>(&run.rc), 4) +
           std::string(reinterpret_cast<const char*>(&run.writes), 4) + run.bytes;
}

TableRun FromChild(const ChildOutcome& child) {
    TableRun t;
    // Less than 8 bytes cannot hold the two integers. An empty result, for instance, records a
    // test failure and gives back the default run, whose rc is -1.
    if (child.result.size() < 8) {
        ADD_FAILURE() << "child: " << child.result;
        return t;
    }
    std::memcpy(&t.rc, child.result.data(), 4);
    std::memcpy(&t.writes, child.result.data() + 4, 4);
    t.bytes = child.result.substr(8);
    t.decoded = NDecodeListing(t.bytes.data(), t.bytes.size(), t.records, t.decodeError);
    EXPECT_TRUE(t.decoded) << t.decodeError;
    return t;
}

void* LibrarySymbol(const char* name) {
    // Opened once, by the first call that succeeds: if the initialiser throws, the static stays
    // unset and the next call tries again.
    static void* const handle = [] {
        void* h = dlopen(MOVRA_LIB_PATH, RTLD_NOW);
        if (h == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        return h;
    }();
    void* f = dlsym(handle, name);
    if (f == nullptr) throw std::runtime_error(std::string("no ") + name + " in the library");
    return f;
}

NMovraStreamListFn StreamEntry() {
    static const NMovraStreamListFn fn = LibraryEntry<NMovraStreamListFn>(NMOVRA_STREAM_ENTRY_NAME);
    return fn;
}

// Each string goes in with its length in front, so that a separator inside a name cannot make two
// different records look alike: dir "a" and name "b|" start the key with 1:a|2:b||.
std::string StreamRecord::Key() const {
    std::string k;
    for (const std::string* s : {&dir, &name, &path, &label, &digest, &target, &capability}) {
        k += std::to_string(s->size()) + ":" + *s + "|";
    }
    k += std::to_string(err) + "|" + std::to_string(engineCode) + "|" + std::to_string(isLink) + "|" +
         std::to_string(size) + "|" + std::to_string(mode) + "|" + std::to_string(uid) + "|" + std::to_string(gid) +
         "|" + std::to_string(dev) + "|" + std::to_string(ino) + "|" + std::to_string(nlink) + "|" +
         std::to_string(mtimeNs) + "|" + std::to_string(ctimeNs);
    return k;
}

const StreamRecord* StreamRun::Find(const std::string& path) const {
    for (const auto& r : records)
        if (r.path == path) return &r;
    return nullptr;
}

NMovraStreamOptions DefaultOptions() {
    NMovraStreamOptions o{};
    o.cbSize = sizeof o;
    return o;
}

namespace {

// Lives on RunStream's stack for one call of the entry; the callbacks reach it through their user
// pointer.
struct Context {
    StreamRun* run;
    std::thread::id caller;
    std::string root;
    // The last count reported, since progress may not go backwards.
    uint64_t lastProgressFiles = 0;
    std::vector<std::string> warnedSinceRecord;
};

// Records name paths relative to the root, and are matched with warnings that include it. Root
// "/t" and "a/b" give "/t/a/b"; a root that ends in a slash gets no second one.
std::string Full(const std::string& root, const std::string& rel) {
    return root.empty() || root.back() == '/' ? root + rel : root + "/" + rel;
}

// A null pointer becomes an empty string, as std::string must not be built from one.
std::string Bytes(const char* p, size_t n) { return p == nullptr ? std::string() : std::string(p, n); }

// Copies the record first and then checks the copy, adding each breach to the run's faults without
// ending the listing. With stopAt 3, the first two records are answered with 0 and the third with
// stopAnswer.
int OnRecord(const NMovraStreamRecord* r, void* user) {
    Context& c = *static_cast<Context*>(user);
    StreamRun& run = *c.run;
    if (std::this_thread::get_id() != c.caller) run.faults.push_back("record sink called off the calling thread");
    StreamRecord s;
    if (r->cbSize != sizeof(NMovraStreamRecord)) run.faults.push_back("cbSize is not the record's size");
    s.dir = Bytes(r->dir, r->dirLen);
    s.name = Bytes(r->name, r->nameLen);
    s.path = Bytes(r->path, r->pathLen);
    s.label = r->label != nullptr ? r->label : "(null)";
    s.digest = r->digest != nullptr ? r->digest : "(null)";
    s.err = r->error;
    s.engineCode = r->engineCode;
    s.isLink = r->isLink != 0;
    s.target = Bytes(r->linkTarget, r->linkTargetLen);
    s.size = r->size;
    s.mode = r->mode;
    s.uid = r->uid;
    s.gid = r->gid;
    s.dev = r->dev;
    s.ino = r->ino;
    s.nlink = r->nlink;
    s.mtimeNs = r->mtimeNs;
    s.ctimeNs = r->ctimeNs;
    s.capability = Bytes(reinterpret_cast<const char*>(r->capability), r->capabilityLen);
    if ((r->capability == nullptr) != (r->capabilityLen == 0))
        run.faults.push_back("capability and its length disagree: " + s.path);
    // The two error fields have separate ranges: err is not negative, and engineCode is either 0
    // or at least MOVRA_ERRNO_LIMIT.
    if (s.err < 0 || (s.engineCode != 0 && s.engineCode < MOVRA_ERRNO_LIMIT))
        run.faults.push_back("error is not an errno, or engineCode is not the engine's: " + s.path);
    if (s.digest.size() != r->digestLen) run.faults.push_back("digestLen disagrees with the digest text: " + s.path);
    if (s.path != (s.dir.empty() ? s.name : s.dir + "/" + s.name))
        run.faults.push_back("path is not dir/name: " + s.path);
    // A directory without an error has no digest. One with an error goes on to the branches below,
    // where it is judged like a link or a file.
    if (S_ISDIR(s.mode) && !s.Failed()) {
        if (r->digestLen != 0 || s.Failed() || s.isLink) run.faults.push_back("a directory with more: " + s.path);
    } else if (s.isLink) {
        if (r->digestLen != 0) run.faults.push_back("a link with a digest: " + s.path);
        if (s.err == 0 && r->linkTarget == nullptr) run.faults.push_back("a link without target: " + s.path);
    } else if (s.Failed() == (r->digestLen != 0)) {
        run.faults.push_back("a record has both or neither digest and error: " + s.path);
    }
    // A record that carries an error comes right after its warning.
    if (s.Failed() && std::find(c.warnedSinceRecord.begin(), c.warnedSinceRecord.end(), Full(c.root, s.path)) ==
                          c.warnedSinceRecord.end())
        run.faults.push_back("a failed record without its warning: " + s.path);
    // Emptied after each record, so that an earlier warning cannot vouch for a later failure.
    c.warnedSinceRecord.clear();
    if (run.onRecord != nullptr) run.onRecord(run.onRecordUser);
    run.records.push_back(std::move(s));
    // The record has been added already, so the size counts it.
    return run.stopAt != 0 && run.records.size() >= run.stopAt ? run.stopAnswer : 0;
}

void OnWarning(const char* path, size_t pathLen, int err, const char* text, void* user) {
    Context& c = *static_cast<Context*>(user);
    if (std::this_thread::get_id() != c.caller) c.run->faults.push_back("warning sink called off the calling thread");
    c.run->warnings.push_back({Bytes(path, pathLen), err, text != nullptr ? text : "(null)"});
    c.warnedSinceRecord.push_back(c.run->warnings.back().path);
}

void OnProgress(const NMovraStreamProgress* p, void* user) {
    Context& c = *static_cast<Context*>(user);
    ++c.run->progressCalls;
    if (std::this_thread::get_id() != c.caller) c.run->faults.push_back("progress sink called off the calling thread");
    // A host built before the record had its size gets the fields from files on.
    const bool sized = c.run->callbacksSize >= offsetof(NMovraStreamCallbacks, stop) + sizeof(const int*);
    uint64_t files = 0;
    if (sized) {
        if (p->cbSize != sizeof *p) c.run->faults.push_back("progress record of another size");
        files = p->files;
    } else {
        // In the smaller layout files is the first field, so it is read from offset 0; p->files
        // would use the offset of the larger layout.
        std::memcpy(&files, p, sizeof files);
    }
    // The count may lag behind the records kept but not run ahead: after 5 records a count of 5
    // passes and 6 is a fault.
    if (files < c.lastProgressFiles || files > c.run->records.size())
        c.run->faults.push_back("progress counts files that were not delivered");
    c.lastProgressFiles = files;
}

}  // namespace

// The entry gets the address of c, so the callbacks may run only until this call returns. run must
// come in with its settings made and its results empty, because the callbacks append to them.
void RunStream(const std::string& root, const NMovraStreamOptions* options, StreamRun& run, int hashId) {
    Context c{&run, std::this_thread::get_id(), root, 0, {}};
    NMovraStreamCallbacks cb{};
    cb.cbSize = run.callbacksSize;
    cb.record = OnRecord;
    cb.warning = OnWarning;
    cb.progress = OnProgress;
    cb.user = &c;
    cb.stop = run.stop;
    run.rc = StreamEntry()(root.c_str(), hashId, options, &cb);
}

StreamRun RunStream(const std::string& root, const NMovraStreamOptions& options, int hashId) {
    StreamRun run;
    RunStream(root, &options, run, hashId);
    return run;
}

std::map<std::string, std::string> ReferenceDigests(const std::string& root, const std::string& tool) {
    // -z: NUL-terminated lines and no escaping, so that any name comes back as its bytes.
    const std::string out =
        Shell("cd " + ShellQuote(root) + " && find . -type f -print0 | xargs -0 -r " + tool + " -z");
    // The digest's length in hex digits: 512 bits make 128, and 256 bits make 64.
    const size_t len = tool == "sha512sum" ? 128 : 64;
    std::map<std::string, std::string> digests;
    for (size_t i = 0; i < out.size();) {
        size_t end = out.find('\0', i);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(i, end - i);
        i = end + 1;
        // The path starts after the digest, two separator characters and "./", which is at offset
        // 68 for sha256sum. Anything shorter holds no path.
        if (line.size() < len + 4) continue;
        digests[line.substr(len + 4)] = line.substr(0, len);  // "<digest>  ./<path>"
    }
    return digests;
}

// The tool reads a file, so the bytes go through a temporary one, which is removed on return.
std::string ReferenceDigestOf(const std::string& bytes) {
    TempDir dir;
    return ReferenceDigest("sha256sum", dir.File("content", bytes));
}

bool UnderEmulator() { return MOVRA_EMULATOR[0] != '\0'; }

// Creates the files first and reads the directory afterwards, because its order need not be that
// of creation. files must be at least 3 for the positions chosen below to exist.
MixedDir MostlyExecutables(const TempDir& base, const std::string& dir, const std::string& prefix, int files) {
    for (int i = 0; i < files; ++i) base.File(dir + "/" + prefix + std::to_string(i), prefix + std::to_string(i), 0755);
    MixedDir m;
    DIR* d = opendir((base / dir).c_str());
    while (const struct dirent* e = d != nullptr ? readdir(d) : nullptr)
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) m.order.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    // This also catches a directory that could not be opened, and other entries with the same
    // prefix.
    if (m.order.size() != static_cast<size_t>(files)) throw std::runtime_error("cannot read " + dir);
    const size_t n = m.order.size();
    // For 12 files these are positions 0, 1, 4, 6, 7, 10 and 11. In a small directory some
    // coincide, and the set keeps each name once.
    for (const size_t at : {size_t{0}, size_t{1}, n / 3, n / 2, n / 2 + 1, n - 2, n - 1}) m.plain.insert(m.order[at]);
    for (const std::string& name : m.plain)
        if (chmod((base / dir + "/" + name).c_str(), 0644) != 0) throw std::runtime_error("cannot chmod " + name);
    return m;
}

}  // namespace movratest
