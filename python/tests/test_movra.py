"""The movra module against the library it loads (MOVRA_LIBRARY, else where the package put it)
and the movra CLI (MOVRA_CLI, else movra on PATH), with hashlib and sha256sum as references."""

from __future__ import annotations

import errno
import hashlib
import os
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Dict, List

import pytest

import movra

CLI = os.environ.get("MOVRA_CLI", "movra")


def tasks() -> set[str]:
    return set(os.listdir("/proc/self/task"))


def tasks_settle_at(before: set[str]) -> bool:
    """No thread is left of those started since before was taken (one that was there may end).

    A joined Python thread's system thread ends a moment after join returns."""
    deadline = time.monotonic() + 2
    while not tasks() <= before and time.monotonic() < deadline:
        time.sleep(0.01)
    return tasks() <= before


def make(path: Path, content: bytes, mode: int = 0o755) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    path.chmod(mode)
    return path


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    root = tmp_path / "tree"
    make(root / "top", b"top\n")
    make(root / "sub" / "one", b"one\n", 0o700)
    make(root / "sub" / "deeper" / "g", b"group\n", 0o610)
    make(root / "sub" / "deeper" / "o", b"others\n", 0o601)
    make(root / "plain", b"not listed\n", 0o644)
    make(root / "x.bak", b"excluded\n")
    return root


def reference(root: Path, algorithm: str = "sha256") -> Dict[str, str]:
    out = {}
    for dirpath, _dirs, files in os.walk(os.fsencode(root)):
        for f in files:
            full = os.path.join(dirpath, f)
            st = os.lstat(full)
            if stat.S_ISREG(st.st_mode) and st.st_mode & 0o111:
                rel = os.path.relpath(full, os.fsencode(root))
                out[os.fsdecode(rel)] = hashlib.new(algorithm, Path(os.fsdecode(full)).read_bytes()).hexdigest()
    return out


def test_list_tree_gives_every_executable_with_its_digest(tree: Path) -> None:
    for algorithm in ("sha256", "sha512"):
        got = {r.path: r.digest for r in movra.list_tree(str(tree), algorithm=algorithm)}
        assert got == reference(tree, algorithm)
    records = list(movra.list_tree(tree, threads=1, excludes=["*.bak"]))
    assert "x.bak" not in [r.path for r in records]
    top = next(r for r in records if r.path == "top")
    st = os.stat(tree / "top")
    assert (top.size, top.mode, top.error, top.ino, top.mtime_ns) == (4, st.st_mode, 0, st.st_ino, st.st_mtime_ns)
    assert {r.path for r in movra.list_tree(tree, all=True)} == {
        "top", "sub/one", "sub/deeper/g", "sub/deeper/o", "plain", "x.bak"
    }


def test_links_are_records_with_their_target_and_no_digest(tree: Path) -> None:
    os.symlink("top", tree / "link")
    assert "link" not in [r.path for r in movra.list_tree(tree)]
    link = next(r for r in movra.list_tree(tree, links=True) if r.path == "link")
    assert (link.digest, link.link_target, stat.S_ISLNK(link.mode)) == (None, "top", True)


def test_names_that_are_not_utf8_round_trip(tmp_path: Path) -> None:
    root = os.fsencode(tmp_path / "names")
    names = [b"caf\xe9", b"new\nline", b"back\\slash", b"\xff\xfe", "ünï".encode()]
    os.mkdir(root)
    for n in names:
        with open(os.path.join(root, n), "wb") as f:
            f.write(n)
        os.chmod(os.path.join(root, n), 0o755)
    got = {os.fsencode(r.path): r.digest for r in movra.list_tree(root)}
    assert got == {n: hashlib.sha256(n).hexdigest() for n in names}


def test_module_list_writes_the_bytes_of_movra_list_format_sum(tmp_path: Path, tree: Path) -> None:
    for n in [b"new\nline", b"back\\slash", b"caf\xe9", b"cr\rhere"]:
        p = os.path.join(os.fsencode(tree), n)
        with open(p, "wb") as f:
            f.write(n)
        os.chmod(p, 0o755)
    env = dict(os.environ, LC_ALL="C")
    ours = subprocess.run([sys.executable, "-m", "movra", "list", str(tree)], capture_output=True, env=env)
    cli = subprocess.run([CLI, "list", "--format=sum", str(tree)], capture_output=True, env=env)
    assert (ours.returncode, cli.returncode) == (0, 0), ours.stderr + cli.stderr
    assert ours.stdout == cli.stdout
    assert b"\\" + hashlib.sha256(b"new\nline").hexdigest().encode() + b"  new\\nline\n" in ours.stdout
    check = subprocess.run(["sha256sum", "-c", "--quiet"], input=ours.stdout, cwd=tree, capture_output=True)
    assert check.returncode == 0, check.stdout + check.stderr


