#!/usr/bin/env python3
"""Side-by-side timing of movra and the usual hashing tools on the same work.

Builds its own workloads and copies of the trees users list (/usr/lib, /usr/bin), checks every
listing against find and sha256sum, runs the commands of each comparison in turns (paired runs: one run
of each command per round, the order reversed every other round), after one warm-up run of
each so that the page cache is warm, and prints medians, the median of the per-round ratios,
peak RSS, the single-core ceiling that `openssl speed` reports, movra's system calls per
listed file, and every target with its verdict.

movra is driven two ways: the CLI (`movra list -j N --format=sum`, where the CLI streams) and
movra_bench_host, which calls the streaming entry through dlsym and prints nothing: the
engine without the CLI's output costs. Beside them runs movra_bench_floor, the machine's limit:
the same unavoidable calls per file and SHA-256 with no engine, selecting as movra does, a
file per task, with the process's one descriptor table shared by its threads and with one
table per thread.

usage: bench/run.py [--build DIR] [--runs N] [--quick] [--workdir DIR] [--only PART,...]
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
KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30


def run_once(cmd, cwd, usage=None):
    """Wall time and peak RSS (KiB) of one run; output is discarded. GNU time reports the
    RSS: measured from Python, a child would inherit the interpreter's high-water mark.
    usage, a list, gets the run's CPU seconds and context switches (voluntary and not)."""
    with tempfile.NamedTemporaryFile("r") as rss_file, open(os.devnull, "wb") as null:
        start = time.perf_counter()
        code = subprocess.call([TIME, "-q", "-f", "%U %S %w %c %M", "-o", rss_file.name, "sh", "-c", cmd],
                               cwd=cwd, stdout=null, stderr=null)
        elapsed = time.perf_counter() - start
        text = rss_file.read().split()
    if usage is not None:
        usage.append((float(text[-5]) + float(text[-4]), int(text[-3]) + int(text[-2])) if len(text) >= 5 else (0, 0))
    return elapsed, int(text[-1]) if text else 0, code


class Result:
    def __init__(self, label, cmd):
        self.label, self.cmd = label, cmd
        self.times, self.rss, self.codes, self.usage = [], [], set(), []

    @property
    def time(self):
        return statistics.median(self.times)

    @property
    def ok(self):
        return self.codes == {0}


def measure(cmds, cwd, runs):
    """cmds: [(label, command)]. Paired runs: each round runs every command once."""
    results = [Result(label, cmd) for label, cmd in cmds]
    for r in results:
        run_once(r.cmd, cwd)  # warm the page cache and the dynamic loader
    for i in range(runs):
        for r in (results if i % 2 == 0 else results[::-1]):
            t, rss, code = run_once(r.cmd, cwd, r.usage)
            r.times.append(t)
            r.rss.append(rss)
            r.codes.add(code)
    return results


def paired_ratio(a, b):
    return statistics.median(x / y for x, y in zip(a.times, b.times))


def openssl_ceiling(algo, seconds):
    out = subprocess.run(["openssl", "speed", "-evp", algo, "-bytes", "32768", "-seconds", str(seconds)],
                         capture_output=True, text=True).stdout
    m = re.search(r"^%s\s+([\d.]+)k" % algo, out, re.M)
    return float(m.group(1)) * 1000 / 1e6 if m else None  # MB/s


def make_file(path, size):
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(block)
        f.write(block[: size % MIB])


def write_files(d, count, first, sizes, payload):
    os.makedirs(d, exist_ok=True)
    total = 0
    for i in range(count):
        size = next(sizes)
        fd = os.open(os.path.join(d, "f%07d" % (first + i)), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o755)
        try:
            os.write(fd, payload[:size])
        finally:
            os.close(fd)
        total += size
    return total


