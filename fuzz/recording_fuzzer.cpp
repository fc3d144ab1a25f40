// Feeds any bytes to the player's recording parser. A recording that does
// not parse must say where and why; one that does must write back to the
// same calls, and replay each of them, in every mode, with its own reply
// and within the contract's limits.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ProviderContract.h"
#include "Recording.h"

using namespace nvx;

namespace {

void Check(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "recording invariant broken: %s\n", what);
    std::abort();
}

template <typename Call>
bool Same(const Call& a, const RecordedCall& b)
{
    return a.code == b.code && a.input == b.input && a.result == b.result && a.reply == b.reply &&
           a.mark == b.mark;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<RecordedCall> calls;
    std::size_t badLine = 0;
    std::string problem;
    if (!ParseRecording(text, calls, badLine, problem)) {
        Check(badLine >= 1 && !problem.empty(), "a failed parse names its line and problem");
        return 0;
    }

    std::string written = std::string(RecordingHeader) + "\n";
    for (const RecordedCall& call : calls) AppendRecord(written, call);
    std::vector<RecordedCall> reread;
    Check(ParseRecording(written, reread, badLine, problem), "a written recording parses");
    Check(reread.size() == calls.size(), "writing keeps every call");
    for (std::size_t i = 0; i < calls.size(); ++i)
        Check(Same(reread[i], calls[i]), "writing keeps every byte of a call");

    for (ReplayMode mode : {ReplayMode::Once, ReplayMode::Strict, ReplayMode::Repeat}) {
        Recording recording;
        Check(recording.Parse(written, badLine, problem), "a written recording loads");
        Replay replay(std::move(recording), mode);
        for (const RecordedCall& call : calls) {
            std::string why;
            Recording::Call answer;
            Check(replay.Answer(call.code, call.input, answer, why) && Same(answer, call),
                  "calls in recorded order get their own records");
            // Exactly the limit, so that AddressSanitizer sees a write past it.
            std::size_t limit = nvx::ReplyLimit(call.code);
            std::unique_ptr<char[]> output(new char[limit]);
            WriteReply(output.get(), call.code, answer.reply, answer.mark);
            if (answer.mark == ReplyMark::Unterminated) {
                Check(std::memcmp(output.get(), answer.reply.data(), limit) == 0,
                      "an unterminated reply is handed back whole");
            } else {
                std::size_t length = std::min(answer.reply.size(), limit - 1);
                Check(std::memcmp(output.get(), answer.reply.data(), length) == 0 &&
                          output[length] == '\0',
                      "a reply is cut to fit its limit, with its NUL");
            }
        }
    }
    return 0;
}