def test_hash_file_and_hash_fd(tmp_path: Path) -> None:
    data = bytes(range(256)) * 700 + b"tail"
    f = make(tmp_path / "f", data, 0o644)
    assert movra.hash_file(str(f)) == hashlib.sha256(data).hexdigest()
    assert movra.hash_file(os.fsencode(f), algorithm="sha512") == hashlib.sha512(data).hexdigest()
    with open(f, "rb") as fh:
        fh.seek(1000)
        assert movra.hash_fd(fh.fileno(), algorithm="sha512") == hashlib.sha512(data[1000:]).hexdigest()
        assert fh.tell() == len(data)
    r, w = os.pipe()
    threading.Thread(target=lambda: (os.write(w, data), os.close(w))).start()
    try:
        assert movra.hash_fd(r) == hashlib.sha256(data).hexdigest()
    finally:
        os.close(r)


def test_failures_raise_movra_error_an_oserror(tmp_path: Path) -> None:
    with pytest.raises(movra.Error) as e:
        movra.hash_file(tmp_path / "missing")
    assert isinstance(e.value, OSError)
    assert (e.value.errno, e.value.strerror, e.value.filename) == (
        errno.ENOENT, "No such file or directory", str(tmp_path / "missing"))
    with pytest.raises(movra.Error) as e:
        movra.hash_fd(os.open(tmp_path, os.O_RDONLY))
    assert e.value.errno == errno.EISDIR
    with pytest.raises(movra.Error) as e:
        list(movra.list_tree(make(tmp_path / "file", b"x")))
    assert e.value.errno == errno.ENOTDIR
    with pytest.raises(ValueError):
        movra.hash_file(tmp_path, algorithm="md5")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop to nobody")
def test_a_record_that_failed_carries_error_and_no_digest() -> None:
    with tempfile.TemporaryDirectory() as top:  # /tmp/pytest-of-root is closed to others
        os.chmod(top, 0o755)
        tree = Path(top)
        make(tree / "open", b"o", 0o755)
        make(tree / "sealed", b"s", 0o711)
        code = (
            "import os, sys, movra; os.setgid(65534); os.setuid(65534)\n"
            "for r in movra.list_tree(sys.argv[1]):\n"
            "    print(r.path, r.digest, r.error, r.reason)\n"
        )
        out = subprocess.run([sys.executable, "-c", code, top], capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        assert f"sealed None {errno.EACCES} Permission denied\n" in out.stdout
        assert f"open {hashlib.sha256(b'o').hexdigest()} 0 None\n" in out.stdout


def big_tree(root: Path, files: int = 3000) -> Path:
    for i in range(files):
        make(root / f"d{i % 10}" / str(i), b"%d" % i)
    return root


def test_breaking_out_stops_the_walk_and_leaves_no_thread(tmp_path: Path) -> None:
    root = big_tree(tmp_path / "big")
    before = tasks()
    for threads in (1, 4, 0):
        seen = 0
        for _ in movra.list_tree(root, threads=threads):
            seen += 1
            if seen == 5:
                break
        assert seen == 5
        assert tasks_settle_at(before), threads


def test_an_exception_while_consuming_propagates_as_itself(tmp_path: Path) -> None:
    root = big_tree(tmp_path / "big", 500)
    before = tasks()

    class Mine(Exception):
        pass

    def consume() -> None:
        for r in movra.list_tree(root):
            if r.path.endswith("7"):
                raise Mine(r.path)

    with pytest.raises(Mine):
        consume()
    assert tasks_settle_at(before)


def interrupt_after(seconds: float) -> threading.Timer:
    """Joined by the caller: a thread counted before the next test would end during it."""
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def test_ctrl_c_ends_a_descriptor_digest_that_never_ends() -> None:
    r, w = os.pipe()
    try:
        for fd in (r, os.open("/dev/zero", os.O_RDONLY)):
            timer = interrupt_after(0.3)
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                movra.hash_fd(fd)
            assert time.monotonic() - start < 0.3 + 0.5
            timer.join()
    finally:
        os.close(r)
        os.close(w)


def test_ctrl_c_ends_a_listing_with_a_huge_file_in_flight(tmp_path: Path) -> None:
    root = tmp_path / "huge"
    make(root / "huge", b"")
    os.truncate(root / "huge", 4 << 30)  # sparse: read as fast as memory, beyond 0.5 s
    before = tasks()
    timer = interrupt_after(0.3)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        for _ in movra.list_tree(root):
            pass
    assert time.monotonic() - start < 0.3 + 0.5
    timer.join()
    assert tasks_settle_at(before)


def test_eight_threads_get_identical_records(tmp_path: Path) -> None:
    root = big_tree(tmp_path / "big", 800)
    results: List[list] = []

    def run() -> None:
        results.append([(r.path, r.digest) for r in movra.list_tree(root, threads=2)])

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 8 and all(r == results[0] for r in results)
    assert dict(results[0]) == reference(root)


def test_the_library_version_is_the_packages() -> None:
    assert movra.library_version().count(".") == 3
