// The recorder: a provider that stands in for a real one, forwards every
// call to it and appends each call to a recording (see Recording.h).
//
//   NVX_RECORD_PROVIDER  the real provider's file, loaded from exactly there
//   NVX_RECORDING        the recording: a regular file, created (an empty
//                        one gets the header), or appended to when it is a
//                        recording; any other file is left alone
//
// Each record is appended whole, with one write under the file's lock,
// before the call returns: a provider that crashes later leaves every
// earlier call in the file, and recorders sharing a file write one header
// and never mix their lines. A recorder killed while writing can leave its
// last record cut short; the next one to open the file cuts that off. A write that fails (a full disk) is cut back off the file, which
// keeps its whole records; that call still gets the real provider's answer,
// and every later one fails, since its record would follow a gap. The real
// provider writes into buffers far larger than the contract's; the client
// gets at most the contract's limit, and a reply that broke it is recorded
// with a mark.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "ProviderContract.h"
#include "ProviderLibrary.h"
#include "Recording.h"
#include "RecordingFile.h"

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output);

namespace nvx {
namespace {

constexpr std::size_t ProviderBufferSize = 64 * 1024;
// Bytes past the limit that still hold this after a call were not written.
constexpr unsigned char Untouched = 0xA5;
// How far past the limit a call is looked at for an overrun: any reply
// written past its end runs through there. Looking at all of the buffer
// would cost a call more than writing its record does.
constexpr std::size_t ScannedPastLimit = 16 * 1024;

char providerReply[ProviderBufferSize];

struct Recorder {
    std::string failure;  // when set, every call fails with it and nothing is forwarded
    std::string path;
    TProviderEntry* real = nullptr;
    RecordingFile file;
};

class Locked {
public:
    Locked(RecordingFile& file, std::string& error)
        : file_(file), held_(Succeeded(file.Lock(), error))
    {
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked()
    {
        if (held_) file_.Unlock();
    }
    bool Held() const { return held_; }

private:
    RecordingFile& file_;
    bool held_;
};

// Appends `text` to a file of `size` bytes, or leaves it as it was.
bool AppendWhole(RecordingFile& file, std::uint64_t size, const std::string& text,
                 std::string& error)
{
    if (Succeeded(file.Append(text), error)) return true;
    std::string cutError;
    if (!Succeeded(file.CutTo(size), cutError))
        error += "; the part written stays, since cutting it off failed too: " + cutError;
    return false;
}

// Where the last line of a file of `size` bytes starts: just past its last
// newline, or 0.
bool LastLineStart(RecordingFile& file, std::uint64_t size, std::uint64_t& start,
                   std::string& error)
{
    char block[4096];
    for (std::uint64_t end = size; end > 0;) {
        std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end, sizeof block));
        std::size_t got = 0;
        if (!Succeeded(file.ReadAt(end - count, block, count, got), error)) return false;
        std::size_t newline = std::string_view(block, got).rfind('\n');
        if (newline != std::string_view::npos) {
            start = end - count + newline + 1;
            return true;
        }
        end -= count;
    }
    start = 0;
    return true;
}

// A last line with no newline is either a whole record (a file edited by
// hand), which gets its newline, or a record an earlier recorder was killed
// while writing, which is cut off, so that the next record starts a line.
bool EndWithWholeLine(Recorder& recorder, std::uint64_t size, std::string& error)
{
    RecordingFile& file = recorder.file;
    std::uint64_t start = 0;
    if (!LastLineStart(file, size, start, error)) return false;
    // No newline at all: the file is its header line.
    if (start == 0) return AppendWhole(file, size, "\n", error);
    std::string text(RecordingHeader);
    text += '\n';
    std::size_t headerSize = text.size();
    text.resize(headerSize + static_cast<std::size_t>(size - start));
    std::size_t got = 0;
    if (!Succeeded(file.ReadAt(start, &text[headerSize], text.size() - headerSize, got), error))
        return false;
    Recording last;
    std::size_t badLine = 0;
    std::string problem;
    if (last.Parse(std::move(text), badLine, problem) && badLine == 0)
        return AppendWhole(file, size, "\n", error);
    if (!Succeeded(file.CutTo(start), error)) return false;
    std::fprintf(stderr,
                 "recorder: %s ended in a record cut short (%llu bytes with no newline: %s); "
                 "cut it off and appending after the whole records\n",
                 recorder.path.c_str(), static_cast<unsigned long long>(size - start),
                 problem.c_str());
    return true;
}

// Makes the open file a recording to append to: the header in an empty
// file, a last line ended.
void Prepare(Recorder& recorder)
{
    std::string error;
    std::uint64_t size = 0;
    Locked locked(recorder.file, error);
    bool ready = locked.Held() && Succeeded(recorder.file.Size(size), error);
    if (ready && size == 0) {
        ready = AppendWhole(recorder.file, 0, std::string(RecordingHeader) + "\n", error);
    } else if (ready) {
        char start[64];
        char last = '\n';
        std::size_t got = 0;
        std::string problem;
        ready = Succeeded(recorder.file.ReadAt(0, start, sizeof start, got), error);
        if (ready && !StartsWithHeader({start, got}, problem)) {
            recorder.failure = "recorder: " + recorder.path +
                               " is not a recording, so nothing is added to it: " + problem;
            return;
        }
        ready = ready && Succeeded(recorder.file.ReadAt(size - 1, &last, 1, got), error) &&
                (last == '\n' || EndWithWholeLine(recorder, size, error));
    }
    if (!ready) recorder.failure = "recorder: cannot write " + recorder.path + ": " + error;
}

void Start(Recorder& recorder)
{
    const char* real = std::getenv("NVX_RECORD_PROVIDER");
    const char* recording = std::getenv("NVX_RECORDING");
    if (!real || !*real) {
        recorder.failure =
            "recorder: NVX_RECORD_PROVIDER is not set; set it to the real provider's file";
        return;
    }
    if (!recording || !*recording) {
        recorder.failure = "recorder: NVX_RECORDING is not set; set it to the recording's file";
        return;
    }
    recorder.path = recording;

    char error[512];
    void* library = nvx::LoadLibraryAtPath(real, error, sizeof error);
    TProviderEntry* entry =
        library ? nvx::FindProviderEntry(library, error, sizeof error) : nullptr;
    if (!entry) {
        recorder.failure =
            std::string("recorder: cannot use the real provider ") + real + ": " + error;
        return;
    }
    if (entry == &NVXMain) {
        recorder.failure =
            std::string("recorder: NVX_RECORD_PROVIDER names the recorder itself (") + real +
            "); name the real provider's file";
        return;
    }

    std::string openError;
    if (!Succeeded(recorder.file.OpenToAppend(recording), openError)) {
        recorder.failure = "recorder: cannot write " + recorder.path + ": " + openError;
        return;
    }
    Prepare(recorder);
    if (recorder.failure.empty()) recorder.real = entry;
}

bool Record(Recorder& recorder, const std::string& line)
{
    std::string error;
    std::uint64_t size = 0;
    Locked locked(recorder.file, error);
    if (locked.Held() && Succeeded(recorder.file.Size(size), error) &&
        AppendWhole(recorder.file, size, line, error))
        return true;
    recorder.failure = "recorder: cannot write " + recorder.path + ": " + error;
    return false;
}

// The client's buffer as it was on entry, so the real provider finds what
// it would have found, then a run of untouched bytes. Only a call that
// wrote past the limit leaves that run to fill again.
void PrepareReply(const char* output, std::size_t limit)
{
    static bool filled = false;
    if (!filled) std::memset(providerReply, Untouched, sizeof providerReply);
    filled = true;
    std::memcpy(providerReply, output, limit);
    // What a call with the larger limit left there.
    std::memset(providerReply + limit, Untouched, nvx::ListReplyLimit - limit);
}

// Whether the bytes past `limit` are still untouched: each equals the next,
// and the first is the pattern.
bool UntouchedPast(std::size_t limit)
{
    return static_cast<unsigned char>(providerReply[limit]) == Untouched &&
           std::memcmp(providerReply + limit, providerReply + limit + 1, ScannedPastLimit - 1) ==
               0;
}

// What the client is to get: a reply that overran is cut to the limit, one
// with no NUL within it is the whole limit's bytes, as it would be without
// the recorder.
void Observe(RecordedCall& call)
{
    std::size_t limit = nvx::ReplyLimit(call.code);
    call.mark = ReplyMark::None;
    if (!UntouchedPast(limit)) {
        call.mark = ReplyMark::Overrun;
        std::memset(providerReply + limit, Untouched, sizeof providerReply - limit);
    }
    const void* end = std::memchr(providerReply, '\0', limit);
    std::size_t length = end ? static_cast<const char*>(end) - providerReply : limit - 1;
    if (!end && call.mark == ReplyMark::None) {
        call.mark = ReplyMark::Unterminated;
        length = limit;
    }
    call.reply.assign(providerReply, length);
}

std::int32_t Fail(char* output, std::int32_t code, const char* failure)
{
    ReportOnce(failure);
    WriteReply(output, code, failure);
    return 1;
}

}  // namespace
}  // namespace nvx

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
{
    static nvx::Recorder recorder;
    static bool started = false;
    // No exception may cross into the client, the real provider's included.
    // One ends the recording, kept in a buffer that cannot throw.
    static char exceptionText[128];
    if (exceptionText[0]) return nvx::Fail(output, code, exceptionText);
    try {
        if (!started) {
            nvx::Start(recorder);
            started = true;
        }
        if (!recorder.failure.empty()) return nvx::Fail(output, code, recorder.failure.c_str());

        // Kept from call to call, so that a call allocates nothing once
        // they have grown to its texts. A copy is forwarded: what the client
        // sent is recorded even if the provider scribbles on its input.
        static nvx::RecordedCall call;
        static std::string forwarded;
        static std::string line;
        call.code = code;
        call.input.assign(input ? input : "");
        forwarded.assign(call.input);
        nvx::PrepareReply(output, nvx::ReplyLimit(code));
        call.result = recorder.real(code, forwarded.c_str(), nvx::providerReply);
        nvx::Observe(call);

        line.clear();
        nvx::AppendRecord(line, call);
        if (!nvx::Record(recorder, line)) nvx::ReportOnce(recorder.failure.c_str());
        nvx::WriteReply(output, code, call.reply, call.mark);
        return call.result;
    } catch (const std::exception& exception) {
        std::snprintf(exceptionText, sizeof exceptionText, "recorder: cannot record: %s",
                      exception.what());
    } catch (...) {
        std::snprintf(exceptionText, sizeof exceptionText,
                      "recorder: cannot record: the real provider threw an exception");
    }
    return nvx::Fail(output, code, exceptionText);
}
