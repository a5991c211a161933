// One scheduler for every listing: tasks in walk order under one lock, workers that take them,
// the calling thread that hands the results over in walk order and runs what nobody took.
#include "ListingEngine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "AncestorSet.h"
#include "DescriptorWait.h"
#include "DirWalk.h"
#include "HostCancel.h"
#include "LibraryThreads.h"
#include "PathJoin.h"
#include "ReasonTexts.h"
#include "StopToken.h"
#include "SyslogLines.h"
#include "ToolsCapi.h"
#include "WorkerTable.h"

namespace movra {

namespace {

// Files of one directory a run takes at once: enough that reaching their directory costs
// little beside them, few enough that every worker finds some in a directory of a thousand.
constexpr size_t kRunFiles = 32;
// What the directories read ahead of the calling thread, not yet entered by it, may hold in
// memory: what keeps memory small on a tree of millions, counted in bytes so that a tree of
// many small directories (/usr/lib) reads as far ahead as one of few large ones. A directory
// larger than all of it (a third of a million files) holds the reads behind it back until the
// calling thread enters it, or needs them: the tasks next in walk order then pass (see
// TakeQueued). 6 MiB was as fast, and took 21 MiB on a million files where this takes 15.
constexpr size_t kBytesAhead = size_t{2} << 20;
// Files taken ahead of the calling thread, a record of a few hundred bytes each: room for
// workers to go on for a few milliseconds while the one whose file is next to hand over is
// preempted.
constexpr size_t kFilesAhead = 2048;
// A run weighs a file more for each this many bytes of its directory's path.
constexpr size_t kPathWeight = kPathBytesAhead / kFilesAhead;
// A file from this size (its status taken at the read) is a run of its own, taken before the
// runs of small files: the largest first, so that the last to finish is not a large file found
// late, and no small file waits behind one.
constexpr off_t kOwnRunFrom = off_t{4} << 20;
// Cache line: what a worker writes for every file stays off the line the calling thread polls.
constexpr size_t kLine = 64;
// How long a thread that waits for another spins before it sleeps: about as long as a small
// file takes. A spin never gives up the core (sched_yield does, to a thread that has nothing
// to do either).
constexpr int kSpinPauses = 2000;
// The calling thread's reads: one call for most files where it hashes them all itself (a
// worker's large files go to a reader thread, which reads as much at once).
constexpr size_t kCallerChunk = size_t{256} << 10;
// How often a calling thread asleep looks at the stop token, which a signal handler may set.
constexpr auto kStopLook = std::chrono::milliseconds(20);

// One step of a busy wait: lets the core know, without giving it up.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("isb" ::: "memory");
#endif
}

struct Node;

// Room for a run's records: a power of two, so that the room of a run handed over fits
// another. Most directories of libraries hold one or two executables.
constexpr size_t kRoomClasses = 6;  // 1, 2, 4 ... kRunFiles
static_assert(kRunFiles == size_t{1} << (kRoomClasses - 1), "a class for every run");
inline size_t RoomClass(uint32_t files) {
    size_t c = 0;
    while ((uint32_t{1} << c) < files) ++c;
    return c;
}

// The records of a run, and which of them are done. Those of a run handed over are used again:
// no worker allocates them, and their strings keep their room.
struct RunJobs {
    explicit RunJobs(size_t roomClass)
        : room(roomClass),
          jobs(new EntryJob[size_t{1} << roomClass]),
          lost(new bool[size_t{1} << roomClass]()),
          done(new std::atomic<bool>[size_t{1} << roomClass]()) {}
    // Files given to a thread, and files done: written for every file, on a line of their own.
    alignas(kLine) std::atomic<uint32_t> claimed{0};
    std::atomic<uint32_t> settled{0};
    std::atomic<bool> offered{false};  // once among the shared runs
    alignas(kLine) const size_t room;  // its class
    const std::unique_ptr<EntryJob[]> jobs;
    const std::unique_ptr<bool[]> lost;  // the thread could not reach the directory: no record, a warning
    const std::unique_ptr<std::atomic<bool>[]> done;
};

// A directory to read (an entry of its parent) or a run of a read directory's files.
struct Task {
    enum Type : uint8_t { kRead, kRun };
    enum State : uint8_t { kQueued, kTaken, kDone };  // kDone: reads only (a run's files say it)
    enum Outcome : uint8_t {
        kNothing,  // gone since its parent was read, or left out
        kWarning,  // the directory cannot be walked: err, reason
        kLost,     // the thread could not reach the directory it works in: err, reason
        kEntered,  // child
    };
    Task(Type t, Node* n, uint32_t at, uint32_t i, uint32_t c) : type(t), node(n), entry(at), index(i), count(c) {}

    const Type type;
    Node* const node;      // read: the parent; run: the directory of the files
    const uint32_t entry;  // the entry of node where the task stands in walk order
    const uint32_t index;  // run: the first of node's files
    const uint32_t count;  // run: files
    off_t bytes = 0;       // run: a file of its own (kOwnRunFrom), else 0
    std::atomic<uint8_t> state{kQueued};
    RunJobs* jobs = nullptr;  // run: set under the lock before the state leaves kQueued
    // read
    Outcome outcome = kNothing;
    int err = 0;
    const char* reason = nullptr;
    std::unique_ptr<Node> child;
};

// One directory as it was read, and what the walk makes of its entries.
struct Node {
    enum What : uint8_t { kWarn, kDir, kFile };
    struct Slot {  // an entry that gives a record, a warning or a directory, in walk order
        What what;
        uint32_t ref;  // into warns, reads or files
    };
    struct Warn {
        uint32_t entry;
        int err;
        const char* reason;
    };
    struct File {
        uint32_t entry;
        uint32_t stat;  // into stats, or kNoStat: the directory told its type
        bool link;
        uint32_t run = 0;  // into runs, and the file's place in it
        uint32_t k = 0;
    };
    static constexpr uint32_t kNoStat = ~0u;

