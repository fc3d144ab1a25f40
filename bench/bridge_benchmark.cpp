// The bridge to a provider process against its floors, all in real time,
// since most of a round trip is spent waiting for the other process:
//
// - one call against the bare round trip of the same request and reply
//   lines over a pipe pair to a child that answers at once (answer_floor.c,
//   which also stands for the process in the last floor), both unpinned
//   and with both sides on one CPU, where the round trip's own work shows
//   rather than the wakeup of another CPU;
// - the first call of a process, which starts it, and a call after the
//   process ended, which starts another and sends it the symbol list
//   first, against starting a process through /bin/sh -c that greets and
//   answers one request (answer_floor.c).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ProviderContract.h"
#include "ProviderLibrary.h"

namespace {

// The request the bridge sends the host for a quote from the benchmark's
// provider (answer_provider.cpp).
const char Request[] = "1 2 \"IBM\"\n";

// The benchmark's provider ends its process at this code.
constexpr std::int32_t EndsTheProcess = 99;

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

// This thread, and the processes it starts meanwhile, on one CPU: the same
// one every time, so that a process started under one pin shares it with
// the thread under the next.
class Pinned {
public:
    Pinned()
    {
        static const int cpu = sched_getcpu();
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~Pinned() { sched_setaffinity(0, sizeof before_, &before_); }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

private:
    cpu_set_t before_;
};

// Standard error sent nowhere meanwhile: the bridge says once that a
// process it was using ended.
class Silenced {
public:
    Silenced() : saved_(dup(STDERR_FILENO))
    {
        int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(nowhere, STDERR_FILENO);
        close(nowhere);
    }
    ~Silenced()
    {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    Silenced(const Silenced&) = delete;
    Silenced& operator=(const Silenced&) = delete;

private:
    int saved_;
};

// The child that answers is answer_floor, started as the host is, by exec,
// and kept for every run as the bridge keeps its process: where the
// scheduler puts the two processes is then the same for both. It ends
// with this process, when its input does.
struct Answerer {
    int input;
    int output;
};

Answerer StartAnswerer()
{
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
    if (fork() == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        execl(NVX_BENCH_ANSWER_FLOOR, NVX_BENCH_ANSWER_FLOOR, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    char greeting[256];
    if (!ReadLine(fromChild[0], greeting, sizeof greeting)) std::abort();
    return Answerer{toChild[1], fromChild[0]};
}

void RoundTrips(benchmark::State& state, const Answerer& child)
{
    char line[256];
    for (auto _ : state) {
        WriteAll(child.input, Request, sizeof Request - 1);
        ReadLine(child.output, line, sizeof line);
        benchmark::DoNotOptimize(line);
    }
}

void PipeRoundTripPinned(benchmark::State& state)
{
    Pinned pinned;
    static const Answerer child = StartAnswerer();
    RoundTrips(state, child);
}
BENCHMARK(PipeRoundTripPinned)->UseRealTime();

// A bridge of its own, from a copy of the library (one library file holds
// one bridge), on the host serving the benchmark's provider. Its process
// starts at its first call, made here.
TProviderEntry* NewBridge(const char* name)
{
    namespace fs = std::filesystem;
    fs::path copy = fs::temp_directory_path() /
                    ("nvx-bridge-benchmark-" + std::to_string(getpid()) + "-" + name + ".so");
    fs::copy_file(NVX_BENCH_BRIDGE, copy, fs::copy_options::overwrite_existing);
    std::string command = std::string("'") + NVX_BENCH_HOST + "' '" + NVX_BENCH_PROVIDER + "'";
    setenv("NVX_PROVIDER_COMMAND", command.c_str(), 1);
    char error[256];
    void* library = nvx::LoadLibraryAtPath(copy.c_str(), error, sizeof error);
    fs::remove(copy);
    TProviderEntry* entry =
        library ? nvx::FindProviderEntry(library, error, sizeof error) : nullptr;
    char reply[nvx::FieldReplyLimit];
    if (!entry || entry(RequestQuoteValue, "IBM", reply) != 0) {
        std::fprintf(stderr, "bridge: %s\n", entry ? reply : error);
        std::abort();
    }
    return entry;
}

void Calls(benchmark::State& state, TProviderEntry* entry)
{
    char reply[nvx::FieldReplyLimit];
    for (auto _ : state) {
        entry(RequestQuoteValue, "IBM", reply);
        benchmark::DoNotOptimize(reply);
    }
}

// Not pinned, the scheduler decides whether the other process wakes on
// this CPU or on another, which changes a round trip's time several times
// over and holds for a while: the bridged call and the bare round trip take
// turns, call by call, so that both are timed under the same conditions.
void BridgedCallAgainstRoundTrip(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    static const Answerer child = StartAnswerer();
    static TProviderEntry* entry = NewBridge("unpinned");
    char line[256];
    char reply[nvx::FieldReplyLimit];
    Clock::duration bare{}, bridged{};
    Clock::time_point at = Clock::now();
    for (auto _ : state) {
        WriteAll(child.input, Request, sizeof Request - 1);
        ReadLine(child.output, line, sizeof line);
        Clock::time_point between = Clock::now();
        bare += between - at;
        entry(RequestQuoteValue, "IBM", reply);
        at = Clock::now();
        bridged += at - between;
        benchmark::DoNotOptimize(line);
        benchmark::DoNotOptimize(reply);
    }
    double bareNs = std::chrono::duration<double, std::nano>(bare).count();
    double bridgedNs = std::chrono::duration<double, std::nano>(bridged).count();
    state.counters["round_trip_ns"] =
        benchmark::Counter(bareNs, benchmark::Counter::kAvgIterations);
    state.counters["bridged_ns"] =
        benchmark::Counter(bridgedNs, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = bareNs > 0 ? bridgedNs / bareNs : 0;
}
BENCHMARK(BridgedCallAgainstRoundTrip)->UseRealTime();

void BridgedCallPinned(benchmark::State& state)
{
    Pinned pinned;
    static TProviderEntry* entry = NewBridge("pinned");
    Calls(state, entry);
}
BENCHMARK(BridgedCallPinned)->UseRealTime();

// Each timed call starts a new process: the one before was ended, untimed,
// by a call to which it ended itself.
void Restarts(benchmark::State& state, TProviderEntry* entry)
{
    char reply[nvx::ListReplyLimit];
    {
        Silenced silenced;
        entry(EndsTheProcess, "", reply);
    }
    for (auto _ : state) {
        if (entry(RequestQuoteValue, "IBM", reply) != 0) {
            state.SkipWithError(reply);
            break;
        }
        state.PauseTiming();
        entry(EndsTheProcess, "", reply);
        state.ResumeTiming();
    }
}

// Never given a list, a new process is called at once, as at the first
// call.
void FirstBridgedCall(benchmark::State& state)
{
    static TProviderEntry* entry = NewBridge("first");
    Restarts(state, entry);
}
BENCHMARK(FirstBridgedCall)->UseRealTime();

// Sent the list the program refreshed last, before the call.
void RestartAfterCrash(benchmark::State& state)
{
    static TProviderEntry* entry = [] {
        TProviderEntry* bridge = NewBridge("restart");
        char reply[nvx::ListReplyLimit];
        bridge(RequestSymbolList, "IBM+CSCO+INTC+BRCM+BORL+", reply);
        return bridge;
    }();
    Restarts(state, entry);
}
BENCHMARK(RestartAfterCrash)->UseRealTime();

// The least a bridged call that starts its process costs: a process through
// /bin/sh -c, its greeting read, one round trip; its end untimed.
void ProcessStartFloor(benchmark::State& state)
{
    const std::string command = std::string("'") + NVX_BENCH_ANSWER_FLOOR + "'";
    char line[256];
    for (auto _ : state) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
        pid_t child = fork();
        if (child == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        ReadLine(fromChild[0], line, sizeof line);
        WriteAll(toChild[1], Request, sizeof Request - 1);
        ReadLine(fromChild[0], line, sizeof line);
        benchmark::DoNotOptimize(line);
        state.PauseTiming();
        close(toChild[1]);
        close(fromChild[0]);
        waitpid(child, nullptr, 0);
        state.ResumeTiming();
    }
}
BENCHMARK(ProcessStartFloor)->UseRealTime();

}  // namespace
