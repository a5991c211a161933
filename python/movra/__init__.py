"""SHA-256 and SHA-512 digests of files, descriptors and the executables under a tree, from
libmovra (loaded with ctypes; see movra._native for where it is looked for).

    import movra
    for r in movra.list_tree("/usr/bin", algorithm="sha256"):
        print(r.path, r.digest, r.size, r.mode, r.error)
    movra.hash_file("/usr/bin/ls")
    movra.hash_fd(sys.stdin.fileno(), algorithm="sha512")

Paths are str as os.fsdecode makes them from the system's bytes: os.fsencode(r.path) gives the
exact name back, whatever it is. Failures raise movra.Error, an OSError with the errno and the
library's English text. Every call may be made from any thread; on the main thread a Ctrl-C
(KeyboardInterrupt) ends a listing or a digest in flight within a fraction of a second.
"""

from __future__ import annotations

import ctypes
import dataclasses
import os
import queue
import threading
from typing import Callable, Iterable, Iterator, Optional, Union

from . import _native

__all__ = ["Error", "Record", "list_tree", "hash_file", "hash_fd", "library_version"]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
WarningHandler = Callable[[str, int, str], None]

# How long a wait lasts before the stop token and Ctrl-C are looked at again.
_WAIT = 0.05
# Records delivered ahead of the consumer at most.
_AHEAD = 1024


class Error(OSError):
    """A call that failed as a whole: errno, strerror (the library's text) and filename."""


@dataclasses.dataclass(frozen=True)
class Record:
    """One listed file (or, with links=True, one symbolic link), as the library delivered it."""

    path: str  # relative to the root, "dir/name"
    digest: Optional[str]  # lowercase hex; None when the record failed, and for links
    size: int
    mode: int  # st_mode, type bits included
    error: int  # errno of the failure, or 0
    engine_code: int  # the digest engine's code (MovraResult.h) when it failed, else 0
    reason: Optional[str]  # the warning's text for a record that failed
    uid: int
    gid: int
    dev: int
    ino: int
    nlink: int
    mtime_ns: int
    ctime_ns: int
    link_target: Optional[str]  # a link's text (os.fsdecode), None for files
    capability: Optional[bytes]  # raw security.capability, None when absent

    @property
    def failed(self) -> bool:
        return self.error != 0 or self.engine_code != 0


def _hash_id(algorithm: str) -> int:
    ids = {"sha256": _native.HASH_ID_SHA256, "sha512": _native.HASH_ID_SHA512}
    try:
        return ids[algorithm.lower()]
    except (KeyError, AttributeError):
        raise ValueError(f"algorithm must be 'sha256' or 'sha512', not {algorithm!r}") from None


def _error(code: int, filename: Optional[PathArg] = None) -> Error:
    text = _native.library().text(code)
    if filename is None:
        return Error(code, text)
    return Error(code, text, os.fsdecode(filename) if not isinstance(filename, int) else filename)


def library_version() -> str:
    """The loaded library's version, "major.minor.year_month.day_no"."""
    return _native.library().version


def _bytes(ptr: Optional[int], n: int) -> bytes:
    return ctypes.string_at(ptr, n) if n else b""


_CAPABILITY_END = _native.StreamRecord.capabilityLen.offset + ctypes.sizeof(ctypes.c_size_t)


def _record(r: _native.StreamRecord, reason: Optional[str]) -> Record:
    capability = None
    if r.cbSize >= _CAPABILITY_END and r.capabilityLen:
        capability = _bytes(r.capability, r.capabilityLen)
    digest = r.digest.decode("ascii") if r.digestLen else None
    target = os.fsdecode(_bytes(r.linkTarget, r.linkTargetLen)) if r.isLink and r.linkTarget else None
    failed = r.error != 0 or r.engineCode != 0
    return Record(
        path=os.fsdecode(_bytes(r.path, r.pathLen)),
        digest=digest,
        size=r.size,
        mode=r.mode,
        error=r.error,
        engine_code=r.engineCode,
        reason=reason if failed else None,
        uid=r.uid,
        gid=r.gid,
        dev=r.dev,
        ino=r.ino,
        nlink=r.nlink,
        mtime_ns=r.mtimeNs,
        ctime_ns=r.ctimeNs,
        link_target=target,
        capability=capability,
    )


class _Walk:
    """One listing: the library's call on a thread of its own, its records in a bounded queue."""

    def __init__(self, root: bytes, hash_id: int, options: _native.StreamOptions) -> None:
        self.root = root
        self.hash_id = hash_id
        self.options = options
        self.stop = ctypes.c_int(0)
        self.items: "queue.Queue[tuple]" = queue.Queue(_AHEAD)
        self.done = threading.Event()
        self.rc: Optional[int] = None
        self.failure: Optional[BaseException] = None
        self.reason: Optional[str] = None
        self.callbacks = _native.StreamCallbacks(
            cbSize=ctypes.sizeof(_native.StreamCallbacks),
            record=_native.RecordSink(self._on_record),
            warning=_native.WarningSink(self._on_warning),
            progress=_native.ProgressSink(),
            user=None,
            stop=ctypes.pointer(self.stop),
        )
        self.thread = threading.Thread(target=self._run, name="movra.list_tree", daemon=True)

    def _put(self, item: tuple) -> bool:
        while not self.stop.value:
            try:
                self.items.put(item, timeout=_WAIT)
                return True
            except queue.Full:
                pass
        return False

    # The sinks run on the library's calling thread: nothing may leave them.
    def _on_record(self, record: "ctypes._Pointer[_native.StreamRecord]", _user: object) -> int:
        try:
            if self.stop.value:
                return -1
            item = ("record", _record(record.contents, self.reason))
            self.reason = None
            return 0 if self._put(item) else -1
        except BaseException as e:  # noqa: B902 - handed to the consumer
            self.failure = e
            return -1

    def _on_warning(self, path: int, length: int, err: int, text: Optional[bytes], _user: object) -> None:
        try:
            reason = text.decode("utf-8", "replace") if text else ""
            self.reason = reason
            self._put(("warning", os.fsdecode(_bytes(path, length)), err, reason))
        except BaseException as e:  # noqa: B902
            self.failure = e
            self.stop.value = 1

    def _run(self) -> None:
        try:
            self.rc = _native.library().stream_list(
                self.root, self.hash_id, ctypes.byref(self.options), ctypes.byref(self.callbacks)
            )
        except BaseException as e:  # noqa: B902
            self.failure = e
        finally:
            self.done.set()

    def finish(self) -> None:
        """Stops the call and waits for its thread; the records not taken are dropped."""
        self.stop.value = 1
        while self.thread.is_alive():
            try:
                while True:
                    self.items.get_nowait()
            except queue.Empty:
                pass
            self.thread.join(_WAIT)


