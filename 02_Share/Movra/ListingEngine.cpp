// Walk, hash in a window of files in flight, hand results over in walk order.
#include "ListingEngine.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "HostCancel.h"
#include "OrderedWindow.h"
#include "SyslogLines.h"
#include "WorkerPool.h"
#include "WorkerTable.h"
#include "WorkerWalk.h"

namespace movra {

namespace {

using Kind = EntryJob::Kind;

// Selection, the accept hook and the digest on the calling thread; false when the entry is not
// listed after all.
bool SettleInline(EntryJob& job, const std::string& root, const EngineConfig& config, const EngineHooks& hooks,
                  HashScratch& scratch) {
    if (job.kind == Kind::kWarning) return true;
    if (config.openFirst != EngineConfig::OpenFirst::kNever) {
        SelectAndHash(job, root, config, scratch, job.dir->fd());
        return job.Listed();
    }
    // The table's order: selection, the accept hook, then the digest.
    Select(job, config, job.dir->fd());
    if (!job.Listed()) return false;
    if (job.kind == Kind::kWarning) return true;
    if (hooks.accept != nullptr) hooks.accept(job, hooks.user);
    Hash(job, root, config, scratch, job.dir->fd());
    return true;
}

int RunInline(DirWalk& walk, const std::string& root, const EngineConfig& config, const EngineHooks& hooks,
              const HostCancel& cancel) {
    HashScratch scratch;
    scratch.goOn = &HostCancel::PointBetweenChunks;
    scratch.goOnUser = const_cast<HostCancel*>(&cancel);
    WalkItem item;
    EntryJob job;
    while (walk.Next(item)) {
        Take(item, job);
        if (!SettleInline(job, root, config, hooks, scratch)) continue;
        if (WantsDescriptor(job)) {  // the walk closes what it can open again
            walk.Shed();
            HashAgain(job, root, config, scratch, job.dir->fd());
        }
        int stop = 0;
        {
            const HostCancel::Open open(cancel);
            stop = hooks.complete(job, hooks.user);
        }
        job.dir.reset();
        if (stop != 0) return ECANCELED;
    }
    return 0;
}

// The walk on the calling thread fills the window in walk order, the pool's workers take the
// jobs in that order, and the calling thread hands them back in that order.
class ParallelRun {
public:
    ParallelRun(DirWalk& walk, const std::string& root, const EngineConfig& config, const EngineHooks& hooks,
                const HostCancel& cancel)
        : walk_(walk),
          root_(root),
          rootDir_(walk.RootDir()),
          config_(config),
          hooks_(hooks),
          cancel_(cancel),
          window_(config.window),
          pool_(config.workers, rootDir_ ? rootDir_->fd() : -1, &ParallelRun::MakeHands, this) {
        walk_.SetRelief([](void* self) { static_cast<ParallelRun*>(self)->Relieve(); }, this);
    }
    ~ParallelRun() {
        walk_.SetRelief(nullptr, nullptr);
        pool_.Shutdown();
    }
    ParallelRun(const ParallelRun&) = delete;
    ParallelRun& operator=(const ParallelRun&) = delete;

    size_t Workers() const { return pool_.Workers(); }
    // The slot to fill next, once there is room; null when the call ends (see Error).
    EntryJob* Slot() {
        if (Ended()) return nullptr;
        while (window_.Full())
            if (!EmitHead()) return nullptr;
        return &window_.Next();
    }
    // Every record in flight holds its directory's path: in a deep tree fewer are in flight,
    // as many as kPathBytesAhead holds of this one's path (or of a longer one's before it, which
    // was let in by its own). False when the call ends (see Error).
    bool Admit(size_t pathBytes) {
        const size_t most = std::max<size_t>(1, kPathBytesAhead / (pathBytes + 1));
        while (window_.Tail() - window_.Head() >= most)
            if (!EmitHead()) return false;
        return true;
    }
    // Hands the filled slot to the workers, then back whatever is done in order. False when
    // the call ends (see Error).
    bool Publish() {
        pool_.Publish(window_.Publish());
        while (window_.HeadDone())
            if (!EmitHead()) return false;
        return true;
    }
    bool Drain() {
        while (!window_.Empty())
            if (!EmitHead()) return false;
        return true;
    }
    // The call ends: the caller asked to stop, or a worker failed.
    bool Ended() const { return stopped_ || pool_.Failed() != 0; }
    // Once the workers are joined: why the call ended early, or 0. A worker's failure wins
    // over a stop request.
    int Error() {
        pool_.Shutdown();
        const int failed = pool_.Failed();
        return failed != 0 ? failed : stopped_ ? ECANCELED : 0;
    }

private:
    // A worker's hands: its own scratch, and its descriptor table.
    class Hands : public WorkerPool::Hands {
    public:
        Hands(ParallelRun& run, WorkerTable& table) : run_(run), table_(table) {
            // A stop request or a failure ends the file in hand between two chunks.
            scratch_.goOn = [](void* pool) { return !static_cast<const WorkerPool*>(pool)->Abandoned(); };
            scratch_.goOnUser = &run.pool_;
            scratch_.table = &table;
        }
        void Take(size_t seq, bool abandoned) override {
            EntryJob& job = run_.window_.At(seq);
            if (!abandoned) {
                try {
                    LinesKept kept(table_.Private() ? &job.syslogLines : nullptr);
                    Process(job, run_.root_, run_.config_, scratch_);
                } catch (const std::bad_alloc&) {
                    run_.pool_.Fail(ENOMEM);
                }
                // No descriptor free in this thread's table: the calling thread tries again.
                if (WantsDescriptor(job)) {
                    job.err = 0;
                    job.onCaller = true;
                }
            }
            run_.window_.Finish(seq);
        }

