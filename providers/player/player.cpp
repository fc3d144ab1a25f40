// The player: a provider that answers every call from a recording made by
// the recorder (see Recording.h), with no real provider present.
//
//   NVX_RECORDING  the recording, a regular file of at most 1 GiB, read
//                  whole at the first call
//   NVX_REPLAY     once (the default), strict or repeat
//
// A recording with any bad line is not used at all: every call fails with
// the file, the line's number and what is wrong there, since a player that
// skipped it would answer a different session from the one recorded. The
// first failure of a process also goes to standard error. The one bad line
// taken is a last one with no newline, a record that a crash cut short:
// the whole records before it replay, after a notice on standard error.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "ProviderContract.h"
#include "Recording.h"
#include "RecordingFile.h"

namespace nvx {
namespace {

struct Player {
    std::string failure;  // when set, every call fails with it
    std::unique_ptr<Replay> replay;
};

bool ReadWhole(const char* path, std::string& text, std::string& error)
{
    RecordingFile file;
    std::uint64_t size = 0;
    if (!Succeeded(file.OpenToRead(path), error) || !Succeeded(file.Size(size), error))
        return false;
    if (size > RecordingSizeLimit) {
        error = "it has " + std::to_string(size) + " bytes, more than the " +
                std::to_string(RecordingSizeLimit >> 20) + " MiB a recording may have";
        return false;
    }
    // One byte more than its size tells a file that grew while read.
    text.resize(static_cast<std::size_t>(size) + 1);
    std::size_t got = 0;
    if (!Succeeded(file.ReadAt(0, &text[0], text.size(), got), error)) return false;
    if (got > size) {
        error = "it grew while being read; read it when the recorder is done";
        return false;
    }
    text.resize(got);
    return true;
}

Player Load()
{
    Player player;
    const char* path = std::getenv("NVX_RECORDING");
    const char* modeName = std::getenv("NVX_REPLAY");
    ReplayMode mode;
    std::string text;
    std::string error;
    Recording recording;
    std::size_t badLine = 0;
    if (!path || !*path) {
        player.failure = "player: NVX_RECORDING is not set; set it to the recording's file";
    } else if (!ParseReplayMode(modeName, mode)) {
        player.failure =
            std::string("player: NVX_REPLAY is \"") + modeName + "\"; use once, strict or repeat";
    } else if (!ReadWhole(path, text, error)) {
        player.failure = std::string("player: cannot read ") + path + ": " + error;
    } else if (!recording.Parse(std::move(text), badLine, error)) {
        player.failure = std::string("player: ") + path +
                         (badLine ? ":" + std::to_string(badLine) : std::string()) + ": " + error;
    } else {
        if (badLine)
            std::fprintf(stderr,
                         "player: %s:%zu: the last record was cut short (%s); replaying the %zu "
                         "whole records before it\n",
                         path, badLine, error.c_str(), recording.Size());
        player.replay = std::make_unique<Replay>(std::move(recording), mode);
    }
    return player;
}

std::int32_t Fail(char* output, std::int32_t code, const std::string& failure)
{
    ReportOnce(failure.c_str());
    WriteReply(output, code, failure);
    return 1;
}

}  // namespace
}  // namespace nvx

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
{
    static nvx::Player player;
    // No exception may cross into the client. One (memory running out on a
    // huge recording) ends the replay, kept in a buffer that cannot throw.
    static char exceptionText[128];
    if (exceptionText[0]) {
        nvx::WriteReply(output, code, exceptionText);
        return 1;
    }
    try {
        // Loading leaves either a failure or a replay.
        if (player.failure.empty() && !player.replay) player = nvx::Load();
        if (!player.failure.empty()) return nvx::Fail(output, code, player.failure);
        nvx::Recording::Call call;
        std::string why;
        if (!player.replay->Answer(code, input ? input : "", call, why))
            return nvx::Fail(output, code, "player: " + why);
        nvx::WriteReply(output, code, call.reply, call.mark);
        return call.result;
    } catch (const std::exception& exception) {
        std::snprintf(exceptionText, sizeof exceptionText, "player: cannot replay: %s",
                      exception.what());
        nvx::ReportOnce(exceptionText);
        nvx::WriteReply(output, code, exceptionText);
        return 1;
    }
}
