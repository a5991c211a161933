// movra hash: one digest per operand, through the table's file hash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Commands.h"
#include "Descriptor.h"
#include "ExitStatus.h"
#include "Formats.h"
#include "Library.h"
#include "Messages.h"
#include "MovraResult.h"
#include "NFL.h"
#include "Output.h"

namespace movra {

int RunHash(const Arguments& args, const Library& library, Messages& messages) {
    const int hashId = args.sha512 ? HASH_ID_SHA512 : HASH_ID_SHA256;
    Output out(STDOUT_FILENO);
    const RecordWriter writer(args.format, args.zero, "", nullptr);
    NUnvLog log(Messages::OnLog, NUnvLog::FlagsNoInsertPidTid, &messages);
    int status = kExitOk;
    for (const std::string& file : args.files) {
        // The file is opened here, with blocking reads, so that its name reaches no wide-text
        // conversion and the library reads exactly the file that was checked.
        const bool isStdin = file == "-";
        Descriptor fd(isStdin ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        struct stat st {};
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
            messages.Error("cannot open " + Quoted(file) + ": " + ErrorText(errno));
            status = kExitFailed;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            messages.Error("cannot hash " + Quoted(file) + ": " + ErrorText(EISDIR));
            status = kExitFailed;
            continue;
        }
        const std::wstring procPath = utf82w("/proc/self/fd/" + std::to_string(fd.get()));
        char digest[2048];
        DWORD cbDigest = sizeof digest - 1;
        errno = 0;
        if (library.table().GetFileHash02(digest, cbDigest, procPath.c_str(), hashId, HASH_TOOL_ID_CAPI,
                                          messages.verbose() ? &log : nullptr) != 0) {
            messages.Error("cannot hash " + Quoted(file) + ": " + NMovraResultText(static_cast<DWORD>(errno)));
            status = kExitFailed;
            continue;
        }
        Entry e;
        e.path = file;
        e.algorithm = AlgorithmName(hashId);
        e.digest = std::string_view(digest, cbDigest);
        e.hasStatus = true;
        e.size = static_cast<uint64_t>(st.st_size);
        e.mode = st.st_mode;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        if (!writer.Write(e, out)) break;
    }
    if (!out.Flush()) {
        messages.Error("cannot write to standard output: " + ErrorText(out.error()));
        return kExitFailed;
    }
    return status;
}

}  // namespace movra