    private:
        ParallelRun& run_;
        WorkerTable& table_;
        HashScratch scratch_;
    };

    static std::unique_ptr<WorkerPool::Hands> MakeHands(WorkerTable& table, void* self) {
        return std::unique_ptr<WorkerPool::Hands>(new Hands(*static_cast<ParallelRun*>(self), table));
    }

    // Waits until the job of seq is done; false when a worker failed.
    bool WaitDone(size_t seq) {
        return pool_.WaitFor([&] { return window_.Done(seq); }, cancel_);
    }

    // Out of descriptors: fewer files in flight from now on; every other file in flight ends
    // (closing its descriptor), the walk closes what it can open again, and the file is tried
    // once more on this thread.
    void MakeRoomFor(EntryJob& job) {
        window_.Shrink();
        for (size_t seq = window_.Head() + 1; seq < window_.Tail(); ++seq)
            if (!WaitDone(seq)) return;
        walk_.Shed();
        HashAgain(job, root_, config_, CallerScratch(), job.dir->fd());
    }

    HashScratch& CallerScratch() {
        if (!callerScratch_) {
            callerScratch_.reset(new HashScratch);
            callerScratch_->goOn = &HostCancel::PointBetweenChunks;
            callerScratch_->goOnUser = const_cast<HostCancel*>(&cancel_);
        }
        return *callerScratch_;
    }

    // The walk found no descriptor for a directory: every file in flight is handed back.
    void Relieve() {
        window_.Shrink();
        if (!Ended()) Drain();
    }

    bool EmitHead() {
        if (!WaitDone(window_.Head())) return false;
        EntryJob& job = window_.HeadSlot();
        if (!job.syslogLines.empty()) WriteKeptLines(job.syslogLines);
        if (job.onCaller) {
            job.onCaller = false;
            Process(job, root_, config_, CallerScratch());
            // Still no descriptor in the calling thread's table: make room and try again.
            if (WantsDescriptor(job)) MakeRoomFor(job);
            if (pool_.Failed() != 0) return false;
        }
        window_.Advance();
        int stop = 0;
        if (job.Listed()) {
            const HostCancel::Open open(cancel_);
            stop = hooks_.complete(job, hooks_.user);
        }
        job.dir.reset();  // the directory may close once nothing in flight needs it
        job.Trim();
        stopped_ = stop != 0;
        return stop == 0;
    }

    DirWalk& walk_;
    const std::string& root_;
    const DirRef rootDir_;  // open until every worker is joined: each takes its copy when it starts
    std::unique_ptr<HashScratch> callerScratch_;  // for the files workers hand back
    const EngineConfig& config_;
    const EngineHooks& hooks_;
    const HostCancel& cancel_;
    OrderedWindow<EntryJob> window_;
    bool stopped_ = false;  // the caller asked to stop (calling thread only)
    WorkerPool pool_;       // last: its workers use everything above
};

int RunWindowed(DirWalk& walk, const std::string& root, const EngineConfig& config, const EngineHooks& hooks,
                const HostCancel& cancel) {
    ParallelRun run(walk, root, config, hooks, cancel);
    if (run.Workers() == 0) return RunInline(walk, root, config, hooks, cancel);
    WalkItem item;
    for (;;) {
        EntryJob* job = run.Slot();
        if (job == nullptr) return run.Error();
        if (!walk.Next(item)) break;
        if (run.Ended() || !run.Admit(item.relDir.size())) return run.Error();  // while the walk made room
        Take(item, *job);
        if (!run.Publish()) return run.Error();
    }
    run.Drain();
    return run.Error();
}

}  // namespace

int RunListing(const std::string& root, const EngineConfig& config, const EngineHooks& hooks) {
    const HostCancel cancel;
    DirWalk walk(root, config.walk);
    if (const int err = walk.Open()) return err;
    if (config.workers == 0) return RunInline(walk, root, config, hooks, cancel);
    // Workers with tables of their own read the directories too; elsewhere the walk stays here.
    if (!WorkersCanWalk(config.workers)) return RunWindowed(walk, root, config, hooks, cancel);
    const int err = RunWorkerWalk(walk, root, config, hooks, cancel);
    return err != kNoWorkers ? err : RunInline(walk, root, config, hooks, cancel);
}

}  // namespace movra
