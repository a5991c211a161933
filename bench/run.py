#!/usr/bin/env python3
"""Side-by-side timing of movra and the usual hashing tools on the same work.

Creates its own workloads under a temporary directory, runs every command several times and
prints medians, movra/peer ratios, throughput, peak RSS, the single-core ceiling that
`openssl speed` reports, and movra's system calls per listed file.

usage: bench/run.py [--build DIR] [--runs N] [--quick]
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"
GIB = 1 << 30
MIB = 1 << 20


def run_once(cmd, cwd):
    """Wall time and peak RSS (KiB) of one run; output is discarded. GNU time reports the
    RSS: measured from Python, a child would inherit the interpreter's high-water mark."""
    with tempfile.NamedTemporaryFile("r") as rss_file, open(os.devnull, "wb") as null:
        start = time.perf_counter()
        code = subprocess.call([TIME, "-q", "-f", "%M", "-o", rss_file.name, "sh", "-c", cmd],
                               cwd=cwd, stdout=null, stderr=null)
        elapsed = time.perf_counter() - start
        text = rss_file.read().split()
    return elapsed, int(text[-1]) if text else 0, code


def measure(cmd, cwd, runs):
    run_once(cmd, cwd)  # warm the page cache and the dynamic loader
    times, rss, codes = [], [], set()
    for _ in range(runs):
        t, r, c = run_once(cmd, cwd)
        times.append(t)
        rss.append(r)
        codes.add(c)
    return statistics.median(times), max(rss), codes


def openssl_ceiling(algo):
    out = subprocess.run(["openssl", "speed", "-evp", algo, "-bytes", "32768", "-seconds", "3"],
                         capture_output=True, text=True).stdout
    m = re.search(r"^%s\s+([\d.]+)k" % algo, out, re.M)
    return float(m.group(1)) * 1000 / 1e6 if m else None  # MB/s


def make_file(path, size):
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(block)
        f.write(block[: size % MIB])


def make_tree(root, files, min_size, max_size, seed):
    """files executables of min_size to max_size bytes (uniformly spread) over a few directory
    levels, with non-executable files and symbolic links in between."""
    rnd = random.Random(seed)
    payload = os.urandom(max_size)
    dirs = [root]
    for a in range(10):
        for b in range(10):
            d = os.path.join(root, "d%d" % a, "s%d" % b)
            os.makedirs(d, exist_ok=True)
            dirs.append(d)
    total = 0
    for i in range(files):
        d = dirs[i % len(dirs)]
        size = rnd.randint(min_size, max_size)
        p = os.path.join(d, "x%05d" % i)
        with open(p, "wb") as f:
            f.write(payload[:size])
        os.chmod(p, 0o755)
        total += size
        if i % 10 == 0:
            q = os.path.join(d, "doc%05d.txt" % i)
            with open(q, "wb") as f:
                f.write(payload[:1000])
            os.chmod(q, 0o644)
        if i % 25 == 0:
            os.symlink("x%05d" % i, os.path.join(d, "link%05d" % i))
    return total


