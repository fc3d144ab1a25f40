// The hot paths and their floors, each set up once and run by Once(): the
// same code is timed by nvx_benchmark and counted, instruction by
// instruction, by nvx_instructions under callgrind.
#ifndef NVX_BENCH_HOT_PATHS_H
#define NVX_BENCH_HOT_PATHS_H

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ProviderLibrary.h"
#include "Recording.h"
#include "Tnalvex.h"

namespace bench {

[[noreturn]] inline void Die(const std::string& what)
{
    std::fprintf(stderr, "benchmark: %s\n", what.c_str());
    std::abort();
}

inline TProviderEntry* EntryAt(const char* path)
{
    char error[256];
    void* library = nvx::LoadLibraryAtPath(path, error, sizeof error);
    TProviderEntry* entry =
        library ? nvx::FindProviderEntry(library, error, sizeof error) : nullptr;
    if (!entry) Die(std::string(path) + ": " + error);
    return entry;
}

// The provider the clients bind to, found the same way: the one beside the
// executable, which answers at once (answer_provider.cpp).
inline TProviderEntry* DirectEntry()
{
    char error[256];
    void* library = nvx::LoadProviderLibrary(nvx::ProviderFile, error, sizeof error);
    TProviderEntry* entry =
        library ? nvx::FindProviderEntry(library, error, sizeof error) : nullptr;
    if (!entry) Die(error);
    return entry;
}

// `count` ten-character symbols, each followed by `separator`.
inline std::string TenCharList(int count, char separator = ',')
{
    std::string list;
    for (int i = 0; i < count; ++i) list += "SYM" + std::to_string(1000000 + i) + separator;
    return list;
}

// A directory of its own for the files the paths write, removed at exit.
inline std::string ScratchFile(const char* name)
{
    static const std::string directory = [] {
        char pattern[] = "/tmp/nvx-bench-XXXXXX";
        if (!mkdtemp(pattern)) Die("cannot make a scratch directory");
        return std::string(pattern);
    }();
    static const bool removedAtExit = std::atexit([] {
                                          std::error_code ignored;
                                          std::filesystem::remove_all(directory, ignored);
                                      }) == 0;
    (void)removedAtExit;
    return directory + "/" + name;
}

struct QuoteValue {
    TNalvex client{"IBM"};
    double value = 0;
    QuoteValue()
    {
        client.SelectSymbol(0);
        client.QuoteValue();
    }
    void Once() { value = client.QuoteValue(); }
};

// What no client can avoid: the call, and the bare conversion of the reply.
struct QuoteValueFloor {
    TProviderEntry* entry = DirectEntry();
    double value = 0;
    void Once()
    {
        entry(RequestQuoteValue, "IBM", ReplyBuffer);
        std::from_chars(ReplyBuffer, ReplyBuffer + std::strlen(ReplyBuffer), value);
    }
};

struct Refresh {
    TNalvex client;
    explicit Refresh(int symbols) : client(TenCharList(symbols).c_str()) {}
    void Once() { client.Refresh(); }
};

// The request text joined from symbols whose lengths are known, one copy
// each, and the call.
struct RefreshFloor {
    TProviderEntry* entry = DirectEntry();
    std::vector<std::string> symbols;
    char request[nvx::RequestTextSize];
    char reply[nvx::ListReplyLimit];
    explicit RefreshFloor(int count)
    {
        for (int i = 0; i < count; ++i) symbols.push_back("SYM" + std::to_string(1000000 + i));
    }
    void Once()
    {
        char* end = request;
        for (const std::string& symbol : symbols) {
            std::memcpy(end, symbol.data(), symbol.size());
            end += symbol.size();
            *end++ = '+';
        }
        *end = '\0';
        entry(RequestSymbolList, request, reply);
    }
};

// One call through the recorder (in front of the provider that answers at
// once) against appending the record it writes under the same lock, with
// the same system calls; both files are emptied now and then.
constexpr long CallsBetweenEmptying = 4096;

struct RecorderCall {
    TProviderEntry* entry;
    std::int32_t code;
    std::string input;
    std::string path = ScratchFile("recorded.txt");
    char output[nvx::ListReplyLimit];
    long calls = 0;
    RecorderCall(const char* recorder, const char* real, std::int32_t code, std::string input)
        : code(code), input(std::move(input))
    {
        setenv("NVX_RECORD_PROVIDER", real, 1);
        setenv("NVX_RECORDING", path.c_str(), 1);
        entry = EntryAt(recorder);
        if (entry(code, this->input.c_str(), output) != 0) Die(std::string("recorder: ") + output);
    }
    bool Due() { return ++calls % CallsBetweenEmptying == 0; }
    void Empty() { truncate(path.c_str(), 0); }
    void Once() { entry(code, input.c_str(), output); }
};

struct LockedAppend {
    std::string path = ScratchFile("appended.txt");
    int fd;
    std::string line;
    long calls = 0;
    LockedAppend(std::int32_t code, const std::string& input, const std::string& reply)
        : fd(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd < 0) Die("cannot open " + path);
        nvx::AppendRecord(line, {code, input, 0, reply, nvx::ReplyMark::None});
    }
    ~LockedAppend() { close(fd); }
    bool Due() { return ++calls % CallsBetweenEmptying == 0; }
    void Empty() { ftruncate(fd, 0); }
    void Once()
    {
        struct stat status;
        flock(fd, LOCK_EX);
        fstat(fd, &status);
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            Die("cannot append");
        flock(fd, LOCK_UN);
    }
};