def make_spread_tree(root, files, per_dir, max_size, seed):
    """files executables of 0 to max_size bytes (uniformly spread), per_dir to a directory, two
    levels deep. Every file is selected by every tool: all of them do the same work."""
    rnd = random.Random(seed)
    payload = os.urandom(max_size)
    sizes = iter(lambda: rnd.randint(0, max_size), None)
    total, made, n = 0, 0, 0
    while made < files:
        count = min(per_dir, files - made)
        total += write_files(os.path.join(root, "d%02d" % (n // 10), "s%d" % (n % 10)), count, made, sizes, payload)
        made += count
        n += 1
    return total


def make_big_dir_tree(root, big, dirs, per_dir, seed):
    """One directory of big tiny executables beside dirs directories of per_dir: a mail spool,
    a cache, a build tree's object directory."""
    rnd = random.Random(seed)
    payload = os.urandom(256)
    sizes = iter(lambda: rnd.randint(0, 256), None)
    total = write_files(os.path.join(root, "big"), big, 0, sizes, payload)
    for n in range(dirs):
        total += write_files(os.path.join(root, "d%03d" % n), per_dir, big + n * per_dir, sizes, payload)
    return total


def make_nested_tree(root, levels, per_dir, seed):
    """Tiny executables in directories of per_dir, nested so that each level is a root of its
    own: levels = [(subpath, files directly below it)], innermost last. Returns the file counts
    of the roots, innermost first."""
    rnd = random.Random(seed)
    payload = os.urandom(64)
    sizes = iter(lambda: rnd.randint(1, 64), None)
    made = 0
    for sub, files in levels:
        base = os.path.join(root, sub)
        for n in range(files // per_dir):
            write_files(os.path.join(base, "d%04d" % n), per_dir, made, sizes, payload)
            made += per_dir
    counts, total = [], 0
    for _, files in reversed(levels):
        total += files
        counts.append(total)
    return counts


def copy_shape(src, dst, budget):
    """A copy of src at dst (cp -a: modes, owners, links, hard links and extended attributes
    kept). With a budget in bytes, only the entries directly below src, in name order, that
    fit in it whole: the smoke run's small sample of the same shape."""
    if budget is None:
        subprocess.check_call(["cp", "-a", src, dst])
        return
    os.makedirs(dst)
    shutil.copystat(src, dst)
    left = budget
    for name in sorted(os.listdir(src)):
        path = os.path.join(src, name)
        size = tree_bytes(path)
        if size <= left:
            subprocess.check_call(["cp", "-a", path, dst])
            left -= size


def tree_bytes(path):
    if not os.path.isdir(path) or os.path.islink(path):
        return os.lstat(path).st_size
    total = 0
    for d, _, names in os.walk(path):
        for n in names:
            total += os.lstat(os.path.join(d, n)).st_size
    return total


def find_shape(root):
    """What a tree holds, by find: regular files, executables among them (any execute bit),
    their bytes, all bytes, directories, links."""
    out = subprocess.run(["find", root, "-printf", "%y %m %s\\n"], capture_output=True, text=True,
                         check=True).stdout
    shape = dict(files=0, executables=0, exec_bytes=0, bytes=0, dirs=0, links=0, largest=0)
    for line in out.splitlines():
        kind, mode, size = line.split()
        if kind == "f":
            shape["files"] += 1
            shape["bytes"] += int(size)
            if int(mode, 8) & 0o111:
                shape["executables"] += 1
                shape["exec_bytes"] += int(size)
                shape["largest"] = max(shape["largest"], int(size))
        elif kind == "d":
            shape["dirs"] += 1
        elif kind == "l":
            shape["links"] += 1
    return shape


def find_selected(root):
    """The paths a listing selects below root, relative, as find names them."""
    out = subprocess.run(["find", root, "-type", "f", "-perm", "/111", "-printf", "%P\\0"], capture_output=True,
                         check=True).stdout
    return set(p for p in out.split(b"\0") if p)


def sum_paths(data):
    """The paths of sum lines, unescaped as sha256sum -c reads them."""
    paths = []
    for line in data.split(b"\n"):
        if not line:
            continue
        if line.startswith(b"\\"):
            path, out, i = line[67:], bytearray(), 0
            while i < len(path):
                code = {b"\\": b"\\", b"n": b"\n", b"r": b"\r"}.get(path[i + 1:i + 2])
                if path[i:i + 1] == b"\\" and code:
                    out += code
                    i += 2
                else:
                    out += path[i:i + 1]
                    i += 1
            paths.append(bytes(out))
        else:
            paths.append(line[66:])
    return paths


def count_files(root):
    """Regular files below root, links not followed (the directory's own types)."""
    n, stack = 0, [root]
    while stack:
        with os.scandir(stack.pop()) as it:
            for e in it:
                if e.is_dir(follow_symlinks=False):
                    stack.append(e.path)
                elif e.is_file(follow_symlinks=False):
                    n += 1
    return n


def strace_counts(cmd, cwd):
    """Calls per system call over one run of cmd (strace -c -f)."""
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["strace", "-c", "-f", "-o", out.name, "sh", "-c", "exec " + cmd], cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = out.read()
    counts = {}
    for line in text.splitlines():
        tok = line.split()
        if len(tok) >= 5 and re.match(r"^[\d.]+$", tok[0]) and tok[-1] != "total":
            counts[tok[-1]] = counts.get(tok[-1], 0) + int(tok[3])
    return counts


def cell(text):
    return text.replace("|", "\\|")


def fmt_kib(kib):
    return "%.1f MiB" % (kib / KIB)


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.cli = os.path.join(self.build, "bin", "movra")
        self.host = os.path.join(self.build, "bin", "movra_bench_host")
        self.floor = os.path.join(self.build, "bin", "movra_bench_floor")
        for exe in (self.cli, self.host, self.floor):
            if not os.path.exists(exe):
                sys.exit("no %s: build first (see BENCHMARKS.md)" % exe)
        self.cores = len(os.sched_getaffinity(0)) or 1
        self.targets = []   # (target, measured, met or None)
        self.failures = []  # movra runs that failed or disagreed with sha256sum
        help_text = subprocess.run([self.cli, "list", "--help"], capture_output=True, text=True)
        self.cli_streams = "--jobs" in help_text.stdout + help_text.stderr
        self.peers = {n: shutil.which(n) for n in ("openssl", "sha256sum", "rhash", "hashdeep", "strace", "xargs")}

    # movra commands. threads 0 = all cores.
    def host_stream(self, root, threads=0, extra=""):
        return "%s stream -j %d %s%s" % (self.host, threads, extra, root)

    def cli_list(self, root, threads=0):
        jobs = "-j %d " % threads if threads else ""  # the default is all cores
        return "%s list %s--format=sum %s" % (self.cli, jobs, root)

    def movra_rows(self, root, threads, tag):
        """The movra rows of a comparison: the engine through the bench host, and the CLI where
        it streams. The first row is the one the targets use."""
        rows = []
        if self.cli_streams:
            rows.append(("movra list%s%s" % (" -j%d" % threads if threads else "", tag), self.cli_list(root, threads)))
        rows.append(("bench host -j%d%s" % (threads, tag), self.host_stream(root, threads)))
        return rows

    def floor_rows(self, root, threads, runs=False, capability=True):
        """The floor beside movra (a file per task): one table per thread, and (on several
        threads) the shared one, and with runs the floor that takes runs of 256 files."""
        rows = [("floor -j%d, private tables" % threads if threads > 1 else "floor -j1",
                 "%s -j %d --table private %s" % (self.floor, threads, root))]
        if threads > 1:
            rows.append(("floor -j%d, shared table" % threads, "%s -j %d --table shared %s" % (self.floor, threads, root)))
        if runs and threads > 1:
            rows.append(("floor -j%d, private tables, runs of 256 files" % threads,
                         "%s -j %d --table private --run 256 %s" % (self.floor, threads, root)))
        if not capability:
            rows.append((rows[0][0] + " + status after the read",
                         "%s -j %d --table private --recheck %s" % (self.floor, threads, root)))
            return rows
        # The records also carry each file's capability: the floor with that read, beside.
        rows.append((rows[0][0] + " + capability read",
                     "%s -j %d --table private --capability %s" % (self.floor, threads, root)))
        # movra takes each file's status again after its read: the floor with that call, beside.
        rows.append((rows[0][0] + " + status after the read",
                     "%s -j %d --table private --recheck %s" % (self.floor, threads, root)))
        # And both: the calls a streaming listing makes for every file.
        rows.append((rows[0][0] + " + capability and status after the read",
                     "%s -j %d --table private --capability --recheck %s" % (self.floor, threads, root)))
        return rows

    def target(self, text, measured, met):
        self.targets.append((text, measured, met))

    def table(self, title, results, units, unit_name, base):
        print("\n## %s\n" % title)
        print("| tool | median s | %s | CPU s | switches | peak RSS | %s / tool | exit |" % (unit_name, cell(base.label)))
        print("|---|---:|---:|---:|---:|---:|---:|---|")
        for r in results:
            per = r.time / units * 1e6 if unit_name == "µs/file" else units / r.time / 1e6
            cpu = statistics.median(u[0] for u in r.usage)
            switches = statistics.median(u[1] for u in r.usage)
            print("| %s | %.3f | %.2f | %.2f | %d | %s | %.2f | %s |" %
                  (cell(r.label), r.time, per, cpu, switches, fmt_kib(max(r.rss)), paired_ratio(base, r),
                   "0" if r.ok else sorted(r.codes)))
            if not r.ok and (r.label.startswith("movra") or r.label.startswith("bench host")):
                self.failures.append("%s exited %s" % (r.label, sorted(r.codes)))
        sys.stdout.flush()

    def find(self, results, label_prefix):
        return next((r for r in results if r.label.startswith(label_prefix)), None)

    def ratio_target(self, text, results, a, b, limit):
        ra, rb = self.find(results, a), self.find(results, b)
        if ra is None or rb is None:
            self.target(text, "not measured (%s missing)" % (b if rb is None else a), None)
            return None
        x = paired_ratio(ra, rb)
        self.target(text, "%.2f ×" % x, x <= limit and ra.ok and rb.ok)
        return x

    def verify(self, root):
        """The sum lines of the bench host, the floor and movra list: the paths against
        find -type f -perm /111, the digests against sha256sum -c."""
        selected = find_selected(root)
        self.verify_one("bench host", self.host_stream(root, 0, "--print "), root, selected)
        self.verify_one("floor", "%s --table private --print %s" % (self.floor, root), root, selected)
        if self.cli_streams:
            self.verify_one("movra list", self.cli_list(root), root, selected)
        return len(selected)

    def verify_one(self, who, cmd, root, selected):
        with tempfile.NamedTemporaryFile("w+b", suffix=".sum") as out:
            rc = subprocess.call(cmd.split(), stdout=out, stderr=subprocess.DEVNULL, cwd=self.build)
            out.flush()
            out.seek(0)
            paths = sum_paths(out.read())
            check = subprocess.call(["sha256sum", "-c", "--quiet", out.name], cwd=root,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        listed = set(paths)
        missing, extra, twice = len(selected - listed), len(listed - selected), len(paths) - len(listed)
        ok = rc == 0 and check == 0 and missing == extra == twice == 0
        print("verified %s: %d sum lines from %s; find -type f -perm /111: %d (%d missing, %d not selected, "
              "%d twice); sha256sum -c %s" % (root, len(paths), who, len(selected), missing, extra, twice,
                                              "agrees" if check == 0 else "DISAGREES"), flush=True)
        if not ok:
            self.failures.append("%s of %s: exit %d, %d lines, %d missing, %d not selected, %d twice, "
                                 "sha256sum -c exit %d" % (who, root, rc, len(paths), missing, extra, twice, check))

    # ---- the comparisons ------------------------------------------------------------------

    def small_files(self, root, files):
        cores, runs = self.cores, self.args.runs
        k = files // 1000
        cmds = self.movra_rows(root, 0, " (all cores)") + self.floor_rows(root, cores)
        cmds.append(("find | xargs -0 -P%d -n200 sha256sum" % cores,
                     "find %s -type f -print0 | xargs -0 -P%d -n200 sha256sum" % (root, cores)))
        if self.peers["hashdeep"]:
            cmds.append(("hashdeep -r (default threads)", "hashdeep -c sha256 -r %s" % root))
        res = measure(cmds, self.build, runs)
        self.table("%d small files (0-4 KiB), all cores" % files, res, files, "µs/file", res[0])
        recheck = "floor -j%d, private tables + capability and status after the read" % cores
        self.ratio_target("%dk small, default -j / floor with the status again after the read (and the "
                          "capability read the records carry) ≤ 1.1 ×" % k, res, res[0].label, recheck, 1.1)
        self.ratio_target("%dk small files, default -j: ≤ 0.2 × find | xargs -P%d" % (k, cores),
                          res, res[0].label, "find | xargs", 0.2)
        self.ratio_target("(older) %dk small files, default -j: ≤ 1.3 × the private-table floor" % k,
                          res, res[0].label, "floor -j%d, private" % cores, 1.3)
        self.ratio_target("%dk small files, all cores: ≤ 0.6 × hashdeep (threads)" % k,
                          res, res[0].label, "hashdeep", 0.6)
        all_cores = res[0]
        floor_all = self.find(res, recheck)

        cmds = self.movra_rows(root, 1, " (one worker)") + self.floor_rows(root, 1)
        if self.peers["rhash"]:
            cmds.append(("rhash --sha256 -r", "rhash --sha256 -r %s" % root))
        res = measure(cmds, self.build, runs)
        self.table("%d small files, one worker" % files, res, files, "µs/file", res[0])
        floor_one = self.find(res, "floor -j1 + capability and status after the read")
        self.ratio_target("%dk small, -j1 / one-core floor with the same calls ≤ 1.05 ×" % k, res, res[0].label,
                          floor_one.label, 1.05)
        self.ratio_target("%dk small files, -j1: ≤ 0.6 × rhash -r" % k, res, res[0].label, "rhash", 0.6)
        self.ratio_target("(older) %dk small files, -j1: ≤ 1.1 × the one-core floor" % k, res, res[0].label,
                          "floor -j1", 1.1)
        # The speed-ups are medians of the rounds of two measurements: the ratio of medians.
        x = res[0].time / all_cores.time
        floor_x = floor_one.time / floor_all.time
        self.target("%dk small, speed-up of all %d cores over -j1 / the floor's own (with the same calls) ≥ 0.95 ×" %
                    (k, cores), "%.2f × (%.1f × against %.1f ×)" % (x / floor_x, x, floor_x),
                    x / floor_x >= 0.95 and res[0].ok and all_cores.ok)
        self.target("(older) %dk small files: all %d cores ≥ 12 × as fast as -j1 (on 15 cores)" % (k, cores),
                    "%.1f ×" % x, x >= 12 and res[0].ok and all_cores.ok)

    def job_counts(self, root, files, what=None):
        """The default -j against fixed worker counts on the same tree."""
        what = what or "%dk small files" % (files // 1000)
        cores = self.cores
        counts = sorted({n for n in (cores // 4, cores // 2, 3 * cores // 4, cores - 1, cores) if n >= 2})
        cmds = self.movra_rows(root, 0, " (default -j)")[:1]
        for n in counts:
            cmds += self.movra_rows(root, n, "")[:1]
        res = measure(cmds, self.build, self.args.runs)
        self.table("%s: the default -j against -jN" % what, res, files, "µs/file", res[0])
        best = min(res[1:], key=lambda r: r.time)
        x = res[0].time / best.time
        self.target("%s, default -j / best -jN (%s) ≤ 1.05 ×" % (what, best.label.strip()),
                    "%.2f ×" % x, x <= 1.05 and res[0].ok and best.ok)

    def sparse_tree(self, root, what, files, note=""):
        """A tree as users list it (executables among other files, a few large): movra, the floor
        a file per task and in runs, the peers on the executables find selects."""
        cores = self.cores
        cmds = self.movra_rows(root, 0, " (all cores)") + self.floor_rows(root, cores, runs=True, capability=False)
        cmds.append(("floor -j1", "%s -j 1 --table private %s" % (self.floor, root)))
        select = "find %s -type f -perm /111 -print0 | xargs -0" % root
        cmds.append(("find -perm /111 | xargs -0 -P%d -n16 sha256sum" % cores, "%s -P%d -n16 sha256sum" % (select, cores)))
        if self.peers["hashdeep"]:
            cmds.append(("find -perm /111 | xargs -0 hashdeep (default threads)", "%s hashdeep -c sha256" % select))
        if self.peers["rhash"]:
            cmds.append(("find -perm /111 | xargs -0 rhash --sha256", "%s rhash --sha256" % select))
        res = measure(cmds, self.build, self.args.runs)
        self.table("%s: %d executables, all cores" % (what, files), res, files, "µs/file", res[0])
        floor = "floor -j%d, private tables" % cores
        self.ratio_target("%s, default -j / private-table floor, a file per task ≤ 1.3 ×%s" % (what, note), res,
                          res[0].label, floor, 1.3)
        movra, base = res[0], self.find(res, floor)
        x = max(movra.rss) / max(base.rss)
        self.target("%s, peak RSS / the floor's ≤ 2 ×%s" % (what, note), "%.2f × (%s against %s)" %
                    (x, fmt_kib(max(movra.rss)), fmt_kib(max(base.rss))), x <= 2 and movra.ok and base.ok)

    def big_directory(self, root, files):
        """A directory far larger than what is read ahead, beside small ones: all cores must
        still be at work while the calling thread hands the large one over."""
        cores = self.cores
        cmds = self.movra_rows(root, 0, " (all cores)") + self.movra_rows(root, 1, " (one worker)")
        cmds.append(("floor -j%d, private tables + capability and status after the read" % cores,
                     "%s -j %d --table private --capability --recheck %s" % (self.floor, cores, root)))
        res = measure(cmds, self.build, self.args.runs)
        self.table("One directory of many files beside small ones: %d files" % files, res, files, "µs/file", res[0])
        self.ratio_target("one large directory beside small ones, default -j / floor with the same calls ≤ 1.3 ×",
                          res, res[0].label, "floor -j%d" % cores, 1.3)

    def include_copy(self, root):
        files = count_files(root)
        cmds = self.movra_rows(root, 0, " (all cores)")
        if self.peers["hashdeep"]:
            cmds.append(("hashdeep -r (default threads)", "hashdeep -c sha256 -r %s" % root))
        cmds.append(("find | xargs -0 -P%d -n200 sha256sum" % self.cores,
                     "find %s -type f -print0 | xargs -0 -P%d -n200 sha256sum" % (root, self.cores)))
        if self.peers["rhash"]:
            cmds.append(("rhash --sha256 -r", "rhash --sha256 -r %s" % root))
        res = measure(cmds, self.build, self.args.runs)
        self.table("copy of /usr/include made executable (%d files), all cores" % files, res, files, "µs/file",
                   res[0])
        self.ratio_target("include copy, all cores: ≤ 0.6 × hashdeep (threads)", res, res[0].label, "hashdeep", 0.6)

    def big_files(self, four_root, one_file, one_dir, size):
        gib = "%d MiB" % (size // MIB)
        cmds = []
        for threads in (4, 1):
            cmds += self.movra_rows(four_root, threads, "")
        cmds.append(("find | xargs -0 -P4 -n1 sha256sum",
                     "find %s -type f -print0 | xargs -0 -P4 -n1 sha256sum" % four_root))
        res = measure(cmds, self.build, self.args.runs)
        self.table("4 files of %s" % gib, res, 4 * size, "MB/s", res[0])
        four = res[0]
        one = next(r for r in res if r.label.startswith(four.label.split(" -j")[0] + " -j1"))
        x = paired_ratio(four, one)
        self.target("4 × %s: 4 workers ≤ 0.35 × one worker" % gib, "%.2f ×" % x, x <= 0.35 and four.ok and one.ok)

        cmds = [("movra hash", "%s hash %s" % (self.cli, one_file))]
        if self.peers["openssl"]:
            cmds.append(("openssl dgst -sha256", "openssl dgst -sha256 %s" % one_file))
        cmds.append(("sha256sum", "sha256sum %s" % one_file))
        if self.peers["rhash"]:
            cmds.append(("rhash --sha256", "rhash --sha256 %s" % one_file))
        res = measure(cmds, self.build, self.args.runs)
        self.table("one file of %s" % gib, res, size, "MB/s", res[0])
        self.ratio_target("one %s file: movra hash ≤ 0.92 × openssl dgst" % gib, res, "movra hash", "openssl dgst",
                          0.92)
        if self.peers["openssl"]:
            # The ceiling moves with the machine's load and clock as much as movra does: each
            # round measures both, one after the other, and the share is the median of the rounds.
            probes = [("movra hash", cmds[0][1], "sha256", 0.96)]
            if self.cli_streams:
                probes.append(("movra list", self.cli_list(one_dir), "sha256", 0.96))
            probes.append(("movra hash --sha512", "%s hash --sha512 %s" % (self.cli, one_file), "sha512", 0.97))
            print()
            for label, cmd, algo, limit in probes:
                shares, ceilings = [], []
                for _ in range(1 if self.args.quick else self.args.runs):
                    t, _, code = run_once(cmd, self.build)
                    c = openssl_ceiling(algo, 1)
                    if code != 0:
                        self.failures.append("%s exited %d" % (label, code))
                    elif c:
                        ceilings.append(c)
                        shares.append(size / t / 1e6 / c)
                if not shares:
                    continue
                share, ceiling = statistics.median(shares), statistics.median(ceilings)
                print("openssl speed -evp %s -bytes 32768: %.0f MB/s on one core (median; %.0f to %.0f); %s reaches "
                      "%.1f%% of it (median of %d paired rounds)" %
                      (algo, ceiling, min(ceilings), max(ceilings), label, 100 * share, len(shares)))
                self.target("one %s file, %s: ≥ %.0f%% of openssl speed -evp %s (%.0f MB/s)" %
                            (gib, label, 100 * limit, algo, ceiling), "%.1f%%" % (100 * share), share >= limit)

    def check_speed(self, root, files):
        """movra check of an unchanged tree against the listing of the same tree."""
        if not self.cli_streams:
            return
        with tempfile.TemporaryDirectory(prefix="movra-baseline.") as tmp:
            baselines = {}
            for fmt in ("sum", "json"):
                baselines[fmt] = os.path.join(tmp, "baseline." + fmt)
                with open(baselines[fmt], "wb") as out:
                    subprocess.call([self.cli, "list", "-q", "--format=" + fmt, root], stdout=out)
            cmds = [("movra list --format=sum", self.cli_list(root)),
                    ("movra list --format=json", "%s list --format=json %s" % (self.cli, root)),
                    ("movra check (sum baseline)", "%s check -q %s %s" % (self.cli, baselines["sum"], root)),
                    ("movra check (json baseline)", "%s check -q %s %s" % (self.cli, baselines["json"], root)),
                    ("movra check --quick (json baseline)",
                     "%s check -q --quick %s %s" % (self.cli, baselines["json"], root))]
            res = measure(cmds, self.build, self.args.runs)
        self.table("%d small files: check of the unchanged tree against its listing" % files, res, files, "µs/file", res[0])
        k = files // 1000
        self.ratio_target("check of %dk, sum baseline: ≤ 1.2 × the listing (sum)" % k, res, "movra check (sum",
                          "movra list --format=sum", 1.2)
        # Each baseline against the listing that writes it: reading json is what the looser target allows.
        self.ratio_target("check of %dk, json baseline: ≤ 1.3 × the listing (json)" % k, res, "movra check (json",
                          "movra list --format=json", 1.3)
        self.ratio_target("%dk files: list --format=json ≤ 1.3 × --format=sum" % k, res, "movra list --format=json",
                          "movra list --format=sum", 1.3)
        self.ratio_target("check --quick of %dk unchanged: ≤ 0.5 × a check (json baseline)" % k, res,
                          "movra check --quick", "movra check (json", 0.5)

    def million(self, root, roots, counts):
        """roots: innermost (smallest) first, counts their files."""
        big, n = roots[-1], counts[-1]
        label = "%dk" % (n // 1000)
        cmds = self.movra_rows(big, 0, " (all cores)") + self.floor_rows(big, self.cores)
        cmds.append(("find | xargs -0 sha256sum", "find %s -type f -print0 | xargs -0 sha256sum" % big))
        res = measure(cmds, self.build, max(3, self.args.runs // 2))
        self.table("%d tiny files in directories of 1000, all cores" % n, res, n, "µs/file", res[0])
        self.ratio_target("%s tiny files, streaming: ≤ 1.5 × the private-table floor" % label, res, res[0].label,
                          "floor -j%d, private" % self.cores, 1.5)
        streaming = res[0]
        self.ratio_target("%s files: ≤ 0.5 × find | xargs -0 sha256sum" % label, res, res[0].label, "find | xargs", 0.5)

        # Peak RSS of the streaming listing over roots of growing size.
        print("\nPeak RSS of the streaming listing (GNU time, one run each) and, within one run over %d files, "
              "the host's own resident set as the records come in:\n" % n)
        print("| files | %s |" % " | ".join(label for label, _ in self.movra_rows(big, 0, "")))
        print("|---:|%s" % ("---:|" * len(self.movra_rows(big, 0, ""))))
        peaks = {}
        for r, c in zip(roots, counts):
            row = []
            for lab, cmd in self.movra_rows(r, 0, ""):
                _, rss, code = run_once(cmd, self.build)
                peaks.setdefault(lab, []).append(rss)
                row.append(fmt_kib(rss) + ("" if code == 0 else " (exit %d)" % code))
            print("| %d | %s |" % (c, " | ".join(row)))
        at = ",".join(str(c) for c in counts)
        err = subprocess.run(self.host_stream(big, 0, "--rss-at %s " % at).split(), capture_output=True,
                             text=True).stderr
        for line in err.splitlines():
            if line.startswith("rss-at"):
                print("    " + line)
        first = list(peaks)[0]
        # Every run over the whole tree: the rounds and the run of the table above.
        rounds = streaming.rss + peaks[first][-1:]
        self.target("%s tiny, streaming (%s): peak RSS ≤ 16 MiB in every run (%d runs)" %
                    (label, streaming.label.split(" (")[0], len(rounds)),
                    "%s (runs: %s to %s)" % (fmt_kib(max(rounds)), fmt_kib(min(rounds)), fmt_kib(max(rounds))),
                    max(rounds) <= 16 * KIB and streaming.ok)
        lo, hi = peaks[first][0], peaks[first][-1]
        flat = hi - lo <= 8 * KIB
        self.target("%s files, streaming (%s): RSS ≤ 64 MiB, flat from %dk (within 8 MiB)" %
                    (label, first.split(" -j")[0], counts[0] // 1000),
                    "%s at %dk, %s at %s" % (fmt_kib(lo), counts[0] // 1000, fmt_kib(hi), label),
                    hi <= 64 * KIB and flat)

        # The table operation in a host that keeps only the buffer.
        print("\nThe table operation over %d files (one run each):\n" % n)
        with tempfile.NamedTemporaryFile("r") as rss_file:
            out = subprocess.run([TIME, "-q", "-f", "%M %e", "-o", rss_file.name, self.host, "table", big],
                                 capture_output=True, text=True)
            peak, secs = rss_file.read().split()[-2:]
        m = re.search(r"listing_bytes (\d+)", out.stdout)
        listing = int(m.group(1)) if m else 0
        limit = 2.1 * listing / KIB + 16 * KIB
        rows = [("bench host table", int(peak), float(secs), out.returncode)]
        t, rss, code = run_once("%s list --format=raw %s" % (self.cli, big), self.build)
        rows.append(("movra list --format=raw", rss, t, code))
        print("| host | peak RSS | s | listing | 2.1 × listing + 16 MiB |")
        print("|---|---:|---:|---:|---:|")
        for lab, p, s, code in rows:
            print("| %s | %s | %.2f | %s | %s |%s" % (lab, fmt_kib(p), s, fmt_kib(listing / KIB), fmt_kib(limit),
                                                    "" if code == 0 else " exit %d" % code))
            if code != 0:
                self.failures.append("%s exited %d" % (lab, code))
        worst = max(p for _, p, _, _ in rows)
        self.target("%s files, table operation: peak RSS ≤ 2.1 × listing (%s) + 16 MiB" % (label, fmt_kib(listing / KIB)),
                    "%s (%.2f × listing + 16 MiB)" % (fmt_kib(worst), (worst - 16 * KIB) / (listing / KIB)),
                    worst <= limit)

        # The table operation starts no thread: against the floor on one core, which takes the
        # status again after the read as the table does (its records carry no capability).
        cmds = [("bench host table", "%s table %s" % (self.host, big))] + self.floor_rows(big, 1, capability=False)
        res = measure(cmds, self.build, max(3, self.args.runs // 2))
        self.table("%d tiny files: the table operation against the one-core floor" % n, res, n, "µs/file", res[0])
        self.ratio_target("table operation, %s tiny / one-core floor with the same calls ≤ 1.2 ×" % label, res,
                          res[0].label, "floor -j1 + status after the read", 1.2)

    def syscalls(self, root, files):
        if not self.peers["strace"]:
            self.target("system calls per small file ≤ 5 plus reads", "not measured (no strace)", None)
            return
        print("\n## System calls per listed file (strace -c -f, whole run over %d files of 0-4 KiB)\n" % files)
        print("| run | all | read | other | per file, by call |")
        print("|---|---:|---:|---:|---|")
        other_one = None
        per_file = {}
        runs = [("bench host -j1", self.host_stream(root, 1)), ("bench host -j0", self.host_stream(root, 0)),
                ("bench host table", "%s table %s" % (self.host, root))]
        if self.cli_streams:
            runs.append(("movra list -j1 (sum lines to /dev/null)", self.cli_list(root, 1)))
        for label, cmd in runs:
            counts = strace_counts(cmd, self.build)
            total = sum(counts.values())
            if total == 0:
                print("| %s | strace counted nothing | | | |" % label)
                continue
            reads = counts.get("read", 0) + counts.get("pread64", 0)
            other = (total - reads) / files
            per_file[label] = total / files
            if other_one is None:
                other_one = other
            top = sorted(counts.items(), key=lambda kv: -kv[1])[:8]
            print("| %s | %.2f | %.2f | %.2f | %s |" %
                  (label, total / files, reads / files, other,
                   ", ".join("%s %.2f" % (k, v / files) for k, v in top)))
        self.target("system calls per small file ≤ 5 plus reads (one worker)",
                    "not measured" if other_one is None else "%.2f plus reads" % other_one,
                    None if other_one is None else other_one <= 5)
        # The stream through the same host and library (it also reads each file's capability);
        # movra list -j1, which does not, beside.
        table, stream = per_file.get("bench host table"), per_file.get("bench host -j1")
        cli = per_file.get("movra list -j1 (sum lines to /dev/null)")
        self.target("table operation, system calls per file / the stream's at -j1 (bench host) ≤ 1.0 ×",
                    "not measured" if not table or not stream else "%.2f × (%.2f / %.2f; / movra list -j1: %s)" %
                    (table / stream, table, stream, "%.2f ×" % (table / cli) if cli else "—"),
                    None if not table or not stream else table / stream <= 1.0)


# The parts of a run, in the order they run.
PARTS = ("small", "jobs", "usrlib", "usrbin", "bigdir", "check", "include", "big", "million", "syscalls")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench", help="build tree with bin/movra, bin/movra_bench_host, lib/")
    ap.add_argument("--runs", type=int, default=None, help="paired rounds per comparison (default 5, quick 3)")
    ap.add_argument("--quick", action="store_true", help="small workloads: a smoke run of under a minute")
    ap.add_argument("--workdir", help="keep the workloads here and reuse them in later runs")
    ap.add_argument("--only", help="run only these parts, comma-separated: " + ", ".join(PARTS))
    args = ap.parse_args()
    only = set(args.only.split(",")) if args.only else set(PARTS)
    if only - set(PARTS):
        sys.exit("no such part: " + ", ".join(sorted(only - set(PARTS))))
    if args.runs is None:
        args.runs = 3 if args.quick else 5
    if not os.path.exists(TIME):
        sys.exit("needs GNU time (%s, Debian package time)" % TIME)
    bench = Bench(args)
    missing = [n for n, p in bench.peers.items() if p is None]
    if missing:
        print("skipped (not installed): " + ", ".join(missing))
    print("cores: %d; load average at start: %s; movra list %s" %
          (bench.cores, os.getloadavg(), "streams (CLI rows shown)" if bench.cli_streams else
           "does not stream yet (bench host rows only)"))

    q = args.quick
    small_n = 5000 if q else 200000
    big = 32 * MIB if q else GIB
    levels = [("", 14000), ("sub", 4000), ("sub/sub", 2000)] if q else \
        [("", 700000), ("sub", 200000), ("sub/sub", 100000)]

    workdir = args.workdir or tempfile.mkdtemp(prefix="movra-bench.")
    os.makedirs(workdir, exist_ok=True)
    os.umask(0o022)
    try:
        def built(name, make):
            path = os.path.join(workdir, name)
            stamp = path + ".done"
            if not os.path.exists(stamp):
                shutil.rmtree(path, ignore_errors=True)
                if os.path.exists(path):
                    os.remove(path)
                start = time.perf_counter()
                make(path)
                open(stamp, "w").close()
                print("  built %s in %.1f s" % (name, time.perf_counter() - start), flush=True)
            return path

        print("workloads in %s" % workdir, flush=True)
        # Only the workloads the parts asked for are built.
        def needs(*parts):
            return bool(only.intersection(parts))
        shapes = []  # (name, root): what each holds is printed and its listings verified
        if needs("small", "jobs", "check", "syscalls"):
            small = built("small%d" % small_n, lambda p: make_spread_tree(p, small_n, 1000, 4096, 1))
            shapes.append(("small", small))
        if needs("include"):
            def include(p):
                shutil.copytree("/usr/include", p, symlinks=True)
                subprocess.check_call(["chmod", "-R", "a+x", p])
            inc = built("include", include)
        if needs("big"):
            def four(p):
                os.makedirs(p)
                for i in range(4):
                    make_file(os.path.join(p, "big%d" % i), big)
                subprocess.check_call(["chmod", "-R", "a+x", p])
            fours = built("four%d" % (big // MIB), four)
            one = os.path.join(fours, "big0")

            def one_file_dir(p):
                os.makedirs(p)
                os.link(one, os.path.join(p, "big0"))  # the same file, the same cached pages
            one_dir = built("one%d" % (big // MIB), one_file_dir)
        if needs("million"):
            million = built("nested%d" % sum(f for _, f in levels), lambda p: make_nested_tree(p, levels, 1000, 3))
            counts, total = [], 0
            for _, f in reversed(levels):
                total += f
                counts.append(total)
            roots = [os.path.join(million, sub) for sub, _ in reversed(levels)]
            shapes.append(("nested tiny", million))
        # The trees users list, copied so that they stay as they were while other work installs
        # packages; the smoke run takes a sample of each.
        sample = "-sample" if q else ""
        if needs("usrlib"):
            usrlib = built("usrlib" + sample, lambda p: copy_shape("/usr/lib", p, 48 * MIB if q else None))
            shapes.append(("/usr/lib" + (" sample" if q else " copy"), usrlib))
        if needs("usrbin"):
            usrbin = built("usrbin" + sample, lambda p: copy_shape("/usr/bin", p, 24 * MIB if q else None))
            shapes.append(("/usr/bin" + (" sample" if q else " copy"), usrbin))
        if needs("bigdir"):
            big_n, dirs_n = (20000, 20) if q else (300000, 200)
            bigdir = built("bigdir%d" % big_n, lambda p: make_big_dir_tree(p, big_n, dirs_n, 500, 5))
            shapes.append(("one directory of %d beside %d of 500" % (big_n, dirs_n), bigdir))

        print("\nWhat the trees hold (find: regular files, those with an execute bit, bytes, directories, links):\n")
        print("| tree | files | executables | executable bytes | largest executable | all bytes | directories | links |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        selected = {}
        for name, root in shapes:
            sh = find_shape(root)
            selected[root] = sh["executables"]
            print("| %s | %d | %d | %.1f MB | %.1f MB | %.1f MB | %d | %d |" %
                  (name, sh["files"], sh["executables"], sh["exec_bytes"] / 1e6, sh["largest"] / 1e6,
                   sh["bytes"] / 1e6, sh["dirs"], sh["links"]))
        print(flush=True)
        for _, root in shapes:
            bench.verify(root)
        if "small" in only:
            bench.small_files(small, small_n)
        if "jobs" in only:
            bench.job_counts(small, small_n)
        if "usrlib" in only:
            bench.sparse_tree(usrlib, "/usr/lib", selected[usrlib])
            bench.job_counts(usrlib, selected[usrlib], "/usr/lib")
        if "usrbin" in only:
            bench.sparse_tree(usrbin, "/usr/bin", selected[usrbin], " (the bar of /usr/lib)")
        if "bigdir" in only:
            bench.big_directory(bigdir, big_n + dirs_n * 500)
        if "check" in only:
            bench.check_speed(small, small_n)
        if "include" in only:
            bench.include_copy(inc)
        if "big" in only:
            bench.big_files(fours, one, one_dir, big)
        if "million" in only:
            bench.million(million, roots, counts)
        if "syscalls" in only:
            part = os.path.join(small, "d00")
            bench.syscalls(part, count_files(part))
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    print("\n## Targets, each a ratio of this run (load average at end: %s)\n" % (os.getloadavg(),))
    if q:
        print("(--quick: workloads too small for the ratios to carry the targets; the full run does)\n")
    print("| target | measured | |")
    print("|---|---|---|")
    for text, measured, met in bench.targets:
        print("| %s | %s | %s |" % (cell(text), measured, "not measured" if met is None else "met" if met else "MISSED"))
    if bench.failures:
        print("\nFAILED:\n  " + "\n  ".join(bench.failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
