#!/usr/bin/env python3
"""Where the time of one listing goes, per file: perf record -g over the bench host, then each
CPU sample put in one bucket (the system call it is inside or returning from, SHA, locking, page
faults, memory allocation, the engine's own code, ...), for all threads and for the calling thread alone (the
walk, the hand-over and the record sink: the part no worker can take over).

usage: bench/profile.py [--build DIR] [-j N] [--freq HZ] DIR
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile
import time

# Kernel functions that mark the system call a sample is inside (x86_64 and arm64 names).
SYSCALL_MARKS = [
    ("openat", {"do_sys_openat2", "__x64_sys_openat", "__arm64_sys_openat"}),
    ("newfstatat/fstat", {"vfs_fstatat", "__do_sys_newfstatat", "vfs_fstat", "__do_sys_newfstat"}),
    ("read", {"ksys_read", "__x64_sys_read", "__arm64_sys_read"}),
    ("close", {"__x64_sys_close", "__arm64_sys_close", "__do_sys_close"}),
    ("getdents64", {"__x64_sys_getdents64", "__arm64_sys_getdents64"}),
    ("futex", {"do_futex", "__x64_sys_futex", "__arm64_sys_futex"}),
    ("sched_yield", {"__x64_sys_sched_yield", "__arm64_sys_sched_yield", "do_sched_yield"}),
    ("fadvise64", {"ksys_fadvise64_64", "__x64_sys_fadvise64"}),
]
# The user-side wrappers: a sample taken as the call returns lands on them.
WRAPPERS = {
    "openat": {"__libc_openat64", "__open64", "__libc_open64", "openat64", "__openat64_nocancel"},
    "newfstatat/fstat": {"__GI___fstatat64", "__fstatat64", "fstatat64", "__fstat64", "fstat64"},
    "read": {"read", "__read", "__libc_read", "__read_nocancel"},
    "close": {"__close", "__close_nocancel", "close"},
    "getdents64": {"__getdents64", "getdents64"},
    "futex": {"__GI___lll_lock_wake", "__GI___lll_lock_wait", "__lll_lock_wake", "__lll_lock_wait",
              "__futex_abstimed_wait_common", "futex_wake", "__futex_abstimed_wait_common64"},
    "sched_yield": {"__sched_yield", "sched_yield"},
    "fadvise64": {"posix_fadvise", "posix_fadvise64"},
}
SYSCALL_ENTRY = {"entry_SYSCALL_64_after_hwframe", "do_syscall_64", "el0_svc", "el0t_64_sync"}
FAULT = {"asm_exc_page_fault", "exc_page_fault", "el0_da", "do_page_fault"}
MALLOC = re.compile(r"^(_int_malloc|_int_free|malloc|free|cfree|__libc_malloc|__libc_free|malloc_consolidate|"
                    r"operator new|operator delete|tcache|_int_realloc|realloc|__GI___libc_(malloc|free))")
USER_LOCK = re.compile(r"(pthread_mutex|lll_lock|pthread_cond|__sched_yield|futex_abstimed|condition_variable|"
                       r"_M_run)")  # _M_run: the worker loop's own spin on the shared counters
LOCK_BUCKETS = {"system call futex", "system call sched_yield", "user-space locking and worker spin"}


def bucket(frames):
    """frames: [(sym, dso)] leaf first."""
    syms = [s for s, _ in frames]
    for name, marks in SYSCALL_MARKS:
        if any(s in marks for s in syms):
            return "system call " + name
    if frames and "libc" in frames[0][1]:
        for name, wrappers in WRAPPERS.items():
            if frames[0][0] in wrappers:
                return "system call " + name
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
    """(tid, [(sym, dso)]) for every sample."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "tid,ip,sym,dso"], capture_output=True,
                         text=True).stdout
    tid, frames = None, []
    for line in out.splitlines():
        if not line.strip():
            if tid is not None:
                yield tid, frames
            tid, frames = None, []
        elif not line.startswith(("\t", " ")) or re.match(r"^\s*\d+\s*$", line):
            tid, frames = int(line.split()[0]), []
        else:
            m = re.match(r"^\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$", line)
            if m:
                sym = re.sub(r"\+0x[0-9a-f]+$", "", m.group(1))
                frames.append((sym, m.group(2)))
    if tid is not None:
        yield tid, frames


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("-j", type=int, default=0, help="worker threads (0 = all cores)")
    ap.add_argument("--freq", type=int, default=1999)
    ap.add_argument("dir")
    args = ap.parse_args()
    host = os.path.join(os.path.abspath(args.build), "bin", "movra_bench_host")
    root = os.path.abspath(args.dir)
    files = sum(len(f) for _, _, f in os.walk(root))
    cmd = [host, "stream", "-j", str(args.j), root]
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # warm the page cache
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    plain = time.perf_counter() - start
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
    main_tid = min(t for t, _ in all_samples)
    for tid, frames in all_samples:
        b = bucket(frames)
        per_thread[tid] += 1
        buckets[b] += 1
        if tid == main_tid:
            main_buckets[b] += 1
            if frames:
                leaf[frames[0][0]] += 1
    n = len(all_samples)
    cpu = n / args.freq
    main_cpu = per_thread[main_tid] / args.freq
    print("%s: %d files, -j%d; wall %.3f s (%.2f µs/file), %.3f s under perf; CPU %.2f s (%.2f µs/file) in %d "
          "threads; calling thread %.2f s (%.2f µs/file, busy %.0f%% of the wall time under perf)" %
          (root, files, args.j, plain, plain / files * 1e6, wall, cpu, cpu / files * 1e6, len(per_thread), main_cpu,
           main_cpu / files * 1e6, 100 * main_cpu / wall))
    for title, counts in (("all threads", buckets), ("calling thread", main_buckets)):
        total = sum(counts.values())
        print("\n%s (%d samples at %d Hz):\n" % (title, total, args.freq))
        print("| where | share of CPU | CPU µs/file |")
        print("|---|---:|---:|")
        for b, c in counts.most_common():
            print("| %s | %.1f%% | %.2f |" % (b, 100 * c / total, c / args.freq / files * 1e6))
        lock = sum(c for b, c in counts.items() if b in LOCK_BUCKETS)
        print("| (locking and hand-over, summed) | %.1f%% | %.2f |" % (100 * lock / total, lock / args.freq / files * 1e6))
    print("\ncalling thread, leaf symbols:")
    for sym, c in leaf.most_common(12):
        print("  %5.1f%%  %s" % (100 * c / per_thread[main_tid], sym))


if __name__ == "__main__":
    main()
