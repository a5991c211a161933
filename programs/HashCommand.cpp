// movra hash: one digest per operand, through the library's descriptor digest entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Commands.h"
#include "ExitStatus.h"
#include "Formats.h"
#include "Library.h"
#include "Messages.h"
#include "Output.h"
#include "UniqueFd.h"

namespace movra {

int RunHash(const Options& opts, const Library& library, Messages& messages) {
    const int hashId = opts.sha512 ? HASH_ID_SHA512 : HASH_ID_SHA256;
    const NMovraDigestFdFn digestFd = library.digestFd();
    if (digestFd == nullptr) {
        messages.Error(Quoted(library.path()) + " has no descriptor digest entry " NMOVRA_DIGEST_FD_ENTRY_NAME
                                                " (a library older than this movra)");
        return kExitFailed;
    }
    Output out(STDOUT_FILENO);
    const RecordWriter writer(opts.format, opts.zero, "", nullptr);
    int status = kExitOk;
    // No operand is standard input, as for sha256sum.
    const std::vector<std::string> stdinOnly{"-"};
    for (const std::string& file : opts.files.empty() ? stdinOnly : opts.files) {
        // Opened here, with blocking reads, and hashed through this descriptor, as sha256sum
        // does: the name reaches no wide-text conversion, the library reads exactly the file that
        // was checked, standard input from where it stands, a FIFO or socket as it comes, and
        // nothing needs /proc.
        const bool isStdin = file == "-";
        const UniqueFd opened(isStdin ? -1 : open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        const int fd = isStdin ? STDIN_FILENO : opened.get();
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            messages.Error("cannot open " + Quoted(file) + ": " + ErrorText(errno));
            status = kExitFailed;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            messages.Error("cannot hash " + Quoted(file) + ": " + ErrorText(EISDIR));
            status = kExitFailed;
            continue;
        }
        char digest[128];
        size_t cbDigest = sizeof digest;
        if (const int err = digestFd(fd, hashId, digest, &cbDigest)) {
            messages.Error("cannot hash " + Quoted(file) + ": " + ErrorText(err));
            status = kExitFailed;
            continue;
        }
        FileRecord e;
        e.path = file;
        e.algorithm = AlgorithmName(hashId);
        e.digest = std::string_view(digest, cbDigest);
        SetStatus(e, st);
        if (!writer.Write(e, out)) break;
    }
    if (!out.Flush()) {
        messages.Error("cannot write to standard output: " + ErrorText(out.error()));
        return kExitFailed;
    }
    return status;
}

}  // namespace movra
