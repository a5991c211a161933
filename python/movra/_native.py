"""The library's C records and entries, declared with ctypes from MovraStream.h,
MovraFdDigest.h, MovraResult.h and MovraLibraryInfo.h."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional

# Where the library is looked for, in order: the MOVRA_LIBRARY environment variable (a path),
# the place the package installed it, then the dynamic loader's own search (LD_LIBRARY_PATH,
# ld.so.cache). Never a directory relative to the working directory.
try:
    from ._location import LIBMOVRA as INSTALLED
except ImportError:  # the source tree
    INSTALLED = "/opt/dorvantis/lib/libmovra.so"

HASH_ID_SHA256 = 50256
HASH_ID_SHA512 = 50512
STREAM_OK = 0
STREAM_INCOMPLETE = -1
SELECT_EXECUTABLES = 0
SELECT_REGULAR = 1


class StreamOptions(ctypes.Structure):
    _fields_ = [
        ("cbSize", ctypes.c_uint32),
        ("threads", ctypes.c_uint32),
        ("oneFileSystem", ctypes.c_int32),
        ("select", ctypes.c_int32),
        ("recordLinks", ctypes.c_int32),
        ("excludeCount", ctypes.c_uint32),
        ("excludes", ctypes.POINTER(ctypes.c_char_p)),
        ("pseudoFileSystems", ctypes.c_int32),
        ("skipCapability", ctypes.c_int32),
    ]


class StreamRecord(ctypes.Structure):
    _fields_ = [
        ("cbSize", ctypes.c_uint32),
        ("dir", ctypes.c_void_p),
        ("dirLen", ctypes.c_size_t),
        ("name", ctypes.c_void_p),
        ("nameLen", ctypes.c_size_t),
        ("path", ctypes.c_void_p),
        ("pathLen", ctypes.c_size_t),
        ("label", ctypes.c_char_p),
        ("digest", ctypes.c_char_p),
        ("digestLen", ctypes.c_size_t),
        ("error", ctypes.c_int32),
        ("engineCode", ctypes.c_uint32),
        ("isLink", ctypes.c_int32),
        ("linkTarget", ctypes.c_void_p),
        ("linkTargetLen", ctypes.c_size_t),
        ("size", ctypes.c_uint64),
        ("mode", ctypes.c_uint32),
        ("uid", ctypes.c_uint32),
        ("gid", ctypes.c_uint32),
        ("dev", ctypes.c_uint64),
        ("ino", ctypes.c_uint64),
        ("nlink", ctypes.c_uint64),
        ("mtimeNs", ctypes.c_int64),
        ("ctimeNs", ctypes.c_int64),
        ("capability", ctypes.c_void_p),
        ("capabilityLen", ctypes.c_size_t),
    ]


class StreamProgress(ctypes.Structure):
    _fields_ = [
        ("cbSize", ctypes.c_uint32),
        ("files", ctypes.c_uint64),
        ("bytes", ctypes.c_uint64),
        ("dir", ctypes.c_void_p),
        ("dirLen", ctypes.c_size_t),
    ]


RecordSink = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(StreamRecord), ctypes.c_void_p)
WarningSink = ctypes.CFUNCTYPE(
    None, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p
)
ProgressSink = ctypes.CFUNCTYPE(None, ctypes.POINTER(StreamProgress), ctypes.c_void_p)


class StreamCallbacks(ctypes.Structure):
    _fields_ = [
        ("cbSize", ctypes.c_uint32),
        ("record", RecordSink),
        ("warning", WarningSink),
        ("progress", ProgressSink),
        ("user", ctypes.c_void_p),
        ("stop", ctypes.POINTER(ctypes.c_int)),
    ]


class DigestFdOptions(ctypes.Structure):
    _fields_ = [("cbSize", ctypes.c_uint32), ("stop", ctypes.POINTER(ctypes.c_int))]


class LibraryInfo(ctypes.Structure):
    _fields_ = [
        ("cbSize", ctypes.c_uint32),
        ("major", ctypes.c_int32),
        ("minor", ctypes.c_int32),
        ("yearMonth", ctypes.c_int32),
        ("dayNo", ctypes.c_int32),
        ("streamOptionsSize", ctypes.c_uint32),
        ("streamCallbacksSize", ctypes.c_uint32),
        ("streamRecordSize", ctypes.c_uint32),
        ("streamProgressSize", ctypes.c_uint32),
        ("digestFdOptionsSize", ctypes.c_uint32),
    ]


class Library:
    """The loaded library and its entries."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.dll = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
        self.stream_list = self.dll.NMovraStreamList
        self.stream_list.argtypes = [
            ctypes.c_char_p,
            ctypes.c_int32,
            ctypes.POINTER(StreamOptions),
            ctypes.POINTER(StreamCallbacks),
        ]
        self.stream_list.restype = ctypes.c_int
        self.digest_fd = self.dll.NMovraDigestFdEx
        self.digest_fd.argtypes = [
            ctypes.c_int,
            ctypes.c_int32,
            ctypes.c_char_p,
            ctypes.POINTER(ctypes.c_size_t),
            ctypes.POINTER(DigestFdOptions),
        ]
        self.digest_fd.restype = ctypes.c_int
        self.result_text = self.dll.NMovraResultText
        self.result_text.argtypes = [ctypes.c_uint32]
        self.result_text.restype = ctypes.c_char_p
        info = LibraryInfo(cbSize=ctypes.sizeof(LibraryInfo))
        get_info = self.dll.NMovraGetLibraryInfo
        get_info.argtypes = [ctypes.POINTER(LibraryInfo)]
        get_info.restype = ctypes.c_int
        if get_info(ctypes.byref(info)) != 0:
            raise OSError(f"{path}: NMovraGetLibraryInfo failed")
        self.version = f"{info.major}.{info.minor}.{info.yearMonth}.{info.dayNo}"
        if info.streamCallbacksSize < ctypes.sizeof(StreamCallbacks):
            raise OSError(f"{path} (libmovra {self.version}) has no stop token")

    def text(self, code: int) -> str:
        raw: Optional[bytes] = self.result_text(code & 0xFFFFFFFF)
        return raw.decode("ascii", "replace") if raw else "unknown result code"


_lock = threading.Lock()
_library: Optional[Library] = None


def _candidates() -> list[str]:
    named = os.environ.get("MOVRA_LIBRARY")
    if named:
        return [named]
    found = [INSTALLED] if os.path.isfile(INSTALLED) else []
    return found + ["libmovra.so"]


def library() -> Library:
    """The library, loaded on first use (from any thread)."""
    global _library
    with _lock:
        if _library is None:
            failures = []
            for path in _candidates():
                try:
                    _library = Library(path)
                    break
                except (OSError, AttributeError) as e:
                    failures.append(f"{path}: {e}")
            else:
                raise ImportError("cannot load libmovra: " + "; ".join(failures))
        return _library
