#!/usr/bin/env python3
"""Where the time of one listing goes, per file: perf record -g over the bench host, then each
CPU sample put in one bucket (the system call it is inside or returning from, SHA, locking, page
faults, memory allocation, the engine's own code, ...), for all threads and for the calling thread alone (the
walk, the hand-over and the record sink: the part no worker can take over).

usage: bench/profile.py [--build DIR] [-j N] [--freq HZ] [--floor shared|private] DIR
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile
import time

# The kernel's system call dispatch (x86_64 and arm64): the function it calls names the call.
SYSCALL_DISPATCH = {"do_syscall_64", "x64_sys_call", "invoke_syscall", "el0_svc_common", "el0_svc", "do_el0_svc"}
SYSCALL_PREFIX = re.compile(r"^(__x64_sys_|__arm64_sys_|__se_sys_|__do_sys_|__ia32_sys_|ksys_|__sys_)")
# Calls that do one job under two names. The status by name (and glibc's fstat, which is
# newfstatat with an empty name) stays apart from the descriptor's own fstat call, which the
# library makes for an open file.
SYSCALL_ALIASES = {"newfstatat": "newfstatat", "newfstat": "fstat", "fstat": "fstat", "statx": "newfstatat",
                   "fstatat64": "newfstatat", "open": "openat", "pread64": "read"}
# The user-side wrappers: a sample taken on the way in or out of the kernel, before the call's
# own function or after it, lands on them (or on the kernel's entry/exit code under them).
WRAPPERS = {
    "openat": {"__libc_openat64", "__open64", "__libc_open64", "openat64", "__openat64_nocancel", "__GI___openat64"},
    "newfstatat": {"__GI___fstatat64", "__fstatat64", "fstatat64", "__fstat64", "fstat64", "__GI___fstat64"},
    "read": {"read", "__read", "__libc_read", "__read_nocancel", "__GI___read", "__GI___libc_read"},
    "close": {"__close", "__close_nocancel", "close", "__GI___close", "__libc_close"},
    "getdents64": {"__getdents64", "getdents64", "__GI___getdents64"},
    "futex": {"__GI___lll_lock_wake", "__GI___lll_lock_wait", "__lll_lock_wake", "__lll_lock_wait",
              "__futex_abstimed_wait_common", "futex_wake", "__futex_abstimed_wait_common64"},
    "sched_yield": {"__sched_yield", "sched_yield", "__GI___sched_yield"},
    "fadvise64": {"posix_fadvise", "posix_fadvise64"},
    # The kernel's dispatch calls path_getxattrat for it, a name without a system call prefix.
    "fgetxattr": {"fgetxattr", "__fgetxattr"},
}
SYSCALL_ENTRY = {"entry_SYSCALL_64_after_hwframe", "entry_SYSCALL_64", "do_syscall_64", "el0_svc", "el0t_64_sync",
                 "syscall_exit_to_user_mode", "exit_to_user_mode_prepare"}
FAULT = {"asm_exc_page_fault", "exc_page_fault", "el0_da", "do_page_fault"}
MALLOC = re.compile(r"^(_int_malloc|_int_free|malloc|free|cfree|__libc_malloc|__libc_free|malloc_consolidate|"
                    r"operator new|operator delete|tcache|_int_realloc|realloc|__GI___libc_(malloc|free))")
USER_LOCK = re.compile(r"(pthread_mutex|lll_lock|pthread_cond|__sched_yield|futex_abstimed|condition_variable|"
                       r"_M_run)")  # _M_run: the worker loop's own spin on the shared counters
LOCK_BUCKETS = {"system call futex", "system call sched_yield", "user-space locking and worker spin"}


def syscall_of(frames):
    """The system call a sample is in: the function the kernel's dispatch called, else the
    user-side wrapper the sample is under; None outside system calls."""
    syms = [s for s, _ in frames]
    for i, sym in enumerate(syms):
        if sym in SYSCALL_DISPATCH:
            j = i - 1
            while j >= 0 and syms[j] in SYSCALL_DISPATCH:
                j -= 1
            if j >= 0 and SYSCALL_PREFIX.match(syms[j]):
                name = SYSCALL_PREFIX.sub("", syms[j])
                return SYSCALL_ALIASES.get(name, name)
            break
    for sym, dso in frames:
        if "kernel" in dso:
            continue
        if "libc" in dso:
            for name, wrappers in WRAPPERS.items():
                if sym in wrappers:
                    return name
        break
    return None


def bucket(frames):
    """frames: [(sym, dso)] leaf first."""
    call = syscall_of(frames)
    if call is not None:
        return "system call " + call
    syms = [s for s, _ in frames]
    if any(s in SYSCALL_ENTRY for s in syms):
        return "system calls: entry/exit, others"
    if any(s in FAULT for s in syms):
        return "page faults"
    leaf_sym, leaf_dso = frames[0] if frames else ("?", "?")
    if "libcrypto" in leaf_dso:
        return "SHA (libcrypto)"
    if MALLOC.search(leaf_sym):
        return "malloc/free"
    if USER_LOCK.search(leaf_sym):
        return "user-space locking and worker spin"
    if "kernel" in leaf_dso:
        return "kernel, other (scheduling, interrupts)"
    if "libmovra" in leaf_dso:
        return "libmovra: walk, hand-over, sink"
    if "ld-linux" in leaf_dso or "ld-2" in leaf_dso:
        return "start-up (dynamic loader)"
    if "libc.so" in leaf_dso:
        return "libc, other (strings, memcpy, readdir)"
    return "other (%s)" % os.path.basename(leaf_dso)


def samples(data):
    """(tid, CPU seconds, [(sym, dso)]) for every sample: weighted by its period, so that the
    buckets add up to the CPU time perf counted, whatever rate it kept."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "tid,period,event,ip,sym,dso"], capture_output=True,
                         text=True).stdout
    tid, weight, frames = None, 0.0, []
    for line in out.splitlines():
        if not line.strip():
            if tid is not None:
                yield tid, weight, frames
            tid, frames = None, []
        elif not line.startswith(("\t", " ")) or re.match(r"^\s*\d+\s+\d+\s", line):
            tok = line.split()
            tid, frames = int(tok[0]), []
            # cpu-clock and task-clock periods are nanoseconds; anything else counts as one tick.
            clock = len(tok) > 2 and tok[2].split(":")[0] in ("cpu-clock", "task-clock")
            weight = int(tok[1]) / 1e9 if clock else 1.0
        else:
            m = re.match(r"^\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$", line)
            if m:
                sym = re.sub(r"\+0x[0-9a-f]+$", "", m.group(1))
                frames.append((sym, m.group(2)))
    if tid is not None:
        yield tid, weight, frames


