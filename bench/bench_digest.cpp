// Digest engine throughput in-process: NCapiGenHash over memory, NCapiGenFileHash over a
// page-cached file, from 0 bytes to 64 MiB.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ToolsCapi.h"

namespace {

// Times two digest calls, one over memory and one over a file, with SHA-256 and SHA-512 at the
// same seven sizes. Each benchmark prepares its input before the timed loop, so filling the vector
// or writing the file is not measured. Iterations times size then gives the throughput.
void Sizes(benchmark::internal::Benchmark* b) {
    for (long n : {0L, 64L, 4096L, 32768L, 1L << 20, 16L << 20, 64L << 20}) b->Arg(n);
}

template <ALG_ID Alg>
void BM_GenHash(benchmark::State& state) {
    const std::vector<BYTE> data(static_cast<size_t>(state.range(0)), 0x5A);
    BYTE out[64];
    for (auto _ : state) {
        // Set again for each call, since the callee receives a pointer and can change the value.
        size_t cb = sizeof out;
        if (NCapiGenHash(24, Alg, data.data(), data.size(), out, &cb) != 0) state.SkipWithError("digest failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

class TempFile {
public:
    explicit TempFile(size_t size) {
        char tmpl[] = "/tmp/movra-bench.XXXXXX";
        const int fd = mkstemp(tmpl);
        // Copied only after mkstemp has replaced the X's in place with the real name.
        path_ = tmpl;
        const std::vector<char> chunk(1 << 20, 0x5A);
        // Size 0 writes nothing and leaves an empty file; 64 MiB takes 64 writes of 1 MiB.
        for (size_t left = size; left > 0;) {
            const size_t n = left < chunk.size() ? left : chunk.size();
            if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
            left -= n;
        }
        close(fd);
    }
    ~TempFile() { unlink(path_.c_str()); }
    // Widening byte by byte is enough because the path is plain ASCII.
    std::wstring wide() const { return std::wstring(path_.begin(), path_.end()); }

private:
    std::string path_;
};

template <ALG_ID Alg>
void BM_GenFileHash(benchmark::State& state) {
    const TempFile file(static_cast<size_t>(state.range(0)));
    const std::wstring name = file.wide();
    BYTE out[128];
    for (auto _ : state) {
        DWORD cb = sizeof out;
        if (NCapiGenFileHash(24, Alg, name.c_str(), out, &cb) != 0) state.SkipWithError("digest failed");
        benchmark::DoNotOptimize(out);
    }
    // At size 0 this is 0 bytes, so only the time per call tells anything there.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_TEMPLATE(BM_GenHash, CALG_SHA_256)->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_GenHash, CALG_SHA_512)->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_GenFileHash, CALG_SHA_256)->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_GenFileHash, CALG_SHA_512)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