def list_tree(
    root: PathArg,
    algorithm: str = "sha256",
    threads: int = 0,
    all: bool = False,
    links: bool = False,
    excludes: Iterable[PathArg] = (),
    one_file_system: bool = False,
    pseudo_file_systems: bool = False,
    capability: bool = True,
    on_warning: Optional[WarningHandler] = None,
) -> Iterator[Record]:
    """The regular files with an execute bit under root (every regular file with all=True;
    symbolic links too with links=True) with their digests, in walk order as the library
    delivers them. threads=0 uses every core. excludes are fnmatch(3) patterns matched against
    the relative path and the base name. on_warning(path, errno, text) is called, on the
    consuming thread, for everything that could not be walked or read, before the record it
    concerns. Leaving the loop early stops the walk; the library's thread ends with it.

    Raises Error when the root cannot be listed at all; a file that failed is a record with
    error set and no digest."""
    hash_id = _hash_id(algorithm)
    if threads < 0:
        raise ValueError("threads must be 0 (every core) or more")
    patterns = [os.fsencode(p) for p in excludes]
    array = (ctypes.c_char_p * max(len(patterns), 1))(*patterns)
    options = _native.StreamOptions(
        cbSize=ctypes.sizeof(_native.StreamOptions),
        threads=threads,
        oneFileSystem=int(one_file_system),
        select=_native.SELECT_REGULAR if all else _native.SELECT_EXECUTABLES,
        recordLinks=int(links),
        excludeCount=len(patterns),
        excludes=ctypes.cast(array, ctypes.POINTER(ctypes.c_char_p)),
        pseudoFileSystems=int(pseudo_file_systems),
        skipCapability=int(not capability),
    )
    root_bytes = os.fsencode(root)
    _native.library()  # an ImportError now, not at the first record
    return _records(_Walk(root_bytes, hash_id, options), array, root, on_warning)


def _records(walk: _Walk, _keep: object, root: PathArg, on_warning: Optional[WarningHandler]) -> Iterator[Record]:
    walk.thread.start()
    try:
        while True:
            try:
                item = walk.items.get(timeout=_WAIT)
            except queue.Empty:
                if walk.done.is_set() and walk.items.empty():
                    break
                continue
            if item[0] == "record":
                yield item[1]
            elif on_warning is not None:
                on_warning(item[1], item[2], item[3])
        if walk.failure is not None:
            raise walk.failure
        if walk.rc not in (_native.STREAM_OK, _native.STREAM_INCOMPLETE):
            raise _error(walk.rc if walk.rc is not None else 5, root)
    finally:
        walk.finish()


def _stoppable(call: Callable[[Optional["ctypes._Pointer[ctypes.c_int]"]], int]) -> int:
    """Runs call(stop): on the main thread on a thread of its own, so that a Ctrl-C raises here
    at once and sets the stop token; elsewhere on this thread."""
    stop = ctypes.c_int(0)
    token = ctypes.pointer(stop)
    if threading.current_thread() is not threading.main_thread():
        return call(token)
    result: list = []

    def run() -> None:
        try:
            result.append(call(token))
        except BaseException as e:  # noqa: B902
            result.append(e)

    thread = threading.Thread(target=run, name="movra.digest", daemon=True)
    thread.start()
    try:
        while thread.is_alive():
            thread.join(_WAIT)
    finally:
        stop.value = 1
        while thread.is_alive():
            thread.join(_WAIT)
    if isinstance(result[0], BaseException):
        raise result[0]
    return result[0]


def hash_fd(fd: int, algorithm: str = "sha256") -> str:
    """The hex digest of what fd delivers from its current offset to its end (a file, pipe,
    socket or device); the descriptor stays open and its offset is left at the end."""
    hash_id = _hash_id(algorithm)
    lib = _native.library()
    digest = ctypes.create_string_buffer(128)
    size = ctypes.c_size_t(128)

    def call(token: Optional["ctypes._Pointer[ctypes.c_int]"]) -> int:
        opts = _native.DigestFdOptions(cbSize=ctypes.sizeof(_native.DigestFdOptions), stop=token)
        return lib.digest_fd(fd, hash_id, digest, ctypes.byref(size), ctypes.byref(opts))

    rc = _stoppable(call)
    if rc != 0:
        raise _error(rc, f"descriptor {fd}")
    return digest.raw[: size.value].decode("ascii")


def hash_file(path: PathArg, algorithm: str = "sha256") -> str:
    """The hex digest of the file at path (links followed)."""
    _hash_id(algorithm)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as e:
        raise _error(e.errno, path) from None
    try:
        try:
            return hash_fd(fd, algorithm)
        except Error as e:
            raise Error(e.errno, e.strerror, os.fsdecode(path)) from None
    finally:
        os.close(fd)
