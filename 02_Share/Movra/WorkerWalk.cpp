// Workers that read directories themselves; the calling thread emits in walk order.
#include "WorkerWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
#include "DirEntries.h"
#include "PathJoin.h"
#include "ReasonTexts.h"
#include "SyslogLines.h"
#include "WorkerPool.h"
#include "WorkerTable.h"

namespace movra {

namespace {

// Files a worker takes at once: enough that opening their directory costs little beside them,
// few enough that every worker finds some in a directory of a thousand.
constexpr size_t kRunFiles = 32;
// Entries read ahead of the calling thread, in directories not yet handed over: what keeps
// memory small on a tree of millions. Room for the directories that workers read past one
// still being read (whose own come first in walk order): with only 16384, those behind a
// directory of a third of a million files took it all, and its reads went one at a time.
constexpr size_t kEntriesAhead = 65536;
// Files taken ahead of the calling thread, a record of a few hundred bytes each: room for
// workers to go on for a few milliseconds while the one whose run is next to hand over is
// preempted. (Their descriptors are closed once hashed: no descriptor budget holds them.)
constexpr size_t kFilesAhead = 4096;
// A run weighs a file more for each this many bytes of its directory's path.
constexpr size_t kPathWeight = kPathBytesAhead / kFilesAhead;
// Cache line: what a worker writes for every file stays off the line the calling thread
// polls.
constexpr size_t kLine = 64;

struct Node;

// The records of a run. Those of a run handed over are used again: no worker allocates them,
// the calling thread frees nothing of another thread's arena, and their strings keep their room.
struct RunJobs {
    EntryJob jobs[kRunFiles];
    std::unique_ptr<RunJobs> next;  // in the spare list (as long as the runs in hand at most)
};

// A directory to read (an entry of its parent) or a run of a read directory's files.
struct Task {
    enum Type : uint8_t { kRead, kRun };
    enum State : uint8_t { kQueued, kTaken, kDone };
    enum Outcome : uint8_t {
        kNothing,  // gone since its parent was read, or left out
        kWarning,  // the directory cannot be walked: err, reason
        kLost,     // the worker could not reach the directory it works in: err, reason
        kEntered,  // read: child
        kHashed,   // run: jobs
    };
    Task(Type t, Node* n, uint32_t at, uint32_t i, uint32_t c) : type(t), node(n), entry(at), index(i), count(c) {}

    const Type type;
    Node* const node;                     // read: the parent; run: the directory of the files
    const uint32_t entry;                 // the entry of node where the task stands in walk order
    const uint32_t index;                 // run: the first of node's files
    const uint32_t count;                 // run: files
    std::atomic<uint8_t> state{kQueued};  // polled by the calling thread
    // run: files given to a worker, and files done; the run is done when every file is, by
    // whichever worker finishes the last one
    alignas(kLine) std::atomic<uint32_t> claimed{0};
    std::atomic<uint32_t> settled{0};
    alignas(kLine) Outcome outcome = kNothing;
    int err = 0;
    const char* reason = nullptr;
    std::unique_ptr<Node> child;
    std::unique_ptr<RunJobs> jobs;
};

// One directory as a worker read it, and what the walk makes of its entries.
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

// The directory's path no longer leads to the directory that was read: another stands there
// (ESTALE), or the path moved while the kernel followed it (EXDEV below the root).
template <typename Lost>
void LostAt(Lost& t, int err) {
    t.err = err == ESTALE || err == EXDEV ? ENOENT : err;
    t.reason = t.err == ENOENT ? kChangedDuringWalk : nullptr;
}
void LostAt(Task& t, int err) {
    t.outcome = Task::kLost;
    LostAt<Task>(t, err);
}

class WorkerWalk {
public:
    WorkerWalk(const DirWalk& walk, const std::string& root, const EngineConfig& config, const EngineHooks& hooks,
               const HostCancel& cancel)
        : walk_(walk),
          root_(root),
          rootFd_(walk.RootDir()->fd()),
          options_(walk.Options()),
          config_(config),
          hooks_(hooks),
          cancel_(cancel) {}
    ~WorkerWalk() { Shutdown(); }
    WorkerWalk(const WorkerWalk&) = delete;
    WorkerWalk& operator=(const WorkerWalk&) = delete;

