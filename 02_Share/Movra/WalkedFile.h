// The digest of a file met by a walk: opened relative to its directory and checked against
// what the walk saw.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "InterfaceMovra.h"  // the identifier vocabulary, NUnvLog
#include "WalkFlags.h"       // kAnyExec, kOpenFileFlags

struct WalkedFile {
    int dirfd;
    const char* name;
    dev_t dev;
    ino_t ino;
    bool needExec;        // must still carry an execute bit
    const char* logName;  // the full path, for the system log
    // Asked between chunks whether to go on (null: always).
    bool (*goOn)(void* user);
    void* goOnUser;
    int openFd = -1;  // opened already, and selected from its fstat: hashed as it is
    // No read of the byte past the size: the status after the read shows a file that grew.
    bool sizeThenStatus = false;
    // A large file read on a thread of its own while this one hashes.
    bool readerThread = false;
    // Not read: no digest (cbHashStr 0). Opened, checked and its capability read where that is
    // asked for; else not opened.
    bool statusOnly = false;
    std::string* keptLines = nullptr;  // system-log lines kept for the calling thread (SyslogLines.h)
};
// Large files are read with sequential read-ahead.
constexpr off_t kAdviseSequentialFrom = 1 << 20;
// Files this large are asked whether they lie on a pseudo file system.
constexpr off_t kPseudoSizeCheckFrom = off_t{1} << 30;

// The status of an open file, by the descriptor's own call where there is one: fstat's result.
int StatusOf(int fd, struct stat& st);

// The walked file's digest: the identifier checks and warnings of GetFileHash02 first (an
// unsupported identifier opens nothing), then open without following links or blocking, an
// fstat that must still show the selected regular file, and the digest of at most its size
// plus one byte from that descriptor. A file that read more or less than its size, or whose
// size, mtime or ctime differ in a second fstat after the read, has no digest (EAGAIN,
// kChangedWhileRead): the digest would be of no state the file ever had.
// Returns 0, or the failure's errno or engine code; st is the fstat of what was hashed (an
// open that found no descriptor free, EMFILE or ENFILE, is left to the caller to report). With
// capability given, it receives the raw security.capability of the opened file (empty: none).
// With file.openFd, that descriptor is hashed and st is left as the caller's fstat gave it.
// With file.statusOnly, nothing is read: 0 with cbHashStr 0 once the file is opened and checked
// and its capability read; without capability, nothing is opened either, and st must hold the
// status the walk selected the file by (by name beneath dirfd, not following links), which is
// the file's. A kernel file the digest would not read fails as it does there (its directory's
// file system is the file's; a file on another device than its directory is opened to tell).
int GetFileHashAt(const WalkedFile& file, int HashID, int HashToolID, NUnvLog* log, BYTE* buffer, size_t cbBuffer,
                  char* HashStr, DWORD& cbHashStr, struct stat& st, const char*& reason,
                  std::string* capability = nullptr);

// The engine's algorithm for a HashID, or 0 when it has no digest.
ALG_ID AlgorithmFor(int HashID);
