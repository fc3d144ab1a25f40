// The player: a provider that answers every call from a recording made by
// the recorder (see Recording.h), with no real provider present.
//
//   NVX_RECORDING  the recording, read whole at the first call
//   NVX_REPLAY     once (the default), strict or repeat
//
// A recording with any bad line is not used at all: every call fails with
// the file, the line's number and what is wrong there, since a player that
// skipped it would answer a different session from the one recorded.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "ProviderContract.h"
#include "Recording.h"

namespace {

struct Player {
    std::string failure;  // when set, every call fails with it
    std::unique_ptr<Replay> replay;
};

bool ReadWhole(const char* path, std::string& text)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    char chunk[65536];
    std::size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, count);
    bool complete = !std::ferror(file);
    std::fclose(file);
    return complete;
}

Player Load()
{
    Player player;
    const char* path = std::getenv("NVX_RECORDING");
    const char* modeName = std::getenv("NVX_REPLAY");
    ReplayMode mode;
    std::string text;
    std::vector<RecordedCall> calls;
    std::size_t badLine = 0;
    std::string problem;
    if (!path || !*path) {
        player.failure = "player: NVX_RECORDING is not set; set it to the recording's file";
    } else if (!ParseReplayMode(modeName, mode)) {
        player.failure =
            std::string("player: NVX_REPLAY is \"") + modeName + "\"; use once, strict or repeat";
    } else if (!ReadWhole(path, text)) {
        player.failure = std::string(path) + ": cannot read the recording: " + std::strerror(errno);
    } else if (!ParseRecording(text, calls, badLine, problem)) {
        player.failure = std::string(path) + ":" + std::to_string(badLine) + ": " + problem;
    } else {
        player.replay = std::make_unique<Replay>(std::move(calls), mode);
    }
    return player;
}

}  // namespace

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
{
    static Player player;
    // No exception may cross into the client. One (memory running out on a
    // huge recording) ends the replay, kept in a buffer that cannot throw.
    static char exceptionText[128];
    if (exceptionText[0]) {
        WriteReply(output, code, exceptionText);
        return 1;
    }
    try {
        // Loading leaves either a failure or a replay.
        if (player.failure.empty() && !player.replay) player = Load();
        if (!player.failure.empty()) {
            WriteReply(output, code, player.failure);
            return 1;
        }
        std::string why;
        const RecordedCall* call = player.replay->Answer(code, input ? input : "", why);
        if (!call) {
            WriteReply(output, code, why);
            return 1;
        }
        WriteReply(output, code, call->reply);
        return call->result;
    } catch (const std::exception& exception) {
        std::snprintf(exceptionText, sizeof exceptionText, "player: cannot replay: %s",
                      exception.what());
        WriteReply(output, code, exceptionText);
        return 1;
    }
}