def run_cpu(cmd):
    """Wall and CPU seconds (user + system, all threads) of one run."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(cmd, stdout=null, stderr=null)
        _, _, ru = os.wait4(proc.pid, 0)
    return time.perf_counter() - start, ru.ru_utime + ru.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("-j", type=int, default=0, help="worker threads (0 = all cores)")
    ap.add_argument("--freq", type=int, default=1999)
    ap.add_argument("--floor", choices=("shared", "private"), help="profile movra_bench_floor with this table")
    ap.add_argument("dir")
    args = ap.parse_args()
    bindir = os.path.join(os.path.abspath(args.build), "bin")
    root = os.path.abspath(args.dir)
    files = sum(len(f) for _, _, f in os.walk(root))
    if args.floor:
        cmd = [os.path.join(bindir, "movra_bench_floor"), "-j", str(args.j), "--table", args.floor, root]
    else:
        cmd = [os.path.join(bindir, "movra_bench_host"), "stream", "-j", str(args.j), root]
    run_cpu(cmd)  # warm the page cache
    plain, plain_cpu = run_cpu(cmd)
    with tempfile.TemporaryDirectory(prefix="movra-perf.") as tmp:
        data = os.path.join(tmp, "perf.data")
        start = time.perf_counter()
        rec = subprocess.run(["perf", "record", "-q", "-F", str(args.freq), "-g", "-o", data, "--"] + cmd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wall = time.perf_counter() - start
        if rec.returncode != 0:
            sys.exit("perf record failed: " + rec.stderr.strip())
        per_thread = collections.Counter()
        buckets = collections.Counter()
        main_buckets = collections.Counter()
        leaf = collections.Counter()
        all_samples = list(samples(data))
    if not all_samples:
        sys.exit("perf recorded no samples")
    main_tid = min(t for t, _, _ in all_samples)
    for tid, w, frames in all_samples:
        b = bucket(frames)
        per_thread[tid] += w
        buckets[b] += w
        if tid == main_tid:
            main_buckets[b] += w
            if frames:
                leaf[frames[0][0]] += w
    cpu = sum(per_thread.values())
    main_cpu = per_thread[main_tid]
    print("%s: %d files, %s -j%d; wall %.3f s (%.2f µs/file), CPU %.2f s by rusage; under perf %.3f s, CPU %.2f s "
          "(%.2f µs/file) in %d threads; calling thread %.2f s (%.2f µs/file, busy %.0f%% of the wall time under perf)" %
          (root, files, os.path.basename(cmd[0]), args.j, plain, plain / files * 1e6, plain_cpu, wall, cpu,
           cpu / files * 1e6, len(per_thread), main_cpu, main_cpu / files * 1e6, 100 * main_cpu / wall))
    for title, counts in (("all threads", buckets), ("calling thread", main_buckets)):
        total = sum(counts.values())
        print("\n%s (%d samples at %d Hz, %.3f s of CPU):\n" % (title, len(all_samples) if counts is buckets else
                                                                 sum(1 for t, _, _ in all_samples if t == main_tid),
                                                                 args.freq, total))
        print("| where | share of CPU | CPU µs/file |")
        print("|---|---:|---:|")
        for b, c in counts.most_common():
            print("| %s | %.1f%% | %.2f |" % (b, 100 * c / total, c / files * 1e6))
        print("| total (the CPU perf counted) | 100.0%% | %.2f |" % (total / files * 1e6))
        lock = sum(c for b, c in counts.items() if b in LOCK_BUCKETS)
        print("| (of which locking and hand-over) | %.1f%% | %.2f |" % (100 * lock / total, lock / files * 1e6))
    print("\ncalling thread, leaf symbols:")
    for sym, c in leaf.most_common(12):
        print("  %5.1f%%  %s" % (100 * c / main_cpu, sym))


if __name__ == "__main__":
    main()
