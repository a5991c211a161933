// movra: file digests, tree listings and integrity checks through libmovra.so.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>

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

// The exit status of a run that ran out of memory: check's "incomplete", or a failure.
std::atomic<int> outOfMemoryStatus{kExitFailed};

// The command word of argv before CLI11 has read it: the first operand, past --library's value.
bool IsCheck(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--library") == 0) {
            ++i;
            continue;
        }
        if (argv[i][0] != '-') return std::strcmp(argv[i], "check") == 0;
    }
    return false;
}

void Say(const char* text) { (void)!write(STDERR_FILENO, text, std::strlen(text)); }

// Running out of memory, or of threads (std::thread's system_error), ends the run with a
// message, never with an abort.
void SayOutOfResources(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return Say("movra: out of memory\n");
    Say("movra: out of resources: ");
    Say(e.what());
    Say("\n");
}

// What is raised where it cannot be caught (CLI11's noexcept lookups, a static object's
// constructor, a thread of movra's own) ends the run as a caught one does.
[[noreturn]] void OnTerminate() {
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc& x) {
            SayOutOfResources(x);
            _exit(outOfMemoryStatus.load());
        } catch (const std::system_error& x) {
            SayOutOfResources(x);
            _exit(outOfMemoryStatus.load());
        } catch (...) {
        }
    }
    std::abort();
}

// Before any static object is made (CLI11's validators allocate): glibc hands argv to these.
[[gnu::constructor(101)]] void CatchOutOfMemoryFromTheStart(int argc, char** argv, char**) {
    if (IsCheck(argc, argv)) outOfMemoryStatus = kCheckIncomplete;
    std::set_terminate(OnTerminate);
}

}  // namespace

int main(int argc, char** argv) {
    FillClosedStandardDescriptors();
    // libcrypto initialises itself, its default context and provider on first use; failed (out
    // of memory), each leaves a null lock that a later call takes. Asked here, on one thread, a
    // failure is seen. Its configuration file is not read: movra needs nothing from it (SHA-256
    // and Ed25519 are the default provider's), and its loading takes such a lock unchecked.
    EVP_MD* const sha256 =
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1 && OSSL_LIB_CTX_get0_global_default() != nullptr
            ? EVP_MD_fetch(nullptr, "SHA256", nullptr)
            : nullptr;
    if (sha256 == nullptr) {
        Say("movra: out of memory\n");
        return outOfMemoryStatus.load();
    }
    EVP_MD_free(sha256);
    Options opts;
    try {
        const int parsed = ParseArguments(argc, argv, opts);
        if (parsed >= 0) return parsed;
        outOfMemoryStatus = opts.command == Command::Check ? kCheckIncomplete : kExitFailed;
        return Run(opts);
    } catch (const std::bad_alloc& e) {
        SayOutOfResources(e);
        return outOfMemoryStatus.load();
    } catch (const std::system_error& e) {
        SayOutOfResources(e);
        return outOfMemoryStatus.load();
    }
}