    int Run() {
        top_.reset(new Node);
        Node& top = *top_;
        top.dev = walk_.RootDev();
        top.ino = walk_.RootIno();
        top.list = walk_.RootEntries();
        entriesAhead_.store(top.list.entries.size());
        Settle(top, rootFd_, std::string());
        alive_.Enter(top.dev, top.ino);
        Queue(top);
        Start();
        if (threads_.empty()) return kNoWorkers;
        const int stop = Emit();
        Shutdown();
        const int failed = failed_.load();
        return failed != 0 ? failed : stop;
    }

private:
    // Owned before the vector grows: a failed growth frees the task.
    static void Add(std::vector<std::unique_ptr<Task>>& tasks, std::unique_ptr<Task> t) {
        tasks.push_back(std::move(t));
    }

    // Settles each entry of a read directory and makes its tasks.
    void Settle(Node& n, int fd, const std::string& rel) {
        struct stat st;
        for (size_t i = 0; i < n.list.entries.size(); ++i) {
            const char* name = n.list.Name(i);
            const EntryVerdict v = Classify(options_, fd, rel, name, n.list.entries[i].type, st);
            const auto at = static_cast<uint32_t>(i);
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
                                       v.what == EntryVerdict::kLink});
                    if (v.statted) n.stats.push_back(st);
                    break;
            }
        }
        // Shorter runs in a deep directory: what one run takes ahead stays within the budget.
        n.runFiles = static_cast<uint32_t>(std::max<size_t>(1, kRunFiles / (1 + rel.size() / kPathWeight)));
        for (size_t f = 0; f < n.files.size(); f += n.runFiles) {
            const size_t count = std::min<size_t>(n.runFiles, n.files.size() - f);
            Add(n.runs, std::unique_ptr<Task>(new Task(Task::kRun, &n, n.files[f].entry, static_cast<uint32_t>(f),
                                                       static_cast<uint32_t>(count))));
        }
    }

    // A run's share of the files taken ahead.
    static size_t Weight(const Task& run) { return run.count * (1 + run.node->relSize / kPathWeight); }

    // Under mutex_ once workers run: the node's tasks may be taken.
    void Queue(Node& n) {
        for (const std::unique_ptr<Task>& t : n.reads) reads_.insert(t.get());
        for (const std::unique_ptr<Task>& t : n.runs) runs_.insert(t.get());
        queuedReads_.store(reads_.size());
        queuedRuns_.store(runs_.size());
    }

    // Whether Pick may find something now (any thread, without the lock).
    bool Workable() const {
        return abandon_.load() || urgentSet_.load() || sharedRuns_.load() != 0 ||
               (queuedRuns_.load() != 0 && filesAhead_.load() < kFilesAhead) ||
               (queuedReads_.load() != 0 && entriesAhead_.load() < kEntriesAhead);
    }

    void Start() {
        threads_.reserve(config_.workers);
        try {
            for (unsigned i = 0; i < config_.workers; ++i) threads_.emplace_back([this] { Work(); });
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

    // Worker threads.

    void Work() {
        WorkerTable table(rootFd_);
        std::unique_ptr<HashScratch> scratch;
        try {
            scratch.reset(new HashScratch);
        } catch (const std::bad_alloc&) {
            return Fail(ENOMEM);
        }
        // A stop request or a failure ends the file in hand between two chunks; a file of more
        // than one chunk offers the rest of its run to idle workers.
        InHand hand{this};
        scratch->goOn = [](void* user) {
            InHand& h = *static_cast<InHand*>(user);
            if (h.offer != nullptr && ++h.reads == 2) {
                h.walk->Offer(*h.offer);
                h.offer = nullptr;
            }
            return !h.walk->abandon_.load();
        };
        scratch->goOnUser = &hand;
        scratch->table = &table;
        std::unique_lock<std::mutex> lock(mutex_);
        bool spun = false;
        for (;;) {
            if (abandon_.load()) return;
            uint32_t joinAt = 0;
            Task* t = Pick();
            const bool join = t == nullptr && (t = PickShared(joinAt)) != nullptr;
            if (t == nullptr) {
                if (closing_) return;
                // The calling thread frees room every few files: waiting for it with a spin
                // keeps the waking off its path.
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
                spun = false;
                continue;
            }
            spun = false;
            lock.unlock();
            const bool read = t->type == Task::kRead;
            bool ok = true;
            try {
                if (read)
                    ReadDir(*t, table);
                else if (join)
                    JoinRun(*t, joinAt, table, *scratch);
                else
                    HashRun(*t, table, *scratch, hand);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
            // A run marks itself done (see Settled), and may be gone by now.
            if (!read) {
                if (!ok) return Fail(ENOMEM);
                lock.lock();
                continue;
            }
            lock.lock();
            if (ok && t->outcome == Task::kEntered) {
                entriesAhead_.fetch_add(t->child->list.entries.size());
                try {
                    alive_.Enter(t->child->dev, t->child->ino);
                    Queue(*t->child);
                } catch (const std::bad_alloc&) {
                    ok = false;
                }
                if (!t->child->reads.empty() || !t->child->runs.empty()) work_.notify_all();
            }
            if (!ok) {
                lock.unlock();
                return Fail(ENOMEM);
            }
            t->state.store(Task::kDone);
            if (waiting_.load()) done_.notify_one();
        }
    }

    // Under mutex_: the earliest task the budgets allow, or the one the calling thread waits for.
    Task* Pick() {
        Task* t = urgent_;
        if (t != nullptr) {
            urgent_ = nullptr;
            urgentSet_.store(false);
        } else {
            Task* read = reads_.empty() || entriesAhead_.load() >= kEntriesAhead ? nullptr : *reads_.begin();
            Task* run = runs_.empty() || filesAhead_.load() >= kFilesAhead ? nullptr : *runs_.begin();
            t = read == nullptr || (run != nullptr && EarlierInWalk()(run, read)) ? run : read;
            if (t == nullptr) return nullptr;
        }
        (t->type == Task::kRead ? reads_ : runs_).erase(t);
        queuedReads_.store(reads_.size());
        queuedRuns_.store(runs_.size());
        if (t->type == Task::kRun) filesAhead_.fetch_add(Weight(*t));
        t->state.store(Task::kTaken);
        return t;
    }

    // Under mutex_, when nothing else is left to take: a file of a run another worker has in
    // hand (at), so that the large files of one directory are hashed at once. Claimed under the
    // lock: a run with a file claimed and not done cannot end, so it stays in memory.
    Task* PickShared(uint32_t& at) {
        while (!shared_.empty()) {
            Task* t = *shared_.begin();
            at = t->claimed.fetch_add(1);
            if (at < t->count) return t;
            shared_.erase(shared_.begin());
            sharedRuns_.store(shared_.size());
        }
        return nullptr;
    }

    // The directory of a read task: opened below its parent as this thread has it, checked,
    // read, and its entries settled.
    void ReadDir(Task& t, WorkerTable& table) {
        Node& parent = *t.node;
        const std::string prel = RelOf(parent);
        const int pfd = table.Dir(prel, parent.dev, parent.ino);
        if (pfd < 0) return LostAt(t, errno);
        const char* name = parent.list.Name(t.entry);
        UniqueFd fd(::openat(pfd, name, kDirOpenFlags));
        if (fd.get() < 0 && OutOfDescriptors(errno)) {
            const int err = RetryWhileShort([&] {
                fd.reset(::openat(pfd, name, kDirOpenFlags));
                return fd.get() < 0 ? errno : 0;
            });
            errno = err;
        }
        if (fd.get() < 0) {
            const int err = errno;
            if (err == ENOENT) return;  // removed since the directory was read
            // A directory that turned into a link or a file since it was read is not followed.
            return Warn(t, err, err == ELOOP || err == ENOTDIR ? kReplacedDuringWalk : nullptr);
        }
        struct stat st;
        if (fstat(fd.get(), &st) != 0) return Warn(t, errno, nullptr);
        if (LeftOut(options_, fd.get(), st, top_->dev, parent.dev)) return;
        // A bind mount can make a directory its own descendant.
        // Every ancestor is in the tree of directories not yet handed over: only a directory
        // found there needs the walk up the chain.
        if (Alive(st.st_dev, st.st_ino))
            for (const Node* a = &parent; a != nullptr; a = a->parent)
                if (a->dev == st.st_dev && a->ino == st.st_ino) return Warn(t, ELOOP, kDirectoryLoop);
        std::unique_ptr<DirFd> dir(new DirFd(fd));
        DIR* const stream = dir->Stream();
        if (stream == nullptr) return Warn(t, errno, nullptr);
        std::unique_ptr<Node> child(new Node);
        child->name = name;
        std::string rel = JoinPath(prel, name);
        child->relSize = rel.size();
        child->dev = st.st_dev;
        child->ino = st.st_ino;
        child->parent = &parent;
        child->depth = parent.depth + 1;
        child->entry = t.entry;
        const int err = ReadEntries(child->list, stream);
        MarkRepeats(child->list);
        // ENOENT: the directory was removed while being read, so nothing is left in it to miss.
        child->readErr = err == ENOENT ? 0 : err;
        Settle(*child, dir->fd(), rel);
        table.Keep(std::move(dir), rel, child->dev, child->ino);
        t.child = std::move(child);
        t.outcome = Task::kEntered;
    }

    static void Warn(Task& t, int err, const char* reason) {
        t.outcome = Task::kWarning;
        t.err = err;
        t.reason = reason;
    }

    // What a worker has in hand, for the digest's calls between chunks.
    struct InHand {
        WorkerWalk* walk;
        Task* offer = nullptr;  // the run whose rest is offered once the file in hand needs a second read
        int reads = 0;          // of the file in hand
    };

    // Lets idle workers take the rest of a run this thread has in hand.
    void Offer(Task& t) {
        std::lock_guard<std::mutex> lock(mutex_);
        shared_.insert(&t);
        sharedRuns_.store(shared_.size());
        if (sleepers_.load() > 0) work_.notify_all();
    }

    // A run of files, through this thread's descriptor of their directory. Should one of them be
    // large, the rest of the run is offered to workers that have nothing else to do.
    void HashRun(Task& t, WorkerTable& table, HashScratch& scratch, InHand& hand) {
        const Node& n = *t.node;
        const std::string rel = RelOf(n);
        const int dfd = table.Dir(rel, n.dev, n.ino);
        if (dfd < 0) {
            LostAt(t, errno);
            return Done(t);
        }
        t.jobs = TakeJobs();
        t.outcome = Task::kHashed;
        const uint32_t first = t.claimed.fetch_add(1);
        HashClaimed(t, first, dfd, rel, scratch, t.count > 1 ? &hand : nullptr);
    }

    // A file of a run another worker took first, then whatever else of it is left.
    void JoinRun(Task& t, uint32_t at, WorkerTable& table, HashScratch& scratch) {
        const Node& n = *t.node;
        const std::string rel = RelOf(n);
        const int dfd = table.Dir(rel, n.dev, n.ino);
        if (dfd < 0) {
            // The directory this thread reaches is not the one that was read: no digest of it.
            const int err = errno;
            LostAt(Prepare(t, at, rel), err);
            Settled(t);
            return;
        }
        HashClaimed(t, at, dfd, rel, scratch, nullptr);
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

    // Hashes file k of the run and every next one this thread can claim. The next file is
    // claimed before this one counts as done: once the last is done the run may go. offering:
    // where the run may still be offered.
    void HashClaimed(Task& t, uint32_t k, int dfd, const std::string& rel, HashScratch& scratch, InHand* offering) {
        const uint32_t count = t.count;
        while (k < count) {
            if (!abandon_.load(std::memory_order_relaxed)) {
                EntryJob& job = Prepare(t, k, rel);
                const LinesKept kept(&job.syslogLines);  // written in walk order by the calling thread
                if (offering != nullptr) {
                    offering->offer = &t;
                    offering->reads = 0;
                }
                SelectAndHash(job, root_, config_, scratch, dfd);
                if (WantsDescriptor(job)) HashAgain(job, root_, config_, scratch, dfd);
                if (offering != nullptr && offering->offer == nullptr) offering = nullptr;  // offered
                if (offering != nullptr) offering->offer = nullptr;
            }
            const uint32_t next = t.claimed.fetch_add(1);
            if (Settled(t)) return;
            k = next;
        }
    }

    // One more file of the run is done; true when it was the last (the run may then go).
    bool Settled(Task& t) {
        if (t.settled.fetch_add(1) + 1 != t.count) return false;
        Done(t);
        return true;
    }

    void Done(Task& t) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shared_.erase(&t) != 0) sharedRuns_.store(shared_.size());
        t.state.store(Task::kDone);
        if (waiting_.load()) done_.notify_one();
    }

    std::unique_ptr<RunJobs> TakeJobs() {
        {
            std::lock_guard<std::mutex> lock(spareMutex_);
            if (spare_) {
                std::unique_ptr<RunJobs> jobs = std::move(spare_);
                spare_ = std::move(jobs->next);
                return jobs;
            }
        }
        return std::unique_ptr<RunJobs>(new RunJobs);
    }

    bool Alive(dev_t dev, ino_t ino) {
        std::lock_guard<std::mutex> lock(mutex_);
        return alive_.Contains(dev, ino);
    }

    // The calling thread.

    void Retire(const Node& n) {
        std::lock_guard<std::mutex> lock(mutex_);
        alive_.Leave(n.dev, n.ino);
    }

    void GiveBack(std::unique_ptr<RunJobs> jobs) {
        if (!jobs) return;  // a lost run has none
        std::lock_guard<std::mutex> lock(spareMutex_);
        jobs->next = std::move(spare_);
        spare_ = std::move(jobs);
    }

    // Waits until t is done; false when a worker failed.
    bool WaitFor(Task& t) {
        auto ready = [&] { return t.state.load() == Task::kDone || failed_.load() != 0; };
        if (ready()) return failed_.load() == 0;
        if (t.state.load() == Task::kQueued) {
            // The budget may hold the workers back: this one is let through.
            std::lock_guard<std::mutex> lock(mutex_);
            if (t.state.load() == Task::kQueued) {
                urgent_ = &t;
                urgentSet_.store(true);
                if (sleepers_.load() > 0) work_.notify_all();
            }
        }
        for (int spin = 0; spin < kSpinPauses && !ready(); ++spin) CpuRelax();
        if (!ready()) {
            std::unique_lock<std::mutex> lock(mutex_);
            waiting_.store(true);
            {
                const HostCancel::Open open(cancel_);  // the host may cancel a long wait
                done_.wait(lock, ready);
            }
            waiting_.store(false);
        }
        return failed_.load() == 0;
    }

    // What the calling thread is done with: workers held back by its budget go on.
    void Release(std::atomic<size_t>& ahead, size_t budget, size_t units) {
        const size_t before = ahead.fetch_sub(units);
        if (before < budget || before - units >= budget || sleepers_.load() == 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        work_.notify_all();
    }

    // 0, or ECANCELED when the host asked to stop (the caller then looks at failed_).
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

    // A lost directory is reported once, where it is first missed.
    int HandLost(Node& n, const Task& t) {
        if (n.lostShown) return 0;
        n.lostShown = true;
        return HandWarning(RelOf(n), t.err, t.reason);
    }

    int Emit() {
        struct Frame {
            std::unique_ptr<Node>* owner;
            size_t slot;
        };
        if (const int err = walk_.RootReadError())
            if (const int stop = HandWarning(std::string(), err, nullptr)) return stop;
        std::vector<Frame> frames{{&top_, 0}};
        while (!frames.empty()) {
            Frame& f = frames.back();
            Node& n = **f.owner;
            if (f.slot == n.slots.size()) {
                const size_t units = n.list.entries.size();
                Retire(n);
                f.owner->reset();
                frames.pop_back();
                Release(entriesAhead_, kEntriesAhead, units);
                continue;
            }
            const Node::Slot s = n.slots[f.slot++];
            int stop = 0;
            if (s.what == Node::kWarn) {
                const Node::Warn& w = n.warns[s.ref];
                stop = HandWarning(JoinPath(RelOf(n), n.list.Name(w.entry)), w.err, w.reason);
            } else if (s.what == Node::kFile) {
                Task& run = *n.runs[s.ref / n.runFiles];
                if (!WaitFor(run)) return 0;
                if (run.outcome == Task::kLost) {
                    stop = HandLost(n, run);
                } else {
                    EntryJob& job = run.jobs->jobs[s.ref % n.runFiles];
                    if (!job.syslogLines.empty()) WriteKeptLines(job.syslogLines);
                    if (job.Listed()) stop = Hand(job);
                }
                if (s.ref % n.runFiles == run.count - 1u) {
                    GiveBack(std::move(run.jobs));
                    Release(filesAhead_, kFilesAhead, Weight(run));
                }
            } else {
                Task& read = *n.reads[s.ref];
                if (!WaitFor(read)) return 0;
                if (read.outcome == Task::kWarning) {
                    stop = HandWarning(JoinPath(RelOf(n), n.list.Name(read.entry)), read.err, read.reason);
                } else if (read.outcome == Task::kLost) {
                    stop = HandLost(n, read);
                } else if (read.outcome == Task::kEntered) {
                    // What was read is still walked; the rest of the directory is reported.
                    if (read.child->readErr != 0) stop = HandWarning(RelOf(*read.child), read.child->readErr, nullptr);
                    frames.push_back(Frame{&read.child, 0});  // f is no longer valid
                }
            }
            if (stop != 0) return stop;
        }
        return 0;
    }

    const DirWalk& walk_;
    const std::string& root_;
    const int rootFd_;  // the walk's, open until every worker is joined
    const WalkOptions& options_;
    const EngineConfig& config_;
    const EngineHooks& hooks_;
    const HostCancel& cancel_;
    std::unique_ptr<Node> top_;
    EntryJob warning_;

    std::mutex mutex_;
    std::condition_variable work_;          // workers wait for tasks
    std::condition_variable done_;          // the calling thread waits for a task
    std::set<Task*, EarlierInWalk> reads_;  // under mutex_: tasks to take
    std::set<Task*, EarlierInWalk> runs_;
    std::set<Task*, EarlierInWalk> shared_;  // under mutex_: runs in hand with files left to claim
    AncestorSet alive_;       // under mutex_: the nodes read, not yet handed over (every ancestor among them)
    Task* urgent_ = nullptr;  // under mutex_: the task the calling thread waits for
    bool closing_ = false;    // under mutex_
    std::atomic<size_t> entriesAhead_{0};  // in directories read, not yet handed over
    std::atomic<size_t> filesAhead_{0};    // in runs taken, not yet handed over
    std::atomic<size_t> queuedReads_{0};   // reads_.size(), for a look without the lock
    std::atomic<size_t> queuedRuns_{0};
    std::atomic<size_t> sharedRuns_{0};   // shared_.size()
    std::atomic<bool> urgentSet_{false};  // urgent_ is set
    std::atomic<int> sleepers_{0};
    std::atomic<bool> waiting_{false};  // the calling thread sleeps
    std::atomic<bool> abandon_{false};
    std::atomic<int> failed_{0};
    std::mutex spareMutex_;
    std::unique_ptr<RunJobs> spare_;    // under spareMutex_: records of runs handed over
    std::vector<std::thread> threads_;  // last: joined before anything above goes
};

}  // namespace

#if defined(__SANITIZE_THREAD__)
// Workers that share the process's table hold a few directories each and have no budget of
// their own: only where the table has room for all of them many times over.
bool SharedTableHasRoom(unsigned workers) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    // Counted with the raw call: hosts may stand in for the C library's directory reads.
    UniqueFd fds(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds.get() < 0) return false;
    rlim_t open = 0;
    alignas(8) char buf[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, fds.get(), buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) break;
        for (long at = 0; at < n; ++open) {
            // The kernel's records have the layout of dirent64.
            decltype(dirent64::d_reclen) reclen;
            std::memcpy(&reclen, buf + at + offsetof(struct dirent64, d_reclen), sizeof reclen);
            at += reclen;
        }
    }
    return lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur > open + 64 + 16 * static_cast<rlim_t>(workers) : true;
}
#endif

bool WorkersCanWalk(unsigned workers) {
#if defined(__SANITIZE_THREAD__)
    return SharedTableHasRoom(workers);
#else
    (void)workers;
    return WorkerTable::Possible();
#endif
}

int RunWorkerWalk(const DirWalk& walk, const std::string& root, const EngineConfig& config, const EngineHooks& hooks,
                  const HostCancel& cancel) {
    WorkerWalk run(walk, root, config, hooks, cancel);
    return run.Run();
}

}  // namespace movra
