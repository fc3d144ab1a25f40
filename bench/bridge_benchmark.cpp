// One call through the bridge to a provider process against its floor: the
// bare round trip of the same request and reply lines over a pipe pair to
// a child that answers at once. Both are measured in real time, since most
// of a round trip is spent waiting for the other process.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ProviderContract.h"
#include "ProviderLibrary.h"

namespace {

// The lines the bridge and the host exchange for a quote from the
// benchmark's provider (answer_provider.cpp).
const char Request[] = "2 \"IBM\"\n";
const char Reply[] = "0 \"123.45\"\n";

bool WriteAll(int descriptor, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = write(descriptor, data, size);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Reads until a line ends; false at the end of the input.
bool ReadLine(int descriptor, char* buffer, std::size_t size)
{
    std::size_t have = 0;
    while (have == 0 || buffer[have - 1] != '\n') {
        ssize_t got = read(descriptor, buffer + have, size - have);
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

void PipeRoundTrip(benchmark::State& state)
{
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::abort();
    pid_t child = fork();
    if (child == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        char line[256];
        while (ReadLine(toChild[0], line, sizeof line))
            if (!WriteAll(fromChild[1], Reply, sizeof Reply - 1)) break;
        _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    char line[256];
    for (auto _ : state) {
        WriteAll(toChild[1], Request, sizeof Request - 1);
        ReadLine(fromChild[0], line, sizeof line);
        benchmark::DoNotOptimize(line);
    }
    close(toChild[1]);
    close(fromChild[0]);
    waitpid(child, nullptr, 0);
}
BENCHMARK(PipeRoundTrip)->UseRealTime();

// The bridge in this process, on the host serving the benchmark's
// provider; its process starts at the first call, before the timing.
TProviderEntry* BridgeEntry()
{
    static TProviderEntry* entry = [] {
        std::string command = std::string("'") + NVX_BENCH_HOST + "' '" + NVX_BENCH_PROVIDER + "'";
        setenv("NVX_PROVIDER_COMMAND", command.c_str(), 1);
        char error[256];
        void* library = nvx::LoadLibraryAtPath(NVX_BENCH_BRIDGE, error, sizeof error);
        TProviderEntry* found =
            library ? nvx::FindProviderEntry(library, error, sizeof error) : nullptr;
        char reply[nvx::FieldReplyLimit];
        if (!found || found(RequestQuoteValue, "IBM", reply) != 0) {
            std::fprintf(stderr, "bridge: %s\n", found ? reply : error);
            std::abort();
        }
        return found;
    }();
    return entry;
}

void BridgedCall(benchmark::State& state)
{
    TProviderEntry* entry = BridgeEntry();
    char reply[nvx::FieldReplyLimit];
    for (auto _ : state) {
        entry(RequestQuoteValue, "IBM", reply);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BridgedCall)->UseRealTime();

}  // namespace