def syscalls_per_file(movra_cmd, cwd, root, files):
    """All system calls of one movra run over the tree, divided by the files it lists."""
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["strace", "-c", "-f", "-o", out.name] + movra_cmd + [root], cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        m = re.search(r"^-+.*\n\s*100\.00\s+\S+\s+\S+\s+(\d+)", out.read(), re.M)
    return int(m.group(1)) / files if m else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench", help="build tree with bin/movra and lib/libmovra.so")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="smaller workloads, for a smoke run")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    movra = os.path.join(build, "bin", "movra")
    if not os.path.exists(movra):
        sys.exit("no %s: build first (see BENCHMARKS.md)" % movra)

    peers = {name: shutil.which(name) for name in ("openssl", "sha256sum", "sha512sum", "rhash", "hashdeep")}
    missing = [n for n, p in peers.items() if p is None]
    if missing:
        print("skipped (not installed): " + ", ".join(missing))
    if not os.path.exists(TIME):
        sys.exit("needs GNU time (%s, Debian package time)" % TIME)
    print("hashdeep has no SHA-512: its rows are SHA-256 only")

    big = GIB // (16 if args.quick else 1)
    small_files = 2000 if args.quick else 20000
    large_files = 100 if args.quick else 1000
    rows = []
    with tempfile.TemporaryDirectory(prefix="movra-bench.") as tmp:
        print("creating workloads in %s ..." % tmp, flush=True)
        bigfile = os.path.join(tmp, "big.bin")
        make_file(bigfile, big)
        small_root = os.path.join(tmp, "small")
        small_bytes = make_tree(small_root, small_files, 0, 64 * 1024, 1)
        large_root = os.path.join(tmp, "large")
        large_bytes = make_tree(large_root, large_files, MIB, MIB, 2)

        ceilings = {a: openssl_ceiling(a) for a in ("sha256", "sha512")} if peers["openssl"] else {}

        def add(workload, algo, tool, cmd, nbytes):
            t, rss, codes = measure(cmd, build, args.runs)
            rows.append(dict(workload=workload, algo=algo, tool=tool, time=t, rss=rss,
                             mbps=nbytes / t / 1e6, ok=codes == {0}))
            print("  %-10s %-7s %-28s %8.3f s %9.1f MB/s %8d KiB%s" %
                  (workload, algo, tool, t, nbytes / t / 1e6, rss, "" if codes == {0} else "  exit %s" % codes),
                  flush=True)

        for algo in ("sha256", "sha512"):
            sw = "--sha512 " if algo == "sha512" else ""
            label = "1GiB file" if not args.quick else "64MiB file"
            add(label, algo, "movra hash", "bin/movra hash %s%s" % (sw, bigfile), big)
            if peers["openssl"]:
                add(label, algo, "openssl dgst", "openssl dgst -%s %s" % (algo, bigfile), big)
            if peers[algo + "sum"]:
                add(label, algo, algo + "sum", "%ssum %s" % (algo, bigfile), big)
            if peers["rhash"]:
                add(label, algo, "rhash", "rhash --%s %s" % (algo, bigfile), big)
            if peers["hashdeep"] and algo == "sha256":  # hashdeep has no SHA-512
                add(label, algo, "hashdeep -j0", "hashdeep -c %s -j0 %s" % (algo, bigfile), big)

            for label, root, nbytes in (("%d small" % small_files, small_root, small_bytes),
                                        ("%d x 1MiB" % large_files, large_root, large_bytes)):
                add(label, algo, "movra list", "bin/movra list --format=sum %s%s" % (sw, root), nbytes)
                add(label, algo, "find -exec %ssum +" % algo,
                    "find %s -type f -perm /111 -exec %ssum {} +" % (root, algo), nbytes)
                if peers["hashdeep"] and algo == "sha256":
                    add(label, algo, "hashdeep -j0 -r", "hashdeep -c %s -j0 -r %s" % (algo, root), nbytes)
                    add(label, algo, "hashdeep -r (threads)", "hashdeep -c %s -r %s" % (algo, root), nbytes)
                if peers["rhash"]:
                    add(label, algo, "rhash -r", "rhash --%s -r %s" % (algo, root), nbytes)

        per_file = syscalls_per_file(["bin/movra", "list", "--format=sum"], build, small_root, small_files)

    print()
    print("| workload | algo | tool | median s | MB/s | movra / tool | peak RSS KiB |")
    print("|---|---|---|---:|---:|---:|---:|")
    for r in rows:
        base = next(x for x in rows if x["workload"] == r["workload"] and x["algo"] == r["algo"]
                    and x["tool"].startswith("movra"))
        print("| %s | %s | %s | %.3f | %.0f | %.2f | %d |%s" %
              (r["workload"], r["algo"], r["tool"], r["time"], r["mbps"], base["time"] / r["time"], r["rss"],
               "" if r["ok"] else " (non-zero exit)"))
    print()
    for algo, c in ceilings.items():
        if c:
            mv = next(x for x in rows if x["algo"] == algo and x["tool"] == "movra hash")
            print("openssl speed -evp %s -bytes 32768: %.0f MB/s single core; movra hash reaches %.0f%% of it" %
                  (algo, c, 100 * mv["mbps"] / c))
    if per_file:
        print("system calls per listed file (strace -c -f, whole run / %d files): %.2f" % (small_files, per_file))


if __name__ == "__main__":
    main()
