// The recorder and the player, put beside NVXMain (or the probe) as a user
// puts them (see harness.h), natively and under Wine, and across the two.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const char* const Header = "NVX recording 1";

void WriteFile(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

fs::path Program(const Platform& side, const std::string& name)
{
    return side.build / (name + side.exeSuffix);
}
fs::path ProbeProgram()
{
    return platform.build / "tests" / "providers" / ("provider_probe" + platform.exeSuffix);
}
fs::path Recorder()
{
    return platform.build / "recorder" / "Nalvex2.dll";
}
fs::path Player()
{
    return platform.build / "player" / "Nalvex2.dll";
}

// Beside(), with `real` also there as real/Nalvex2.dll: the recorder is
// told a relative path, which reads the same natively and under Wine.
fs::path BesideReal(const fs::path& program, const fs::path& recorder, const fs::path& real,
                    const std::string& leaf)
{
    fs::path directory = Beside(program, recorder, leaf);
    fs::create_directory(directory / "real");
    fs::copy_file(real, directory / "real" / "Nalvex2.dll");
    return directory;
}

Outcome RunIn(const fs::path& directory, const fs::path& program,
              const std::vector<std::string>& env, const std::vector<std::string>& args = {},
              const std::string& launcher = platform.launcher)
{
    return RunProgram(directory / program.filename(), directory, env, args, launcher);
}

// Runs `side`'s NVXMain through its recorder in front of `real`; the
// recording is left in <directory>/recording.txt.
Outcome Record(const Platform& side, const fs::path& real, const std::string& leaf,
               fs::path& recording, std::vector<std::string> env = {})
{
    fs::path program = Program(side, "NVXMain");
    fs::path directory = BesideReal(program, side.build / "recorder" / "Nalvex2.dll", real, leaf);
    env.push_back("NVX_RECORD_PROVIDER=real/Nalvex2.dll");
    env.push_back("NVX_RECORDING=recording.txt");
    recording = directory / "recording.txt";
    return RunIn(directory, program, env, {}, side.launcher);
}

// Runs `side`'s NVXMain on its player with `recording` and no other provider.
Outcome Replay(const Platform& side, const fs::path& recording, const std::string& mode,
               const std::string& leaf)
{
    fs::path program = Program(side, "NVXMain");
    fs::path directory = Beside(program, side.build / "player" / "Nalvex2.dll", leaf);
    fs::copy_file(recording, directory / "recording.txt");
    std::vector<std::string> env{"NVX_RECORDING=recording.txt"};
    if (!mode.empty()) env.push_back("NVX_REPLAY=" + mode);
    return RunIn(directory, program, env, {}, side.launcher);
}

std::vector<std::string> ReferenceOutput()
{
    Outcome run = RunInstalled(Install(ReferenceProvider(), "reference"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.size(), 51u);
    return run.out;
}

TEST(RecordAndReplay, ReplaysARecordedSessionLineForLineInEveryMode)
{
    std::vector<std::string> reference = ReferenceOutput();
    fs::path recording;
    Outcome recorded = Record(platform, ReferenceProvider(), "record", recording);
    EXPECT_EQ(recorded.status, 0);
    EXPECT_EQ(Joined(recorded.err), "");
    EXPECT_EQ(Joined(recorded.out), Joined(reference));

    // One refresh at the start and one after each of the ten passes.
    std::vector<std::string> lines = ReadLines(recording);
    ASSERT_EQ(lines.size(), 1u + 61u);
    EXPECT_EQ(lines[0], Header);
    EXPECT_EQ(lines[1], "1 \"IBM+CSCO+INTC+BRCM+BORL+\" 0 \"5 listed\"");

    for (const char* mode : {"", "once", "strict", "repeat"}) {
        Outcome replayed = Replay(platform, recording, mode, std::string("replay-") + mode);
        EXPECT_EQ(replayed.status, 0) << mode;
        EXPECT_EQ(Joined(replayed.err), "") << mode;
        EXPECT_EQ(Joined(replayed.out), Joined(reference)) << "mode " << mode;
    }
}

TEST(RecordAndReplay, ARecordingMadeOnOnePlatformReplaysOnTheOther)
{
    if (platform.name != "wine") GTEST_SKIP() << "needs both builds: runs under the Wine tests";
    Platform native{"native", nativeBuild, "", ""};
    std::vector<std::string> reference = ReferenceOutput();
    const struct {
        const char* name;
        const Platform* recorder;
        const Platform* player;
    } cases[] = {
        {"windows-to-linux", &platform, &native},
        {"linux-to-windows", &native, &platform},
    };
    for (const auto& c : cases) {
        fs::path recording;
        Outcome recorded = Record(*c.recorder, c.recorder->build / "Nalvex2.dll",
                                  std::string("record-") + c.name, recording);
        EXPECT_EQ(recorded.status, 0) << c.name;
        Outcome replayed = Replay(*c.player, recording, "strict", std::string("replay-") + c.name);
        EXPECT_EQ(replayed.status, 0) << c.name;
        EXPECT_EQ(Joined(replayed.out), Joined(reference)) << c.name;
    }
}

TEST(RecordAndReplay, KeepsEveryCallBeforeTheRealProviderCrashed)
{
    // Call 20, the first query of the fourth pass, crashes.
    fs::path crashing = TestProvider("broken_crashes_later");
    Outcome whole = RunInstalled(Install(crashing, "whole"), {"NVX_CRASH_AT=0"});
    ASSERT_EQ(whole.status, 0);
    fs::path recording;
    Outcome recorded = Record(platform, crashing, "record", recording, {"NVX_CRASH_AT=20"});
    EXPECT_NE(recorded.status, 0);

    std::vector<std::string> lines = ReadLines(recording);
    ASSERT_EQ(lines.size(), 1u + 19u);
    EXPECT_EQ(lines[19], "1 \"IBM+CSCO+INTC+BRCM+BORL+\" 0 \"listed\"");

    Outcome replayed = Replay(platform, recording, "", "replay");
    EXPECT_EQ(replayed.status, 0);
    ASSERT_EQ(replayed.out.size(), 51u);
    std::vector<std::string> beforeCrash(whole.out.begin(), whole.out.begin() + 16);
    EXPECT_EQ(Joined({replayed.out.begin(), replayed.out.begin() + 16}), Joined(beforeCrash));
    EXPECT_EQ(replayed.out[16], "IBM = 0.000000");
}

TEST(RecordAndReplay, TheRecorderGivesTheClientNoMoreThanTheLimitsAndMarksTheOverrun)
{
    fs::path overrunning = TestProvider("broken_overrun");
    fs::path recording;
    Outcome recorded = Record(platform, overrunning, "record", recording);
    EXPECT_EQ(recorded.status, 0);
    EXPECT_EQ(Joined(recorded.err), "");
    EXPECT_EQ(recorded.out.size(), 51u);
    const std::string longest(254, '9');
    std::vector<std::string> lines = ReadLines(recording);
    ASSERT_EQ(lines.size(), 62u);
    EXPECT_EQ(lines[2], "2 \"IBM\" 0 \"" + longest + "\" overrun");

    // The probe's buffers end at the limits, with guard bytes after them.
    fs::path directory = BesideReal(ProbeProgram(), Recorder(), overrunning, "probe");
    Outcome probed = RunIn(directory, ProbeProgram(),
                           {"NVX_RECORD_PROVIDER=real/Nalvex2.dll", "NVX_RECORDING=recording.txt"},
                           {"1", "IBM+", "2", "IBM"});
    EXPECT_EQ(probed.status, 0) << Joined(probed.out);
    EXPECT_EQ(Joined(probed.out), "0 listed\n0 " + longest + "\n");

    // The checker fails this provider's quotes on its own, and passes every
    // case behind the recorder.
    fs::path checker = Program(platform, "nvx-provider-check");
    fs::path checked = BesideReal(checker, Recorder(), overrunning, "check");
    Outcome report = RunIn(checked, checker,
                           {"NVX_RECORD_PROVIDER=real/Nalvex2.dll", "NVX_RECORDING=recording.txt"},
                           {"--calls", "200", "Nalvex2.dll"});
    EXPECT_EQ(report.status, 0) << Joined(report.out);
    EXPECT_NE(Joined(report.out).find(" passed, 0 with warnings, 0 failed"), std::string::npos)
        << Joined(report.out);
}

TEST(RecordAndReplay, TheRecorderFailsEveryCallAndForwardsNothingWhenItCannotRecord)
{
    static const struct {
        const char* name;
        std::vector<std::string> env;
        const char* reply;
    } cases[] = {
        {"no provider variable",
         {"NVX_RECORDING=recording.txt"},
         "recorder: NVX_RECORD_PROVIDER is not set"},
        {"no recording variable",
         {"NVX_RECORD_PROVIDER=real/Nalvex2.dll"},
         "recorder: NVX_RECORDING is not set"},
        {"recording cannot be created",
         {"NVX_RECORD_PROVIDER=real/Nalvex2.dll", "NVX_RECORDING=missing/recording.txt"},
         "recorder: cannot write the recording missing/recording.txt: "},
        {"provider missing",
         {"NVX_RECORD_PROVIDER=real/absent.dll", "NVX_RECORDING=recording.txt"},
         "recorder: cannot use the real provider real/absent.dll: load: "},
        {"provider is the recorder",
         {"NVX_RECORD_PROVIDER=Nalvex2.dll", "NVX_RECORDING=recording.txt"},
         "recorder: NVX_RECORD_PROVIDER names the recorder itself"},
    };
    for (const auto& c : cases) {
        // The test provider logs every call it gets.
        fs::path directory = BesideReal(ProbeProgram(), Recorder(), RecordingProvider(), c.name);
        std::vector<std::string> env = c.env;
        env.push_back("NVX_TEST_LOG=calls.log");
        Outcome probed = RunIn(directory, ProbeProgram(), env, {"1", "A+", "2", "A"});
        EXPECT_EQ(probed.status, 0) << c.name;
        ASSERT_EQ(probed.out.size(), 2u) << c.name;
        for (const std::string& line : probed.out)
            EXPECT_EQ(line.rfind(std::string("1 ") + c.reply, 0), 0u) << c.name << ": " << line;
        EXPECT_FALSE(fs::exists(directory / "calls.log")) << c.name;
        EXPECT_FALSE(fs::exists(directory / "recording.txt")) << c.name;
    }
}

TEST(RecordAndReplay, ThePlayerSaysWhatIsMissingOrWrongAndNeverOverruns)
{
    const std::string recording = std::string(Header) +
                                  "\n"
                                  "1 \"A+\" 0 \"1 listed\"\n"
                                  "2 \"A\" 0 \"12.50\"\n"
                                  "2 \"A\" 1 \"unknown symbol\"\n";
    std::string randomBytes;
    unsigned state = 12345;
    for (int i = 0; i < 4096; ++i) {
        state = state * 1103515245u + 12345u;
        randomBytes += static_cast<char>(state >> 24);
    }
    const std::string NotSet = "(unset)";
    const std::string Absent = "(absent)";
    const struct {
        const char* name;
        std::string file;
        std::string mode;
        std::vector<std::string> calls;
        std::vector<std::string> lines;
        bool prefix;
    } cases[] = {
        {"once",
         recording,
         "",
         {"1", "A+", "2", "A", "2", "A", "2", "A"},
         {"0 1 listed", "0 12.50", "1 unknown symbol",
          "1 no recorded reply for code 2 A: its 2 recorded replies were used"},
         false},
        {"repeat",
         recording,
         "repeat",
         {"2", "A", "2", "A", "2", "A"},
         {"0 12.50", "1 unknown symbol", "0 12.50"},
         false},
        {"strict",
         recording,
         "strict",
         {"2", "A", "1", "A+"},
         {"1 call 1 is out of order: expected code 1 A+, got code 2 A", "0 1 listed"},
         false},
        {"no record", recording, "", {"2", "IBM"}, {"1 no recorded reply for code 2 IBM"}, false},
        {"unknown mode",
         recording,
         "sometimes",
         {"2", "A"},
         {"1 player: NVX_REPLAY is \"sometimes\"; use once, strict or repeat"},
         false},
        {"no variable", NotSet, "", {"2", "A"}, {"1 player: NVX_RECORDING is not set"}, true},
        {"missing file",
         Absent,
         "",
         {"2", "A"},
         {"1 recording.txt: cannot read the recording: No such file or directory"},
         false},
        {"truncated",
         std::string(Header) + "\n2 \"A\" 0 \"12.5",
         "",
         {"2", "A", "1", "A+"},
         {"1 recording.txt:2: the line has no end: the recording is truncated",
          "1 recording.txt:2: the line has no end: the recording is truncated"},
         false},
        {"random bytes", randomBytes, "", {"2", "A"}, {"1 recording.txt:1: "}, true},
        {"overlong line",
         std::string(Header) + "\n" + std::string(1000000, 'x') + "\n",
         "",
         {"2", "A"},
         {"1 recording.txt:2: expected the request code, a whole number"},
         false},
        {"overlong replies",
         std::string(Header) + "\n2 \"A\" 0 \"" + std::string(1000, '7') + "\"\n1 \"A+\" 3 \"" +
             std::string(1000, '8') + "\"\n",
         "",
         {"2", "A", "1", "A+"},
         {"0 " + std::string(254, '7'), "3 " + std::string(255, '8')},
         false},
    };
    for (const auto& c : cases) {
        fs::path directory = Beside(ProbeProgram(), Player(), c.name);
        std::vector<std::string> env;
        if (c.file != NotSet) env.push_back("NVX_RECORDING=recording.txt");
        if (c.file != NotSet && c.file != Absent) WriteFile(directory / "recording.txt", c.file);
        if (!c.mode.empty()) env.push_back("NVX_REPLAY=" + c.mode);
        Outcome probed = RunIn(directory, ProbeProgram(), env, c.calls);
        EXPECT_EQ(probed.status, 0) << c.name << "\n" << Joined(probed.out);
        ASSERT_EQ(probed.out.size(), c.lines.size()) << c.name << "\n" << Joined(probed.out);
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            if (c.prefix) {
                EXPECT_EQ(probed.out[i].rfind(c.lines[i], 0), 0u)
                    << c.name << ": " << probed.out[i];
            } else {
                EXPECT_EQ(probed.out[i], c.lines[i]) << c.name;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return RunProgramTests(argc, argv);
}
