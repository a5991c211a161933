// movra: file digests, tree listings and integrity checks through libmovra.so.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "Arguments.h"
#include "ExitStatus.h"
#include "Library.h"
#include "Messages.h"
#include "MovraVersion.h"

namespace {

using namespace movra;

// A closed standard descriptor would be taken by the next file opened, and output meant for
// stdout would land in it: fill it with /dev/null opened so that using it still fails as on a
// closed one (EBADF), stdout read-only and stdin write-only, never read as empty input.
void FillClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == STDOUT_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

int PrintVersion(const Library& library) {
    NQelVersion v{};
    std::string text = "movra " MOVRA_VERSION_STRING "\n";
    if (library.Version(v))
        text += "libmovra " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                std::to_string(v.year_month) + "." + std::to_string(v.day_no);
    else
        text += "libmovra (no version entry)";
    text += " loaded from " + library.path() + "\n";
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "movra: cannot write to standard output: %s\n", ErrorText(errno).c_str());
        return kExitFailed;
    }
    return kExitOk;
}

int Run(const Options& opts) {
    // check -q hides the progress display only: every finding and every warning still shows.
    Messages messages(opts.command == Command::Check ? opts.status : opts.quiet, opts.verbose);
    Library library;
    const int failed = opts.command == Command::Check ? kCheckIncomplete : kExitFailed;
    if (!library.Load(LibraryCandidates(opts.library, std::getenv("MOVRA_LIBRARY"), ExecutablePath()), messages))
        return failed;
    const Subcommand* sub = SubcommandOf(opts.command);
    return sub != nullptr ? sub->run(opts, library, messages) : PrintVersion(library);
}

}  // namespace

int main(int argc, char** argv) {
    FillClosedStandardDescriptors();
    Options opts;
    try {
        const int parsed = ParseArguments(argc, argv, opts);
        if (parsed >= 0) return parsed;
        return Run(opts);
    } catch (const std::bad_alloc&) {
        std::fputs("movra: out of memory\n", stderr);
        return opts.command == Command::Check ? kCheckIncomplete : kExitFailed;
    }
}