// The driver's session (a refresh, then one query per symbol) repeated.
inline const char* const DriverSymbols[] = {"IBM", "CSCO", "INTC", "BRCM", "BORL"};

inline std::string DriverSession(long calls)
{
    std::string text = std::string(nvx::RecordingHeader) + "\n";
    for (long call = 0; call < calls; ++call) {
        long step = call % 6;
        if (step == 0) {
            nvx::AppendRecord(text,
                              {1, "IBM+CSCO+INTC+BRCM+BORL+", 0, "5 listed", nvx::ReplyMark::None});
        } else {
            std::string price =
                std::to_string(100 + call % 900) + "." + std::to_string(call % 90 + 10);
            nvx::AppendRecord(text, {2, DriverSymbols[step - 1], 0, price, nvx::ReplyMark::None});
        }
    }
    return text;
}

// Quotes of `calls` different ten-character symbols, each asked once.
inline std::string DistinctQuotes(long calls)
{
    std::string text = std::string(nvx::RecordingHeader) + "\n";
    for (long call = 0; call < calls; ++call)
        nvx::AppendRecord(text, {2, "S" + std::to_string(100000000 + call), 0,
                                 std::to_string(100 + call % 900) + ".25", nvx::ReplyMark::None});
    return text;
}

// The same quote `calls` times.
inline std::string IdenticalQuotes(long calls)
{
    std::string text = std::string(nvx::RecordingHeader) + "\n";
    for (long call = 0; call < calls; ++call)
        nvx::AppendRecord(text, {2, "IBM", 0, "123.45", nvx::ReplyMark::None});
    return text;
}

// A quote through the player, loaded from a file of the driver's session in
// repeat mode, against the same quote from the reference provider.
struct PlayedCall {
    TProviderEntry* entry;
    char output[nvx::FieldReplyLimit];
    unsigned next = 0;
    explicit PlayedCall(const char* player)
    {
        std::string path = ScratchFile("played.txt");
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::string text = DriverSession(6000);
        if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
            std::fclose(file) != 0)
            Die("cannot write " + path);
        setenv("NVX_RECORDING", path.c_str(), 1);
        setenv("NVX_REPLAY", "repeat", 1);
        entry = EntryAt(player);
        if (entry(RequestQuoteValue, "IBM", output) != 0) Die(std::string("player: ") + output);
    }
    void Once() { entry(RequestQuoteValue, DriverSymbols[next++ % 5], output); }
};

struct ReferenceCall {
    TProviderEntry* entry;
    char output[nvx::ListReplyLimit];
    unsigned next = 0;
    explicit ReferenceCall(const char* reference) : entry(EntryAt(reference))
    {
        entry(RequestSymbolList, "IBM+CSCO+INTC+BRCM+BORL+", output);
    }
    void Once() { entry(RequestQuoteValue, DriverSymbols[next++ % 5], output); }
};

// What the player does with the file's text at the first call: parse it
// and index it for the default mode.
inline nvx::Replay Loaded(std::string text, nvx::ReplayMode mode)
{
    nvx::Recording recording;
    std::size_t badLine = 0;
    std::string problem;
    if (!recording.Parse(std::move(text), badLine, problem)) Die(problem);
    return nvx::Replay(std::move(recording), mode);
}

// What no loader can avoid: finding every line of the same text.
inline std::size_t CountLines(const std::string& text)
{
    std::size_t lines = 0;
    for (const char *at = text.data(), *end = at + text.size();
         (at = static_cast<const char*>(std::memchr(at, '\n', end - at))); ++at)
        ++lines;
    return lines;
}

// The load of a recording, from a copy of its text made beforehand, as
// the player reads its file into memory first; and its floor.
struct PlayerLoad {
    std::string text;
    std::string copy;
    explicit PlayerLoad(std::string text) : text(std::move(text)) {}
    void Prepare() { copy = text; }
    void Once() { Loaded(std::move(copy), nvx::ReplayMode::Once); }
};

struct PlayerLoadFloor {
    std::string text;
    std::string copy;
    std::size_t lines = 0;
    explicit PlayerLoadFloor(std::string text) : text(std::move(text)) {}
    void Prepare() { copy = text; }
    void Once() { lines = CountLines(copy); }
};

// The size of the recording that the player once took 3.2 s and 495 MB to
// load (47 MB of text).
constexpr long LargeRecording = 2000000;

// What a loaded recording holds in memory, beside its file's size.
struct LoadMemory {
    double peakPerByte;    // while loading, the file's text included
    double steadyPerByte;  // once loaded
};
LoadMemory MeasureLoad(const std::string& text);

}  // namespace bench

#endif
