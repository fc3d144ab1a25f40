// The recorder: a provider that stands in for a real one, forwards every
// call to it and appends each call to a recording (see Recording.h).
//
//   NVX_RECORD_PROVIDER  the real provider's file, loaded from exactly there
//   NVX_RECORDING        the recording, created or appended to
//
// Each record is written whole with one write before the call returns, so
// a provider that crashes later leaves every earlier call in the file. The
// real provider writes into buffers far larger than the contract's; the
// client gets at most the contract's limit, and a reply that broke it is
// recorded with a mark.
#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ProviderContract.h"
#include "ProviderLibrary.h"
#include "Recording.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output);

namespace {

constexpr std::size_t ProviderBufferSize = 64 * 1024;
// Bytes past the limit that still hold this after a call were not written.
constexpr unsigned char Untouched = 0xA5;

char providerReply[ProviderBufferSize];

struct Recorder {
    std::string failure;  // when set, every call fails with it and nothing is forwarded
    std::string path;
    TProviderEntry* real = nullptr;
    int file = -1;
};

bool WriteWhole(int file, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        auto count =
            write(file, text.data() + written, static_cast<unsigned>(text.size() - written));
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

Recorder Start()
{
    Recorder recorder;
    const char* real = std::getenv("NVX_RECORD_PROVIDER");
    const char* recording = std::getenv("NVX_RECORDING");
    if (!real || !*real) {
        recorder.failure =
            "recorder: NVX_RECORD_PROVIDER is not set; set it to the real provider's file";
        return recorder;
    }
    if (!recording || !*recording) {
        recorder.failure = "recorder: NVX_RECORDING is not set; set it to the recording's file";
        return recorder;
    }
    recorder.path = recording;

    char error[512];
    void* library = nvx::LoadLibraryAtPath(real, error, sizeof error);
    TProviderEntry* entry =
        library ? nvx::FindProviderEntry(library, error, sizeof error) : nullptr;
    if (!entry) {
        recorder.failure =
            std::string("recorder: cannot use the real provider ") + real + ": " + error;
        return recorder;
    }
    if (entry == &NVXMain) {
        recorder.failure =
            std::string("recorder: NVX_RECORD_PROVIDER names the recorder itself (") + real +
            "); name the real provider's file";
        return recorder;
    }

    recorder.file = open(recording, O_WRONLY | O_CREAT | O_APPEND | O_BINARY, 0644);
    bool ready = recorder.file >= 0;
    if (ready && lseek(recorder.file, 0, SEEK_END) == 0)
        ready = WriteWhole(recorder.file, std::string(RecordingHeader) + "\n");
    if (!ready) {
        recorder.failure =
            "recorder: cannot write the recording " + recorder.path + ": " + std::strerror(errno);
        return recorder;
    }
    recorder.real = entry;
    return recorder;
}

// The client's buffer as it was on entry, so the real provider finds what
// it would have found, then a run of untouched bytes.
void PrepareReply(const char* output, std::size_t limit)
{
    std::memcpy(providerReply, output, limit);
    std::memset(providerReply + limit, Untouched, sizeof providerReply - limit);
}

RecordedCall Observe(std::int32_t code, std::string input, std::int32_t result)
{
    std::size_t limit = nvx::ReplyLimit(code);
    RecordedCall call{code, std::move(input), result, {}, ReplyMark::None};
    for (std::size_t i = limit; i < sizeof providerReply; ++i)
        if (static_cast<unsigned char>(providerReply[i]) != Untouched) {
            call.mark = ReplyMark::Overrun;
            break;
        }
    const void* end = std::memchr(providerReply, '\0', limit);
    if (!end && call.mark == ReplyMark::None) call.mark = ReplyMark::Unterminated;
    call.reply.assign(providerReply,
                      end ? static_cast<const char*>(end) - providerReply : limit - 1);
    return call;
}

}  // namespace

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
{
    static Recorder recorder = Start();
    if (!recorder.failure.empty()) {
        WriteReply(output, code, recorder.failure);
        return 1;
    }

    // A copy: what the client sent is recorded even if the provider
    // scribbles on its input.
    std::string sent = input ? input : "";
    std::string forwarded = sent;
    PrepareReply(output, nvx::ReplyLimit(code));
    std::int32_t result = recorder.real(code, forwarded.c_str(), providerReply);
    RecordedCall call = Observe(code, std::move(sent), result);

    std::string line;
    AppendRecord(line, call);
    if (!WriteWhole(recorder.file, line)) {
        // The recording would have a gap; no later call is recorded either.
        recorder.failure =
            "recorder: cannot write the recording " + recorder.path + ": " + std::strerror(errno);
        WriteReply(output, code, recorder.failure);
        return 1;
    }
    WriteReply(output, code, call.reply);
    return result;
}
