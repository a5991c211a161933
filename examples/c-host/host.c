/* The smallest C host of libmovra.so: load it from where the package installed it, reach the
 * two extension entries by name, hash one file through its descriptor and list one tree as
 * sha256sum lines (paths relative to DIR; names are printed as the bytes they are).
 *   movra_c_host FILE DIR
 * Built against an installed package with a C compiler alone (README, "Building a host");
 * MOVRA_LIBMOVRA is the library's path that the package records. The table interface is C++;
 * a C host uses the entries declared in MovraStream.h and MovraFdDigest.h, and names failures
 * with the library's NMovraResultText (MovraResult.h), English whatever the locale. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "MovraFdDigest.h"
#include "MovraIds.h"
#include "MovraResult.h"
#include "MovraStream.h"

enum { kSha256 = NMOVRA_HASH_ID_SHA256 };

static NMovraResultTextFn resultText;

struct Walk {
    unsigned long files;
    int failed;
};

static int OnRecord(const NMovraStreamRecord* r, void* user) {
    struct Walk* w = (struct Walk*)user;
    if (r->digestLen == 0) return 0; /* its warning came first */
    ++w->files;
    /* Capabilities make a file as powerful as a set-user-ID one, and its mode does not show
     * them. A record from an older library may end before the field. */
    if (NMOVRA_RECORD_HAS(r, capabilityLen) && r->capabilityLen != 0) {
        fputs("warning: ", stderr);
        fwrite(r->path, 1, r->pathLen, stderr);
        fputs(" has file capabilities\n", stderr);
    }
    printf("%s  ", r->digest);
    fwrite(r->path, 1, r->pathLen, stdout);
    putchar('\n');
    return ferror(stdout) ? EIO : 0; /* stop at an output error: the call returns EIO */
}

static void OnWarning(const char* path, size_t pathLen, int err, const char* text, void* user) {
    (void)err;
    ((struct Walk*)user)->failed = 1;
    fputs("warning: ", stderr);
    fwrite(path, 1, pathLen, stderr);
    fprintf(stderr, ": %s\n", text);
}

static int HashFile(NMovraDigestFdFn digestFd, const char* file) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fprintf(stderr, "cannot open '%s': %s\n", file, resultText((uint32_t)errno));
        return 1;
    }
    char digest[128];
    size_t cb = sizeof digest;
    const int err = digestFd(fd, kSha256, digest, &cb);
    close(fd);
    if (err != 0) {
        fprintf(stderr, "cannot hash '%s': %s\n", file, resultText((uint32_t)err));
        return 1;
    }
    printf("%.*s  %s\n", (int)cb, digest, file);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE DIR\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(MOVRA_LIBMOVRA, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", MOVRA_LIBMOVRA, dlerror());
        return 2;
    }
    /* ISO C has no conversion from an object pointer to a function pointer; POSIX makes the
     * bytes of dlsym's result the function's address. */
    NMovraStreamListFn list;
    NMovraDigestFdFn digestFd;
    void* sym = dlsym(lib, NMOVRA_STREAM_ENTRY_NAME);
    memcpy(&list, &sym, sizeof list);
    sym = dlsym(lib, NMOVRA_DIGEST_FD_ENTRY_NAME);
    memcpy(&digestFd, &sym, sizeof digestFd);
    sym = dlsym(lib, NMOVRA_RESULT_TEXT_NAME);
    memcpy(&resultText, &sym, sizeof resultText);
    if (list == NULL || digestFd == NULL || resultText == NULL) {
        fprintf(stderr, "%s lacks %s, %s or %s\n", MOVRA_LIBMOVRA, NMOVRA_STREAM_ENTRY_NAME,
                NMOVRA_DIGEST_FD_ENTRY_NAME, NMOVRA_RESULT_TEXT_NAME);
        return 2;
    }
    printf("libmovra from %s\n", MOVRA_LIBMOVRA);
    int status = HashFile(digestFd, argv[1]);

    struct Walk walk = {0, 0};
    NMovraStreamOptions options;
    memset(&options, 0, sizeof options);
    options.cbSize = sizeof options; /* threads 0: every core */
    NMovraStreamCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.cbSize = sizeof callbacks;
    callbacks.record = OnRecord;
    callbacks.warning = OnWarning;
    callbacks.user = &walk;
    const int rc = list(argv[2], kSha256, &options, &callbacks);
    if (rc == NMOVRA_STREAM_INCOMPLETE) {
        fprintf(stderr, "some files under '%s' have no digest\n", argv[2]);
        status = 1;
    } else if (rc != NMOVRA_STREAM_OK) {
        fprintf(stderr, "cannot list '%s': %s\n", argv[2], resultText((uint32_t)rc));
        status = 1;
    }
    printf("%lu files\n", walk.files);
    dlclose(lib);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("standard output");
        return 1;
    }
    return status;
}