    // Its own name alone (in the parent's list; empty for the top), and the length of its path:
    // the nodes of a tree far deeper than PATH_MAX, alive down to the one being read, must not
    // each hold the whole path above them.
    std::string_view name;
    size_t relSize = 0;
    uint32_t runFiles = kRunFiles;  // files a run of this directory takes
    dev_t dev = 0;
    ino_t ino = 0;
    std::unique_ptr<struct stat> st;  // as read, for its own record where the host asks for them
    Node* parent = nullptr;
    uint32_t depth = 0;
    uint32_t entry = 0;  // in the parent
    int readErr = 0;     // the read ended early: what was read is walked
    DirEntries list;
    std::vector<Slot> slots;
    std::vector<Warn> warns;
    std::vector<File> files;
    std::vector<struct stat> stats;
    std::vector<std::unique_ptr<Task>> reads;
    std::vector<std::unique_ptr<Task>> runs;
    bool lostShown = false;  // the calling thread warned that it was lost
    size_t bytes = 0;        // what it holds, against kBytesAhead

    // Lets go of the room its lists grew into, and counts what it holds.
    void Fit() {
        list.names.shrink_to_fit();
        list.entries.shrink_to_fit();
        slots.shrink_to_fit();
        files.shrink_to_fit();
        stats.shrink_to_fit();
        // A set's node for each task beside the task itself.
        constexpr size_t kTaskBytes = sizeof(Task) + sizeof(std::unique_ptr<Task>) + 48;
        bytes = sizeof(Node) + list.names.capacity() + list.entries.capacity() * sizeof(DirEntries::Entry) +
                slots.capacity() * sizeof(Slot) + warns.capacity() * sizeof(Warn) + files.capacity() * sizeof(File) +
                stats.capacity() * sizeof(struct stat) + (reads.size() + runs.size()) * kTaskBytes;
    }
};

// The path of n below the root.
std::string RelOf(const Node& n) {
    std::vector<const Node*> chain;
    chain.reserve(n.depth);
    for (const Node* a = &n; a->parent != nullptr; a = a->parent) chain.push_back(a);
    std::string rel;
    rel.reserve(n.relSize);
    for (size_t i = chain.size(); i-- > 0;) AppendPath(rel, chain[i]->name);
    return rel;
}

// Walk order of two tasks: pre-order by the chains of entries that lead to them.
struct EarlierInWalk {
    bool operator()(const Task* a, const Task* b) const {
        const Node* na = a->node;
        const Node* nb = b->node;
        uint32_t ia = a->entry, ib = b->entry;
        while (na->depth > nb->depth) ia = na->entry, na = na->parent;
        while (nb->depth > na->depth) ib = nb->entry, nb = nb->parent;
        while (na != nb) {
            ia = na->entry, na = na->parent;
            ib = nb->entry, nb = nb->parent;
        }
        if (ia != ib) return ia < ib;
        // One stands at the entry of the directory that holds the other, which comes later.
        return a->node->depth < b->node->depth;
    }
};

// Runs of a large file each: the largest first.
struct LargerFirst {
    bool operator()(const Task* a, const Task* b) const {
        if (a->bytes != b->bytes) return a->bytes > b->bytes;
        return EarlierInWalk()(a, b);
    }
};

// The directory's path no longer leads to the directory that was read: another stands there
// (ESTALE), or the path moved while the kernel followed it (EXDEV below the root).
template <typename Lost>
void LostAt(Lost& t, int err) {
    t.err = err == ESTALE || err == EXDEV ? ENOENT : err;
    t.reason = t.err == ENOENT ? kChangedDuringWalk : nullptr;
}

// A run's share of the files taken ahead: the room made for its records.
size_t Weight(const Task& run) { return (size_t{1} << RoomClass(run.count)) * (1 + run.node->relSize / kPathWeight); }

class Engine {
public:
    Engine(const std::string& root, const WalkOptions& options, const EngineConfig& config, const EngineHooks& hooks,
           const HostCancel& cancel, OpenedDir& top)
        : root_(root),
          options_(options),
          config_(config),
          hooks_(hooks),
          cancel_(cancel),
          rootDir_(std::move(top.dir)),
          rootReadErr_(top.readErr),
          callerTable_(rootDir_->fd(), false),
          callerScratch_(0) {
        top_.reset(new Node);
        top_->dev = top.dev;
        top_->ino = top.ino;
        if (config.directories) top_->st.reset(new struct stat(top.st));
        top_->list = std::move(top.list);
        callerScratch_.goOn = [](void* self) {
            const Engine& e = *static_cast<const Engine*>(self);
            e.cancel_.Point();
            return !e.StopAsked();
        };
        callerScratch_.goOnUser = this;
    }
    ~Engine() { Shutdown(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    int Run() {
        Node& top = *top_;
        Settle(top, rootDir_->fd(), std::string());
        top.Fit();
        // The calling thread is in the top from the start: nothing of it is ahead.
        alive_.Enter(top.dev, top.ino);
        Queue(top);
        Start();
        // Only where it hashes: with workers it hands records over.
        callerScratch_.buffer.resize(threads_.empty() ? kCallerChunk : kReadChunk);
        const int stop = Emit();
        Shutdown();
        const int failed = failed_.load();
        return failed != 0 ? failed : stop;
    }

private:
    enum class Wait { kReady, kStopped, kFailed };

    // Owned before the vector grows: a failed growth frees the task.
    static void Add(std::vector<std::unique_ptr<Task>>& tasks, std::unique_ptr<Task> t) {
        tasks.push_back(std::move(t));
    }

    bool StopAsked() const { return StopSet(config_.stopToken); }

    // Settles each entry of a read directory and makes its tasks.
    void Settle(Node& n, int fd, const std::string& rel) {
        struct stat st;
        SelectedScore score;
        // Only the entries that give a slot stay: most of a directory of libraries is not listed.
        DirEntries kept;
        for (size_t i = 0; i < n.list.entries.size(); ++i) {
            const char* name = n.list.Name(i);
            EntryVerdict v = Classify(options_, fd, rel, name, n.list.entries[i].type, st);
            if (v.what == EntryVerdict::kFile) SelectNow(fd, name, score, st, v);
            if (v.what == EntryVerdict::kSkip) continue;
            const auto at = static_cast<uint32_t>(kept.entries.size());
            kept.entries.push_back({static_cast<uint32_t>(kept.names.size()), n.list.entries[i].type});
            kept.names.append(name, std::char_traits<char>::length(name) + 1);
            switch (v.what) {
                case EntryVerdict::kSkip:
                    break;
                case EntryVerdict::kWarn:
                    n.slots.push_back({Node::kWarn, static_cast<uint32_t>(n.warns.size())});
                    n.warns.push_back({at, v.err, v.reason});
                    break;
                case EntryVerdict::kDir:
                    n.slots.push_back({Node::kDir, static_cast<uint32_t>(n.reads.size())});
                    Add(n.reads, std::unique_ptr<Task>(new Task(Task::kRead, &n, at, 0, 0)));
                    break;
                case EntryVerdict::kFile:
                case EntryVerdict::kLink:
                    n.slots.push_back({Node::kFile, static_cast<uint32_t>(n.files.size())});
                    n.files.push_back({at, v.statted ? static_cast<uint32_t>(n.stats.size()) : Node::kNoStat,
                                       v.what == EntryVerdict::kLink || (v.statted && S_ISLNK(st.st_mode))});
                    if (v.statted) n.stats.push_back(st);
                    break;
            }
        }
        n.list = std::move(kept);
        // Shorter runs in a deep directory: what one run takes ahead stays within the budget.
        n.runFiles = static_cast<uint32_t>(std::max<size_t>(1, kRunFiles / (1 + rel.size() / kPathWeight)));
        for (size_t f = 0; f < n.files.size();) {
            const off_t own = OwnRun(n, f);
            size_t count = 1;
            if (own == 0)
                while (count < n.runFiles && f + count < n.files.size() && OwnRun(n, f + count) == 0) ++count;
            const auto run = static_cast<uint32_t>(n.runs.size());
            Add(n.runs, std::unique_ptr<Task>(new Task(Task::kRun, &n, n.files[f].entry, static_cast<uint32_t>(f),
                                                       static_cast<uint32_t>(count))));
            n.runs.back()->bytes = own;
            for (uint32_t k = 0; k < count; ++k, ++f) {
                n.files[f].run = run;
                n.files[f].k = k;
            }
        }
    }

    // The size of file f where it makes a run of its own, else 0.
    static off_t OwnRun(const Node& n, size_t f) {
        const Node::File& file = n.files[f];
        if (file.stat == Node::kNoStat || file.link) return 0;
        const off_t size = n.stats[file.stat].st_size;
        return size >= kOwnRunFrom ? size : 0;
    }

    // A file the directory calls regular, selected now where the run would take its status
    // by name: one that is not listed makes no run.
    void SelectNow(int fd, const char* name, SelectedScore& score, struct stat& st, EntryVerdict& v) const {
        int err = 0;
        switch (SelectAtRead(config_, fd, name, v.statted, score, st, err)) {
            case AtRead::kLater:
                return;
            case AtRead::kSelected:
                v.statted = true;
                return;
            case AtRead::kNotListed:
                v.what = EntryVerdict::kSkip;
                return;
            case AtRead::kFailed:
                v.what = EntryVerdict::kWarn;
                v.err = err;
                return;
        }
    }

    // Under mutex_ once workers run: the node's tasks may be taken.
    void Queue(Node& n) {
        for (const std::unique_ptr<Task>& t : n.reads) reads_.insert(t.get());
        for (const std::unique_ptr<Task>& t : n.runs) {
            if (t->bytes != 0)
                large_.insert(t.get());
            else
                runs_.insert(t.get());
        }
        queuedReads_.store(reads_.size());
        queuedRuns_.store(runs_.size());
        queuedLarge_.store(large_.size());
    }

    // Whether Pick may find something now (any thread, without the lock).
    bool Workable() const {
        return abandon_.load() || urgentSet_.load() || passing_.load() || sharedRuns_.load() != 0 ||
               (queuedRuns_.load() != 0 && filesAhead_.load() < kFilesAhead) ||
               (queuedLarge_.load() != 0 && largeAhead_.load() < largeCap_) ||
               (queuedReads_.load() != 0 && bytesAhead_.load() < kBytesAhead);
    }

    void Start() {
        if (config_.workers == 0) return;
        try {
            threads_.reserve(config_.workers);
            largeCap_ = 2 * size_t{config_.workers};
            for (unsigned i = 0; i < config_.workers; ++i) threads_.push_back(StartLibraryThread([this] { Work(); }));
        } catch (const std::system_error&) {  // the system refuses more threads: on with those
        }
    }

    void Shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        abandon_.store(true);
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    void Fail(int err) {
        int none = 0;
        failed_.compare_exchange_strong(none, err);
        abandon_.store(true);
        std::lock_guard<std::mutex> lock(mutex_);
        work_.notify_all();
        done_.notify_all();
    }

    // The records of a run about to be taken (std::bad_alloc before anything changed).
    RunJobs* TakeJobs(const Task& t) {
        std::lock_guard<std::mutex> lock(spareMutex_);
        RunJobs* jobs = nullptr;
        const size_t room = RoomClass(t.count);
        std::vector<RunJobs*>& spare = spare_[room];
        if (!spare.empty()) {
            jobs = spare.back();
            spare.pop_back();
        } else {
            if (owned_.size() == owned_.capacity()) owned_.reserve(2 * owned_.size() + 16);
            for (std::vector<RunJobs*>& s : spare_) s.reserve(owned_.capacity());  // GiveBack allocates nothing
            std::unique_ptr<RunJobs> made(new RunJobs(room));
            owned_.push_back(std::move(made));
            jobs = owned_.back().get();
        }
        jobs->claimed.store(0, std::memory_order_relaxed);
        jobs->settled.store(0, std::memory_order_relaxed);
        jobs->offered.store(false, std::memory_order_relaxed);
        for (uint32_t k = 0; k < t.count; ++k) {
            jobs->lost[k] = false;
            jobs->done[k].store(false, std::memory_order_relaxed);
        }
        return jobs;
    }

    // Under mutex_: t leaves the queue for the calling thread or a worker.
    void Take(Task& t) {
        if (t.type == Task::kRun) t.jobs = TakeJobs(t);
        if (t.type == Task::kRead)
            reads_.erase(&t);
        else if (t.bytes != 0)
            large_.erase(&t);
        else
            runs_.erase(&t);
        queuedReads_.store(reads_.size());
        queuedRuns_.store(runs_.size());
        queuedLarge_.store(large_.size());
        if (t.type == Task::kRun) (t.bytes != 0 ? largeAhead_ : filesAhead_).fetch_add(Weight(t));
        t.state.store(Task::kTaken);
    }

    // Under mutex_: the task the calling thread waits for, else the earliest the budgets allow.
    Task* Pick(uint32_t& joinAt, bool& join) {
        if (Task* u = urgent_) {
            urgent_ = nullptr;
            urgentSet_.store(false);
            if (u->state.load() == Task::kQueued) {
                Take(*u);
                return u;
            }
        }
        if (!large_.empty() && largeAhead_.load() < largeCap_) {
            Task* large = *large_.begin();
            Take(*large);
            return large;
        }
        if (Task* t = PickShared(joinAt)) {
            join = true;
            return t;
        }
        if (passes_ != 0) {
            Task* t = EarliestQueued(false);
            passes_ = t == nullptr ? 0 : passes_ - 1;
            passing_.store(passes_ != 0);
            if (t != nullptr) {
                Take(*t);
                return t;
            }
        }
        Task* t = EarliestQueued(true);
        if (t != nullptr) Take(*t);
        return t;
    }

    // Under mutex_: the queued read or run that comes first in walk order, of those the
    // read-ahead budgets allow where they count.
    Task* EarliestQueued(bool budgets) const {
        Task* read = reads_.empty() || (budgets && bytesAhead_.load() >= kBytesAhead) ? nullptr : *reads_.begin();
        Task* run = runs_.empty() || (budgets && filesAhead_.load() >= kFilesAhead) ? nullptr : *runs_.begin();
        return read == nullptr || (run != nullptr && EarlierInWalk()(run, read)) ? run : read;
    }

    // Under mutex_, before any new task: a file of a run another thread has in hand (at), so
    // that the large files of one directory are hashed at once. Claimed under the
    // lock: a run with a file claimed and not done cannot end, so it stays in memory.
    Task* PickShared(uint32_t& at) {
        while (!shared_.empty()) {
            Task* t = *shared_.begin();
            at = t->jobs->claimed.fetch_add(1);
            if (at < t->count) return t;
            shared_.erase(shared_.begin());
            sharedRuns_.store(shared_.size());
        }
        return nullptr;
    }

    // Lets idle workers take the rest of a run another thread has in hand.
    void Offer(Task& t) {
        std::lock_guard<std::mutex> lock(mutex_);
        t.jobs->offered.store(true);
        shared_.insert(&t);
        sharedRuns_.store(shared_.size());
        // Every file left may go to a worker of its own: a wake passed on from one to the next
        // would come after the thread that offered them had taken them itself.
        if (sleepers_.load() > 0) work_.notify_all();
    }

    // What a worker has in hand, for the digest's calls between chunks.
    struct InHand {
        Engine* engine;
        Task* offer = nullptr;  // the run whose rest is offered once the file in hand needs a second read
        int reads = 0;          // of the file in hand
    };

    // Worker threads.

    void Work() {
        WorkerTable table(rootDir_->fd(), true);
        std::unique_ptr<HashScratch> scratch;
        try {
            scratch.reset(new HashScratch(kReadChunk));
        } catch (const std::bad_alloc&) {
            return Fail(ENOMEM);
        }
        // A stop or a failure ends the file in hand between two chunks; a file of more than one
        // chunk offers the rest of its run to idle workers.
        InHand hand{this};
        scratch->goOn = [](void* user) {
            InHand& h = *static_cast<InHand*>(user);
            if (h.offer != nullptr && ++h.reads == 2) {
                h.engine->Offer(*h.offer);
                h.offer = nullptr;
            }
            return !h.engine->abandon_.load(std::memory_order_relaxed) && !h.engine->StopAsked();
        };
        scratch->goOnUser = &hand;
        // Kept for the calling thread whatever the table: the log then reads in walk order.
        scratch->keepLines = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            uint32_t joinAt = 0;
            bool join = false;
            Task* t = nullptr;
            try {
                t = NextTask(lock, joinAt, join);
            } catch (const std::bad_alloc&) {
                lock.unlock();
                return Fail(ENOMEM);
            }
            if (t == nullptr) return;
            lock.unlock();
            try {
                if (t->type == Task::kRead) {
                    ReadDir(*t, table);
                    lock.lock();  // held on into the next pick: one lock a directory
                    FinishRead(*t);
                    continue;
                }
                HashClaimed(*t, join ? joinAt : t->jobs->claimed.fetch_add(1), table, *scratch,
                            join || t->count == 1 ? nullptr : &hand);
            } catch (const std::bad_alloc&) {
                if (lock.owns_lock()) lock.unlock();
                return Fail(ENOMEM);
            }
            lock.lock();
        }
    }

    // Under mutex_ (lock): the task this worker takes next, waiting for one (join: a file at
    // joinAt of a run another thread has in hand); null when the run ends.
    Task* NextTask(std::unique_lock<std::mutex>& lock, uint32_t& joinAt, bool& join) {
        bool spun = false;
        for (;;) {
            if (abandon_.load()) return nullptr;
            if (Task* t = Pick(joinAt, join)) {
                // One wake at a time: each worker that finds work left wakes the next, so that
                // room for one run does not wake them all to spin for it.
                if (sleepers_.load() > 0 && Workable()) work_.notify_one();
                return t;
            }
            if (closing_) return nullptr;
            // The calling thread frees room every few files: waiting for it with a spin keeps
            // the waking off its path. Once woken, a worker that finds nothing sleeps again: a
            // machine whose cores are all taken would give the spin the core of the thread it
            // waits for.
            if (!spun) {
                lock.unlock();
                for (int spin = 0; spin < kSpinPauses && !Workable(); ++spin) CpuRelax();
                lock.lock();
                spun = true;
                continue;
            }
            sleepers_.fetch_add(1);
            if (!Workable()) work_.wait(lock);  // room made since Pick is seen here, or wakes
            sleepers_.fetch_sub(1);
        }
    }

    bool Alive(dev_t dev, ino_t ino) {
        std::lock_guard<std::mutex> lock(aliveMutex_);
        return alive_.Contains(dev, ino);
    }

    // A bind mount can make a directory its own descendant. Every ancestor is among the
    // directories not yet handed over: only a directory found there needs the walk up the chain.
    struct AncestorQuery {
        Engine* engine;
        const Node* parent;
    };
    static bool IsAncestor(dev_t dev, ino_t ino, const void* user) {
        const AncestorQuery& q = *static_cast<const AncestorQuery*>(user);
        if (!q.engine->Alive(dev, ino)) return false;
        for (const Node* a = q.parent; a != nullptr; a = a->parent)
            if (a->dev == dev && a->ino == ino) return true;
        return false;
    }

    static void Warn(Task& t, int err, const char* reason) {
        t.outcome = Task::kWarning;
        t.err = err;
        t.reason = reason;
    }

    // The directory of a read task: entered below its parent as this thread has it, and its
    // entries settled.
    void ReadDir(Task& t, WorkerTable& table) {
        Node& parent = *t.node;
        const std::string prel = RelOf(parent);
        int pfd = -1;
        if (const int err = table.Dir(prel, parent.dev, parent.ino, pfd)) {
            t.outcome = Task::kLost;
            return LostAt(t, err);
        }
        const char* name = parent.list.Name(t.entry);
        const AncestorQuery query{this, &parent};
        const AncestorCheck ancestors{&Engine::IsAncestor, &query};
        OpenedDir opened;
        EnterVerdict v = EnterDir(pfd, name, options_, top_->dev, parent.dev, ancestors, opened);
        if (v.what == EnterVerdict::kWarn && OutOfDescriptors(v.err)) {
            table.Shed(pfd);
            RetryWhileShort([&] {
                v = EnterDir(pfd, name, options_, top_->dev, parent.dev, ancestors, opened);
                return v.what == EnterVerdict::kWarn ? v.err : 0;
            });
        }
        if (v.what == EnterVerdict::kWarn) return Warn(t, v.err, v.reason);
        if (v.what != EnterVerdict::kEntered) return;
        std::unique_ptr<Node> child(new Node);
        child->name = name;
        const std::string rel = JoinPath(prel, name);
        child->relSize = rel.size();
        child->dev = opened.dev;
        child->ino = opened.ino;
        if (config_.directories) child->st.reset(new struct stat(opened.st));
        child->parent = &parent;
        child->depth = parent.depth + 1;
        child->entry = t.entry;
        child->list = std::move(opened.list);
        child->readErr = opened.readErr;
        Settle(*child, opened.dir->fd(), rel);
        child->Fit();
        table.Keep(std::move(opened.dir), rel, child->dev, child->ino);
        t.child = std::move(child);
        t.outcome = Task::kEntered;
    }

    // Under mutex_: a read is done, its directory's tasks may be taken.
    void FinishRead(Task& t) {
        if (t.outcome == Task::kEntered) {
            Node& child = *t.child;
            bytesAhead_.fetch_add(child.bytes);
            {
                std::lock_guard<std::mutex> alive(aliveMutex_);
                alive_.Enter(child.dev, child.ino);
            }
            Queue(child);
            if (sleepers_.load() > 0 && (!child.reads.empty() || !child.runs.empty())) work_.notify_one();
        }
        t.state.store(Task::kDone);
        if (waitFor_.load() == &t) done_.notify_one();
    }

    EntryJob& Prepare(Task& t, uint32_t k, const std::string& rel) {
        const Node& n = *t.node;
        const Node::File& f = n.files[t.index + k];
        EntryJob& job = t.jobs->jobs[k];
        job.Clear();
        job.kind = f.link ? EntryJob::Kind::kLink : EntryJob::Kind::kFile;
        job.statted = f.stat != Node::kNoStat;
        if (job.statted) job.st = n.stats[f.stat];
        job.dirDev = n.dev;
        job.dirIno = n.ino;
        job.relDir = rel;
        job.name = n.list.Name(f.entry);
        return job;
    }

    // File k of run t, through dfd, or lost with dirErr.
    void HashFile(Task& t, uint32_t k, const std::string& rel, int dfd, int dirErr, WorkerTable& table,
                  HashScratch& scratch, const AcceptHook& accept) {
        EntryJob& job = Prepare(t, k, rel);
        if (dirErr != 0) {
            LostAt(job, dirErr);
            t.jobs->lost[k] = true;
            return;
        }
        SelectAndHash(job, root_, config_, scratch, dfd, accept);
        if (WantsDescriptor(job)) {
            table.Shed(dfd);
            HashAgain(job, root_, config_, scratch, dfd);
        }
    }

    // File k of run t is done: the calling thread may hand it over, and once every file is, let
    // the run go.
    void FileDone(Task& t, uint32_t k) {
        if (t.jobs->settled.fetch_add(1) + 1 == t.count && t.jobs->offered.load()) {
            // Out of the shared runs before the last file shows done.
            std::lock_guard<std::mutex> lock(mutex_);
            if (shared_.erase(&t) != 0) sharedRuns_.store(shared_.size());
        }
        // Sequentially consistent, as the calling thread's store of waitFor_ before it looks at
        // the flag: one of the two sees the other, or the wake is lost.
        t.jobs->done[k].store(true);
        if (waitFor_.load() == &t) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }

    // Hashes file k of the run and every next one this thread can claim. The next file is
    // claimed before this one counts as done: once the last is done the run may go. offering:
    // where the rest of the run may still be offered.
    void HashClaimed(Task& t, uint32_t k, WorkerTable& table, HashScratch& scratch, InHand* offering) {
        const uint32_t count = t.count;
        if (k >= count) return;
        const std::string rel = RelOf(*t.node);
        int dfd = -1;
        // The directory this thread reaches is not the one that was read: no digest of it.
        const int dirErr = table.Dir(rel, t.node->dev, t.node->ino, dfd);
        while (k < count) {
            if (!abandon_.load(std::memory_order_relaxed)) {
                if (offering != nullptr) {
                    offering->offer = &t;
                    offering->reads = 0;
                }
                HashFile(t, k, rel, dfd, dirErr, table, scratch, AcceptHook{});
                if (offering != nullptr && offering->offer == nullptr) offering = nullptr;  // offered
                if (offering != nullptr) offering->offer = nullptr;
            }
            const uint32_t next = t.jobs->claimed.fetch_add(1);
            FileDone(t, k);
            k = next;
        }
    }

    // The calling thread.

    void Retire(const Node& n) {
        std::lock_guard<std::mutex> lock(aliveMutex_);
        alive_.Leave(n.dev, n.ino);
    }

    // Off the lock the workers take: the calling thread would queue behind them for every run.
    void GiveBack(Task& run) {
        std::lock_guard<std::mutex> lock(spareMutex_);
        spare_[run.jobs->room].push_back(run.jobs);
        run.jobs = nullptr;
    }

    // What the calling thread is done with: workers held back by its budget go on.
    void Release(std::atomic<size_t>& ahead, size_t budget, size_t units) {
        const size_t before = ahead.fetch_sub(units);
        if (before < budget || before - units >= budget || sleepers_.load() == 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        work_.notify_one();
    }

    // A task nobody has taken: without workers the calling thread takes it; with them, the
    // budgets let it through to them (the calling thread keeps no directory of theirs in the
    // host's table).
    bool TakeQueued(Task& t) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (t.state.load() != Task::kQueued) return false;
        if (threads_.empty()) {
            Take(t);
            return true;
        }
        if (urgent_ != &t) {
            urgent_ = &t;
            urgentSet_.store(true);
            // The budgets are taken by work further on: the tasks next in walk order, which
            // the calling thread needs first, pass them, a task a worker.
            passes_ = threads_.size();
            passing_.store(true);
            if (sleepers_.load() > 0) work_.notify_one();
        }
        return false;
    }

    // Until ready() or a failure or a stop: a spin, then a sleep that workers end when they
    // finish something of t.
    template <typename Ready>
    void Sleep(const Task& t, Ready ready) {
        auto over = [&] { return ready() || failed_.load() != 0 || StopAsked(); };
        for (int spin = 0; spin < kSpinPauses; ++spin) {
            if (over()) return;
            CpuRelax();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        waitFor_.store(&t);
        {
            const HostCancel::Open open(cancel_);  // the host may cancel a long wait
            if (config_.stopToken == nullptr)
                done_.wait(lock, over);
            else
                while (!over()) done_.wait_for(lock, kStopLook);
        }
        waitFor_.store(nullptr);
    }

    Wait Ended() const { return failed_.load() != 0 ? Wait::kFailed : Wait::kStopped; }

    // Until file k of run t is done; the calling thread takes the file itself where nobody has.
    Wait WaitFile(Task& t, uint32_t k) {
        for (;;) {
            if (failed_.load() != 0 || StopAsked()) return Ended();
            if (t.state.load() == Task::kQueued) {
                if (!TakeQueued(t)) Sleep(t, [&] { return t.state.load() != Task::kQueued; });
                continue;
            }
            RunJobs& jobs = *t.jobs;
            if (jobs.done[k].load()) return Wait::kReady;
            uint32_t unclaimed = k;
            if (threads_.empty() && t.jobs->claimed.compare_exchange_strong(unclaimed, k + 1)) {
                const std::string rel = RelOf(*t.node);
                int dfd = -1;
                const int dirErr = callerTable_.Dir(rel, t.node->dev, t.node->ino, dfd);
                HashFile(t, k, rel, dfd, dirErr, callerTable_, callerScratch_, AcceptHook{hooks_.accept, hooks_.user});
                FileDone(t, k);
                continue;
            }
            Sleep(t, [&] { return jobs.done[k].load(); });
        }
    }

    // Until read t is done; the calling thread reads the directory itself where nobody has.
    Wait WaitRead(Task& t) {
        for (;;) {
            if (failed_.load() != 0 || StopAsked()) return Ended();
            if (t.state.load() == Task::kDone) return Wait::kReady;
            if (t.state.load() == Task::kQueued) {
                if (TakeQueued(t)) {
                    ReadDir(t, callerTable_);
                    const std::lock_guard<std::mutex> lock(mutex_);
                    FinishRead(t);
                } else {
                    Sleep(t, [&] { return t.state.load() != Task::kQueued; });
                }
                continue;
            }
            Sleep(t, [&] { return t.state.load() == Task::kDone; });
        }
    }

    // 0, or ECANCELED when the host asked to stop.
    int Hand(EntryJob& job) {
        int stop = 0;
        {
            const HostCancel::Open open(cancel_);
            stop = hooks_.complete(job, hooks_.user);
        }
        if (stop == 0) return 0;
        abandon_.store(true);
        return ECANCELED;
    }

    int HandWarning(const std::string& path, int err, const char* reason) {
        warning_.kind = EntryJob::Kind::kWarning;
        warning_.relDir = path;
        warning_.err = err;
        warning_.reason = reason;
        return Hand(warning_);
    }

    // A directory entered, before its contents, where the host asks for them.
    int HandDirectory(const Node& n) {
        if (!config_.directories) return 0;
        directory_.kind = EntryJob::Kind::kDirectory;
        if (n.parent != nullptr)
            directory_.relDir = RelOf(*n.parent);
        else
            directory_.relDir.clear();
        directory_.name.assign(n.name.data(), n.name.size());
        directory_.fst = *n.st;
        return Hand(directory_);
    }

    // A lost directory is reported once, where it is first missed.
    int HandLost(Node& n, int err, const char* reason) {
        if (n.lostShown) return 0;
        n.lostShown = true;
        return HandWarning(RelOf(n), err, reason);
    }

    // The file at ref of n, once done; then the run goes once its last file is handed over.
    int EmitFile(Node& n, uint32_t ref, bool& over) {
        const Node::File& file = n.files[ref];
        Task& run = *n.runs[file.run];
        const uint32_t k = file.k;
        const Wait w = WaitFile(run, k);
        if (w != Wait::kReady) {
            over = true;
            return w == Wait::kStopped ? ECANCELED : 0;
        }
        EntryJob& job = run.jobs->jobs[k];
        int stop = 0;
        if (run.jobs->lost[k]) {
            stop = HandLost(n, job.err, job.reason);
        } else {
            if (!job.syslogLines.empty()) WriteKeptLines(job.syslogLines);
            if (job.Listed()) stop = Hand(job);
        }
        if (k == run.count - 1u) {
            GiveBack(run);
            if (run.bytes != 0)
                Release(largeAhead_, largeCap_, Weight(run));
            else
                Release(filesAhead_, kFilesAhead, Weight(run));
        }
        return stop;
    }

    // The directory of read, once read; pushed is its node when it is to be walked next.
    int EmitRead(Node& n, uint32_t ref, bool& over, std::unique_ptr<Node>*& pushed) {
        Task& read = *n.reads[ref];
        const Wait w = WaitRead(read);
        if (w != Wait::kReady) {
            over = true;
            return w == Wait::kStopped ? ECANCELED : 0;
        }
        switch (read.outcome) {
            case Task::kWarning:
                return HandWarning(JoinPath(RelOf(n), n.list.Name(read.entry)), read.err, read.reason);
            case Task::kLost:
                return HandLost(n, read.err, read.reason);
            case Task::kEntered:
                pushed = &read.child;
                if (const int stop = HandDirectory(*read.child)) return stop;
                // What was read is still walked; the rest of the directory is reported.
                if (read.child->readErr != 0) return HandWarning(RelOf(*read.child), read.child->readErr, nullptr);
                return 0;
            case Task::kNothing:
                break;
        }
        return 0;
    }

    int Emit() {
        struct Frame {
            std::unique_ptr<Node>* owner;
            size_t slot;
        };
        if (const int stop = HandDirectory(*top_)) return stop;
        if (rootReadErr_ != 0)
            if (const int stop = HandWarning(std::string(), rootReadErr_, nullptr)) return stop;
        std::vector<Frame> frames{{&top_, 0}};
        while (!frames.empty()) {
            if (StopAsked()) return ECANCELED;
            Frame& f = frames.back();
            Node& n = **f.owner;
            if (f.slot == n.slots.size()) {
                Retire(n);
                f.owner->reset();
                frames.pop_back();
                continue;
            }
            const Node::Slot s = n.slots[f.slot++];
            int stop = 0;
            bool over = false;
            std::unique_ptr<Node>* pushed = nullptr;
            if (s.what == Node::kWarn) {
                const Node::Warn& w = n.warns[s.ref];
                stop = HandWarning(JoinPath(RelOf(n), n.list.Name(w.entry)), w.err, w.reason);
            } else if (s.what == Node::kFile) {
                stop = EmitFile(n, s.ref, over);
            } else {
                stop = EmitRead(n, s.ref, over, pushed);
            }
            if (stop != 0 || over) return stop;
            if (pushed != nullptr) {
                frames.push_back(Frame{pushed, 0});  // f is no longer valid
                // A directory the calling thread is in is no longer ahead of it: the reads
                // behind one larger than the budget go on while it is handed over.
                Release(bytesAhead_, kBytesAhead, (*pushed)->bytes);
            }
        }
        return 0;
    }

    const std::string& root_;
    const WalkOptions& options_;
    const EngineConfig& config_;
    const EngineHooks& hooks_;
    const HostCancel& cancel_;
    const std::unique_ptr<DirFd> rootDir_;  // open until every worker is joined
    const int rootReadErr_;
    WorkerTable callerTable_;
    HashScratch callerScratch_;
    std::unique_ptr<Node> top_;
    EntryJob warning_;
    EntryJob directory_;

    std::mutex mutex_;
    std::condition_variable work_;          // workers wait for tasks
    std::condition_variable done_;          // the calling thread waits for a task
    std::set<Task*, EarlierInWalk> reads_;  // under mutex_: tasks to take
    std::set<Task*, EarlierInWalk> runs_;
    std::set<Task*, LargerFirst> large_;     // under mutex_: runs of a large file each
    std::set<Task*, EarlierInWalk> shared_;  // under mutex_: runs in hand with files left to claim
    std::mutex aliveMutex_;                  // taken inside mutex_ or alone
    AncestorSet alive_;       // under aliveMutex_: the nodes read, not yet handed over (every ancestor among them)
    bool closing_ = false;    // under mutex_
    Task* urgent_ = nullptr;  // under mutex_: the task the calling thread waits for
    size_t passes_ = 0;       // under mutex_: tasks next in walk order that may pass the budgets
    std::mutex spareMutex_;   // taken inside mutex_ or alone
    std::vector<std::unique_ptr<RunJobs>> owned_;  // under spareMutex_: every run's records
    std::vector<RunJobs*> spare_[kRoomClasses];    // under spareMutex_: those of runs handed over, by room
    std::atomic<size_t> bytesAhead_{0};            // of directories read, not yet entered by the calling thread
    std::atomic<size_t> filesAhead_{0};            // in runs taken, not yet handed over
    // Large files in runs taken, not yet handed over, apart: while the calling thread waits
    // for one, the others of its directory go on.
    std::atomic<size_t> largeAhead_{0};
    size_t largeCap_ = 0;
    std::atomic<size_t> queuedLarge_{0};
    std::atomic<size_t> queuedReads_{0};  // reads_.size(), for a look without the lock
    std::atomic<size_t> queuedRuns_{0};
    std::atomic<size_t> sharedRuns_{0};   // shared_.size()
    std::atomic<bool> urgentSet_{false};  // urgent_ is set
    std::atomic<bool> passing_{false};    // passes_ is not 0
    std::atomic<int> sleepers_{0};
    std::atomic<const Task*> waitFor_{nullptr};  // the task the calling thread sleeps on
    std::atomic<bool> abandon_{false};
    std::atomic<int> failed_{0};
    std::vector<std::thread> threads_;  // last: joined before anything above goes
};

}  // namespace

int RunListing(const std::string& root, const EngineConfig& config, const EngineHooks& hooks) {
    const HostCancel cancel;
    WalkOptions options = config.walk;
    OpenedDir top;
    if (const int err = OpenRoot(root, options, top)) return err;
    Engine engine(root, options, config, hooks, cancel, top);
    return engine.Run();
}

}  // namespace movra
