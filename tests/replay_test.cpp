// The recorder and the player, put beside NVXMain (or the probe) as a user
// puts them (see harness.h), natively and under Wine, and across the two.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ProviderContract.h"
#include "Recording.h"
#include "harness.h"

using namespace nvx;

namespace {

// Both the expected first line of what the recorder writes and the start of the recordings that
// the tests build by hand.
const std::string Header = "NVX recording 1";
// Both paths are relative to the directory that BesideReal lays out, so the program has to be
// started there, as RunIn does.
const std::vector<std::string> RecordEnv{"NVX_RECORD_PROVIDER=real/Nalvex2.dll",
                                         "NVX_RECORDING=recording.txt"};

// Binary mode keeps line ends as given, which the tests with "\r\n" or no last newline depend on.
// An existing file is replaced.
void WriteFile(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty, so callers that need content have to check for it.
std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The calls in a recording file, which must parse.
std::vector<RecordedCall> CallsIn(const fs::path& file)
{
    std::vector<RecordedCall> calls;
    std::size_t badLine = 0;
    std::string problem;
    EXPECT_TRUE(ParseRecording(ReadFile(file), calls, badLine, problem))
        << file << ":" << badLine << ": " << problem;
    return calls;
}

// Takes the side as an argument so that a test can mix two builds; the three helpers below use the
// platform under test.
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
    // The recorder has the same file name as the provider it stands in front of, so the real one
    // needs a directory of its own.
    fs::path directory = Beside(program, recorder, leaf);
    fs::create_directory(directory / "real");
    fs::copy_file(real, directory / "real" / "Nalvex2.dll");
    return directory;
}

Outcome RunIn(const fs::path& directory, const fs::path& program,
              const std::vector<std::string>& env, const std::vector<std::string>& args = {},
              const std::string& launcher = platform.launcher)
{
    // Only the file name of `program` is used: what runs is the copy in `directory`, with the
    // provider laid beside it, and not the one in the build tree.
    return RunProgram(directory / program.filename(), directory, env, args, launcher);
}

// A launcher that runs `script` in the shell first, then the program in
// the same process (through Wine when the tests run under it).
std::string AfterShell(const std::string& script)
{
    // sh -c takes the first word after the script as $0 and the rest as $@, so "$0" is the program
    // and "$@" its arguments. Limits and ignored signals set by `script` survive the exec and hold
    // for the program.
    return "sh -c " + ShellQuoted(script + "; exec " + platform.launcher + " \"$0\" \"$@\"");
}

// Runs `side`'s NVXMain through its recorder in front of `real`; the
// recording is left in <directory>/recording.txt.
Outcome Record(const Platform& side, const fs::path& real, const std::string& leaf,
               fs::path& recording, std::vector<std::string> env = {})
{
    fs::path program = Program(side, "NVXMain");
    fs::path directory = BesideReal(program, side.build / "recorder" / "Nalvex2.dll", real, leaf);
    env.insert(env.end(), RecordEnv.begin(), RecordEnv.end());
    // Set whether or not the run succeeds, since the crash test reads what a failed run left
    // behind.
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
    // An empty mode leaves NVX_REPLAY out of the added settings, which tests the player's default
    // and not an empty value.
    if (!mode.empty()) env.push_back("NVX_REPLAY=" + mode);
    return RunIn(directory, program, env, {}, side.launcher);
}

std::vector<std::string> ReferenceOutput()
{
    Outcome run = RunInstalled(Install(ReferenceProvider(), "reference"));
    // These checks are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns one. The 51 lines are a first line and ten passes of five quotes.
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
    // Eleven refreshes and fifty queries make 61 records, which follow the header line.
    ASSERT_EQ(lines.size(), 1u + 61u);
    EXPECT_EQ(lines[0], Header);
    EXPECT_EQ(lines[1], "1 \"IBM+CSCO+INTC+BRCM+BORL+\" 0 \"5 listed\"");

    // The client repeats the very calls that were recorded, in the same order, so the replay mode
    // must make no difference to its output.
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
        // Each recorder stands in front of its own side's provider, while `reference` comes from
        // the platform under test. The comparison below therefore also needs both builds of the
        // provider to quote alike.
        Outcome recorded = Record(*c.recorder, c.recorder->build / "Nalvex2.dll",
                                  std::string("record-") + c.name, recording);
        EXPECT_EQ(recorded.status, 0) << c.name;
        // Strict mode also checks the order and the input of each call, so the two clients must
        // make identical calls.
        Outcome replayed = Replay(*c.player, recording, "strict", std::string("replay-") + c.name);
        EXPECT_EQ(replayed.status, 0) << c.name;
        EXPECT_EQ(Joined(replayed.out), Joined(reference)) << c.name;
    }
}

TEST(RecordAndReplay, KeepsEveryCallBeforeTheRealProviderCrashed)
{
    std::vector<std::string> env{"NVX_CRASH_AT=20"};
    // Call 20, the first query of the fourth pass, crashes.
    fs::path crashing = TestProvider("broken_crashes_later");
    // The same provider run without the crash supplies the quotes to compare with. All 51 lines
    // must come out before its first 16 can be used.
    Outcome whole = RunInstalled(Install(crashing, "whole"), {"NVX_CRASH_AT=0"});
    ASSERT_EQ(whole.status, 0);
    fs::path recording;
    Outcome recorded = Record(platform, crashing, "record", recording, env);
    EXPECT_NE(recorded.status, 0);

    std::vector<std::string> lines = ReadLines(recording);
    // The first refresh and three passes of six calls make 1 + 3 * 6 = 19 whole records. The last
    // of them is the refresh that ends the third pass.
    ASSERT_EQ(lines.size(), 1u + 19u);
    EXPECT_EQ(lines[19], "1 \"IBM+CSCO+INTC+BRCM+BORL+\" 0 \"listed\"");

    Outcome replayed = Replay(platform, recording, "", "replay");
    EXPECT_EQ(replayed.status, 0);
    ASSERT_EQ(replayed.out.size(), 51u);
    // The first line and three passes of five quotes: 1 + 15 = 16 lines that do not depend on the
    // call that crashed.
    std::vector<std::string> beforeCrash(whole.out.begin(), whole.out.begin() + 16);
    EXPECT_EQ(Joined({replayed.out.begin(), replayed.out.begin() + 16}), Joined(beforeCrash));
    EXPECT_EQ(replayed.out[16], "IBM = 0.000000");
    // The calls past the recording's end fail; the first one says so.
    ASSERT_EQ(replayed.err.size(), 1u) << Joined(replayed.err);
    // IBM was queried once in each of the three whole passes, which gives the count of 3.
    EXPECT_EQ(replayed.err[0],
              "player: no recorded reply for code 2 IBM: its 3 recorded replies were used");
}

TEST(RecordAndReplay, TheRecorderGivesTheClientNoMoreThanTheLimitsAndMarksTheOverrun)
{
    fs::path overrunning = TestProvider("broken_overrun");
    fs::path recording;
    Outcome recorded = Record(platform, overrunning, "record", recording);
    EXPECT_EQ(recorded.status, 0);
    EXPECT_EQ(Joined(recorded.err), "");
    EXPECT_EQ(recorded.out.size(), 51u);
    // 254 digits and the NUL fill the 255 bytes that a quote may take, so this is the longest
    // reply that can be passed on terminated.
    const std::string longest(254, '9');
    std::vector<std::string> lines = ReadLines(recording);
    ASSERT_EQ(lines.size(), 62u);
    // The first quote stands third in the file, after the header and the first refresh. The mark
    // keeps the fact that the provider wrote more than the record shows.
    EXPECT_EQ(lines[2], "2 \"IBM\" 0 \"" + longest + "\" overrun");

    // The probe's buffers end at the limits, with guard bytes after them.
    fs::path directory = BesideReal(ProbeProgram(), Recorder(), overrunning, "probe");
    // The arguments are pairs of a request code and its input: list "A+" style symbols with 1,
    // then query one with 2.
    Outcome probed = RunIn(directory, ProbeProgram(), RecordEnv, {"1", "IBM+", "2", "IBM"});
    EXPECT_EQ(probed.status, 0) << Joined(probed.out);
    EXPECT_EQ(Joined(probed.out), "0 listed\n0 " + longest + "\n");

    // The checker fails this provider's quotes on its own, and passes every
    // case behind the recorder.
    fs::path checker = Program(platform, "nvx-provider-check");
    fs::path checked = BesideReal(checker, Recorder(), overrunning, "check");
    Outcome report = RunIn(checked, checker, RecordEnv, {"--calls", "200", "Nalvex2.dll"});
    EXPECT_EQ(report.status, 0) << Joined(report.out);
    // The text searched for leaves out the number of passed cases, so adding a case to the checker
    // does not break this test.
    EXPECT_NE(Joined(report.out).find(" passed, 0 with warnings, 0 failed"), std::string::npos)
        << Joined(report.out);
}

TEST(RecordAndReplay, AnUnterminatedReplyReachesTheProgramAsTheProviderLeftIt)
{
    // Each quote is 255 digits and no NUL: the program reads all of them.
    fs::path provider = TestProvider("broken_unterminated_quote");
    // What the client prints when nothing stands between it and the provider is the yardstick for
    // both the recorded and the replayed run.
    Outcome direct = RunInstalled(Install(provider, "direct"));
    ASSERT_EQ(direct.status, 0);
    ASSERT_EQ(direct.out.size(), 51u);

    fs::path recording;
    Outcome recorded = Record(platform, provider, "record", recording);
    EXPECT_EQ(recorded.status, 0);
    EXPECT_EQ(Joined(recorded.err), "");
    // Each line is long: the first one shows a difference.
    ASSERT_EQ(recorded.out.size(), 51u);
    EXPECT_EQ(recorded.out[1], direct.out[1]);
    EXPECT_TRUE(recorded.out == direct.out);
    std::vector<std::string> lines = ReadLines(recording);
    ASSERT_EQ(lines.size(), 62u);
    // All 255 bytes are digits, one more than a terminated quote can hold. The mark tells the
    // player to leave the NUL out again.
    EXPECT_EQ(lines[2], "2 \"IBM\" 0 \"" + std::string(255, '9') + "\" unterminated");

    Outcome replayed = Replay(platform, recording, "strict", "replay");
    EXPECT_EQ(replayed.status, 0);
    EXPECT_EQ(Joined(replayed.err), "");
    ASSERT_EQ(replayed.out.size(), 51u);
    // The replay has to reproduce the missing NUL as well: a player that ended the text at 254
    // digits would change what the client prints.
    EXPECT_EQ(replayed.out[1], direct.out[1]);
    EXPECT_TRUE(replayed.out == direct.out);
}

TEST(RecordAndReplay, TheRecorderFailsEveryCallAndForwardsNothingWhenItCannotRecord)
{
    // Stands for a user's own file that the recording path reaches by mistake; it must come
    // through unchanged.
    const std::string ShellSettings = "export PATH=\"$HOME/bin:$PATH\"\n";
    static const struct {
        const char* name;
        std::vector<std::string> env;
        // Only the start of the expected reply, since some of them end in a system error text that
        // differs between platforms.
        const char* reply;
        bool linkToSettings;  // recording.txt is a symbolic link to a shell's settings
    } cases[] = {
        {"no provider variable",
         {"NVX_RECORDING=recording.txt"},
         "recorder: NVX_RECORD_PROVIDER is not set",
         false},
        {"no recording variable",
         {"NVX_RECORD_PROVIDER=real/Nalvex2.dll"},
         "recorder: NVX_RECORDING is not set",
         false},
        {"recording cannot be created",
         {"NVX_RECORD_PROVIDER=real/Nalvex2.dll", "NVX_RECORDING=missing/recording.txt"},
         "recorder: cannot write missing/recording.txt: ",
         false},
        {"recording is a directory",
         {"NVX_RECORD_PROVIDER=real/Nalvex2.dll", "NVX_RECORDING=real"},
         "recorder: cannot write real: ",
         false},
        {"recording is not a recording", RecordEnv,
         "recorder: recording.txt is not a recording, so nothing is added to it: not an NVX "
         "recording: the first line must be \"NVX recording 1\"",
         true},
        {"provider missing",
         {"NVX_RECORD_PROVIDER=real/absent.dll", "NVX_RECORDING=recording.txt"},
         "recorder: cannot use the real provider real/absent.dll: load: ",
         false},
        {"provider is the recorder",
         {"NVX_RECORD_PROVIDER=Nalvex2.dll", "NVX_RECORDING=recording.txt"},
         "recorder: NVX_RECORD_PROVIDER names the recorder itself",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test provider logs every call it gets.
        fs::path directory = BesideReal(ProbeProgram(), Recorder(), RecordingProvider(), c.name);
        if (c.linkToSettings) {
            WriteFile(directory / "profile", ShellSettings);
            // The link target is relative, so it resolves to the profile in the same directory.
            fs::create_symlink("profile", directory / "recording.txt");
        }
        std::vector<std::string> env = c.env;
        env.push_back("NVX_TEST_LOG=calls.log");
        Outcome probed = RunIn(directory, ProbeProgram(), env, {"1", "A+", "2", "A"});
        // The probe ends with 0 even when its calls are refused. The refusals show in its output,
        // where each line is the result followed by the reply.
        EXPECT_EQ(probed.status, 0);
        ASSERT_EQ(probed.out.size(), 2u);
        for (const std::string& line : probed.out)
            EXPECT_EQ(line.rfind(std::string("1 ") + c.reply, 0), 0u) << line;
        // Said once, whatever the number of calls.
        ASSERT_EQ(probed.err.size(), 1u) << Joined(probed.err);
        // The notice is the first reply's text without the result, so the user sees the same
        // reason the client was given.
        EXPECT_EQ("1 " + probed.err[0], probed.out[0]);
        // The provider behind the recorder would have created this log on its first call, so its
        // absence shows that nothing was forwarded.
        EXPECT_FALSE(fs::exists(directory / "calls.log"));
        if (c.linkToSettings) {
            EXPECT_EQ(ReadFile(directory / "profile"), ShellSettings);
        } else {
            // In the cases with a usable recording path but an unusable provider, the recorder
            // must not leave a recording with no calls behind.
            EXPECT_FALSE(fs::exists(directory / "recording.txt"));
        }
    }
}

TEST(RecordAndReplay, TheRecorderAppendsToAnyRecordingAsItStands)
{
    // NVXMain does not list X, so this record cannot be mistaken for one that the new session
    // added.
    const std::string one = "2 \"X\" 0 \"1\"\n";
    static const struct {
        const char* name;
        std::string before;
        // In the cut-short cases this runs on into the first record of the new session, which
        // shows that the stub is gone and that the new record starts exactly where it stood.
        std::string kept;  // what the file must start with afterwards
        // Whole records in `before`. A comment line counts as none, and neither does a stub; a
        // last record that lacks only its newline does count.
        std::size_t calls;
        std::string notice = "";  // on standard error
    } cases[] = {
        {"empty file", "", Header + "\n", 0},
        {"a recording", Header + "\n" + one, Header + "\n" + one, 1},
        {"last line without a newline", Header + "\n# checked", Header + "\n# checked\n", 0},
        {"header without a newline", Header, Header + "\n", 0},
        {"whole last record without a newline", Header + "\n" + one.substr(0, one.size() - 1),
         Header + "\n" + one, 1},
        {"saved by a Windows editor", "\xEF\xBB\xBF" + Header + "\r\n2 \"X\" 0 \"1\"\r\n",
         "\xEF\xBB\xBF" + Header + "\r\n2 \"X\" 0 \"1\"\r\n", 1},
        {"last record cut short", Header + "\n" + one + "1 \"IBM+CS", Header + "\n" + one + "1 \"IBM+CSCO+INTC+BRCM+BORL+\" ", 1,
         "recorder: recording.txt ended in a record cut short (9 bytes with no newline: the "
         "input has no closing quote); cut it off and appending after the whole records\n"},
        {"Windows line ends, last record cut short",
         Header + "\r\n" + one + "2 \"X\" 0 \"1\" over",
         Header + "\r\n" + one + "1 \"IBM+CSCO+INTC+BRCM+BORL+\" ", 1,
         "recorder: recording.txt ended in a record cut short (16 bytes with no newline: "
         "unexpected text after the reply:  over (a mark is \"overrun\" or \"unterminated\")); "
         "cut it off and appending after the whole records\n"},
    };
    std::vector<std::string> reference = ReferenceOutput();
    fs::path program = Program(platform, "NVXMain");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path directory = BesideReal(program, Recorder(), ReferenceProvider(), c.name);
        WriteFile(directory / "recording.txt", c.before);
        Outcome run = RunIn(directory, program, RecordEnv);
        EXPECT_EQ(run.status, 0);
        // Joined ends each line with a newline, which is why the notices above end in one.
        EXPECT_EQ(Joined(run.err), c.notice);
        EXPECT_EQ(Joined(run.out), Joined(reference));
        std::string after = ReadFile(directory / "recording.txt");
        EXPECT_EQ(after.substr(0, c.kept.size()), c.kept);
        // The old records have to parse along with the new session's 61. With one whole record and
        // a stub before it, the file ends up with 1 + 61 = 62.
        EXPECT_EQ(CallsIn(directory / "recording.txt").size(), c.calls + 61);
    }
}

TEST(RecordAndReplay, AFullDiskCutsTheRecordingBackToItsLastWholeRecord)
{
    // A file-size limit of 4 KiB fails write(2) short as a full disk does.
    // Natively SIGXFSZ keeps its default action, which a retried write at
    // the limit would raise, ending the program. Under Wine it is ignored,
    // as a Windows program knows no such signal: Wine retries a short write
    // itself. Nor may the limit reach the wineserver, which the first Wine
    // process starts when none runs: it is started first (a no-op when one
    // runs).
    const std::string limited = AfterShell(
        platform.name == "wine" ? "wineserver; trap \"\" XFSZ; ulimit -f 8" : "ulimit -f 8");
    std::vector<std::string> reference = ReferenceOutput();
    fs::path program = Program(platform, "NVXMain");
    fs::path directory = BesideReal(program, Recorder(), ReferenceProvider(), "record");
    fs::path recording = directory / "recording.txt";
    std::size_t kept = 0;
    // All four sessions append to one file. The first two fit under the limit whole, the third
    // runs into it, and the fourth starts with the file almost full.
    for (int session = 1; session <= 4; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        Outcome run = RunIn(directory, program, RecordEnv, {}, limited);
        EXPECT_EQ(run.status, 0);
        std::string text = ReadFile(recording);
        // ulimit -f counts blocks of 512 bytes, so 8 of them are 4096.
        EXPECT_LE(text.size(), 4096u);
        ASSERT_FALSE(text.empty());
        // A record that was only partly written has to be cut off again, so the file ends with a
        // complete line even after a failed write.
        EXPECT_EQ(text.back(), '\n');
        std::size_t calls = CallsIn(recording).size();
        // The file holds the records of earlier sessions too; the difference is what this session
        // managed to add.
        std::size_t recorded = calls - kept;
        kept = calls;
        if (session <= 2) {
            EXPECT_EQ(recorded, 61u);
            EXPECT_EQ(Joined(run.err), "");
            EXPECT_EQ(Joined(run.out), Joined(reference));
            continue;
        }
        ASSERT_EQ(run.err.size(), 1u) << Joined(run.err);
        // The rest of the message is the system's reason, which is not compared.
        EXPECT_EQ(run.err[0].rfind("recorder: cannot write recording.txt: ", 0), 0u) << run.err[0];
        // The call whose record did not fit still got the real answer; every
        // later one failed. Call 1 is the first refresh; then each pass
        // makes five queries and a refresh.
        std::size_t failed = recorded + 1;
        ASSERT_EQ(run.out.size(), reference.size());
        for (std::size_t line = 1; line < reference.size(); ++line) {
            std::size_t call = 2 + (line - 1) / 5 * 6 + (line - 1) % 5;
            std::string symbol = reference[line].substr(0, reference[line].find(' '));
            EXPECT_EQ(run.out[line], call <= failed ? reference[line] : symbol + " = 0.000000")
                << "call " << call;
        }
    }
    // The third session's records up to the full disk stay.
    EXPECT_GT(kept, 61u * 2);
    // The default mode hands out replies in recorded order, so one replay uses up the first
    // session's records only. The part session at the end of the file does no harm.
    Outcome replayed = Replay(platform, recording, "", "replay");
    EXPECT_EQ(replayed.status, 0);
    EXPECT_EQ(Joined(replayed.err), "");
    EXPECT_EQ(Joined(replayed.out), Joined(reference));
}

TEST(RecordAndReplay, RecordersStartingTogetherWriteOneHeaderAndWholeRecords)
{
    // Each copy waits for the others before it starts.
    const int copies = platform.name == "wine" ? 4 : 8;
    const int trials = platform.name == "wine" ? 3 : 10;
    // Each copy spins in a subshell until the file `go` appears, which is created only after all
    // of them were started. The script then waits for every copy by its process id, since a plain
    // wait would lose their statuses, and ends with 1 if one of them failed.
    const std::string together =
        "sh -c " + ShellQuoted("pids=; for copy in $(seq " + std::to_string(copies) +
                               "); do (while [ ! -e go ]; do :; done; exec " + platform.launcher +
                               " \"$0\" \"$@\") & pids=\"$pids $!\"; done; touch go; status=0; "
                               "for pid in $pids; do wait $pid || status=1; done; exit $status");
    fs::path program = Program(platform, "NVXMain");
    for (int trial = 1; trial <= trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // A new directory for each trial: a `go` left by the last trial would let the copies start
        // before the others exist.
        fs::path directory =
            BesideReal(program, Recorder(), ReferenceProvider(), "trial-" + std::to_string(trial));
        Outcome run = RunIn(directory, program, RecordEnv, {}, together);
        EXPECT_EQ(run.status, 0);
        // The copies share one standard output, where their lines may mix, so only the recording
        // is checked.
        std::string text = ReadFile(directory / "recording.txt");
        EXPECT_EQ(text.find(Header), 0u);
        // The search starts at offset 1 to pass over the header already found at 0. A second one
        // would mean that two recorders both took the file for new.
        EXPECT_EQ(text.find(Header, 1), std::string::npos);
        // A record torn by another writer would fail to parse, and a lost one would lower the
        // count. Eight copies give 8 * 61 = 488 records.
        EXPECT_EQ(CallsIn(directory / "recording.txt").size(), 61u * copies);
    }
}

TEST(RecordAndReplay, TheRecorderWaitsForTheLockThroughInterruptedCalls)
{
    if (platform.name == "wine") GTEST_SKIP() << "signals and flock(1) are the native side's";
    // The real provider keeps SIGALRM arriving, as a host with a timer
    // does; another writer holds the lock for a second, then adds a line.
    fs::path program = Program(platform, "NVXMain");
    fs::path directory = BesideReal(program, Recorder(), TestProvider("broken_signals"), "record");
    WriteFile(directory / "recording.txt", Header + "\n");
    // The script starts flock in the background and waits for the file `locked`, which is created
    // once the lock is held. Only then does it exec the program, so the recorder is sure to find
    // the recording locked.
    WriteFile(directory / "locked.sh",
              "flock recording.txt sh -c 'touch locked; sleep 1; echo \"# other\" >> "
              "recording.txt' &\n"
              "while [ ! -e locked ]; do sleep 0.01; done\n"
              "exec \"$@\"\n");
    Outcome run = RunIn(directory, program, RecordEnv, {}, "sh locked.sh");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Joined(run.err), "");
    ASSERT_EQ(run.out.size(), 51u);
    EXPECT_EQ(run.out[1], "IBM = 12.500000");
    std::vector<std::string> lines = ReadLines(directory / "recording.txt");
    // The header, the other writer's line and the 61 records. With "# other" directly after the
    // header, the recorder wrote nothing before the lock was free, and it overwrote nothing
    // either.
    ASSERT_EQ(lines.size(), 2u + 61u);
    EXPECT_EQ(lines[1], "# other");
    EXPECT_EQ(CallsIn(directory / "recording.txt").size(), 61u);
}

// C linkage makes this name the C library's own variable, even though it is declared inside an
// unnamed namespace.
extern "C" char** environ;

// Starts `program` with `args`, `env` added to the environment, its output
// thrown away and the two ending signals at their defaults; -1 when it
// cannot.
pid_t Spawn(const fs::path& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env)
{
    // posix_spawn takes pointers to writable characters, so the words are copied. The pointers are
    // gathered after the last insertion, because a growing vector would move the strings and leave
    // them dangling.
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::vector<std::string> settings(env);
    std::vector<char*> envp;
    for (std::string& setting : settings) envp.push_back(&setting[0]);
    // The inherited variables follow the added ones, so a lookup that starts at the front finds
    // the added setting when a name occurs twice.
    for (char** inherited = environ; *inherited; ++inherited) envp.push_back(*inherited);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    // The set is still empty here, so the child starts with no signal blocked. The same set is
    // then filled with the two signals to be reset, so the order of these steps matters.
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // Without these flags posix_spawn ignores the mask and the default actions set above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn returns an error number and does not set errno. What it leaves in `pid` on
    // failure is unspecified, hence the reset to -1.
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// A missing file counts as 0 bytes, so the loop that waits for the recording to grow can start
// before the recorder has created it.
std::uint64_t FileSize(const fs::path& file)
{
    struct stat status;
    return stat(file.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

TEST(RecordAndReplay, ARecordingKeepsEveryWholeRecordWhenItsRecorderIsKilledAtAnyMoment)
{
    if (platform.name != "native") GTEST_SKIP() << "signals are the native side's";
    // A full table of ten-character symbols: each refresh is a
    // 3,300-character record, long enough to be cut by a signal.
    std::string list;
    for (int i = 0; i < MaxSymbols; ++i) list += "SYM" + std::to_string(1000000 + i) + "+";
    const std::string symbol = "SYM1000007";
    std::vector<std::string> session;
    // Forty refreshes, each followed by a query, make 80 records that alternate strictly; the
    // check of the inputs further down relies on it.
    for (int call = 0; call < 40; ++call) session.insert(session.end(), {"1", list, "2", symbol});
    fs::path directory = BesideReal(ProbeProgram(), Recorder(), ReferenceProvider(), "killed");
    fs::path probe = directory / ProbeProgram().filename();
    const fs::path file = directory / "recording.txt";
    // Spawn does not change the directory as RunIn does, so both paths are absolute here.
    const std::vector<std::string> env{
        "NVX_RECORD_PROVIDER=" + (directory / "real" / "Nalvex2.dll").string(),
        "NVX_RECORDING=" + file.string()};
    // A whole session's size, to kill the others at random points of it.
    fs::remove(file);
    int status = 0;
    pid_t whole = Spawn(probe, session, env);
    ASSERT_GT(whole, 0);
    ASSERT_EQ(waitpid(whole, &status, 0), whole);
    ASSERT_EQ(status, 0);
    const std::uint64_t sessionSize = FileSize(file);

    // The fixed seed gives the same kill points in each run of the test, though the exact moment a
    // signal lands still varies.
    std::mt19937 random(20261218);
    int cutShort = 0;
    const struct {
        int signal;
        int runs;
    } endings[] = {{SIGKILL, 100}, {SIGINT, 10}, {SIGTERM, 10}};
    for (const auto& ending : endings)
        for (int run = 1; run <= ending.runs; ++run) {
            SCOPED_TRACE(std::string(strsignal(ending.signal)) + ", run " + std::to_string(run));
            fs::remove(file);
            // A draw of 0 kills the program right after its start. One close to the session's size
            // may find it already finished.
            std::uint64_t killAt = std::uniform_int_distribution<std::uint64_t>(0, sessionSize)(random);
            pid_t pid = Spawn(probe, session, env);
            ASSERT_GT(pid, 0);
            // Polls until the recording has reached the drawn size. The waitpid ends the loop if
            // the program finishes first, which would otherwise leave a size that is never
            // reached.
            while (FileSize(file) < killAt && waitpid(pid, &status, WNOHANG) == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            kill(pid, ending.signal);
            waitpid(pid, &status, 0);

            // Every record the file ends a line of replays; nothing else does.
            std::string text = ReadFile(file);
            if (text.empty()) continue;  // killed before its first call
            std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            // The recorder ends each record with a newline, so any other last byte means that the
            // signal cut a write short.
            bool partial = text.back() != '\n';
            cutShort += partial;
            Recording recording;
            std::size_t badLine = 0;
            std::string problem;
            // A record cut short at the end is no parse error: Parse succeeds and reports the line
            // in badLine. With a header, four whole records and a stub, `lines` is 5, four calls
            // are read and badLine is 6.
            ASSERT_TRUE(recording.Parse(text, badLine, problem)) << badLine << ": " << problem;
            ASSERT_EQ(recording.Size(), lines - 1);
            EXPECT_EQ(badLine, partial ? lines + 1 : 0u) << problem;
            for (std::size_t i = 0; i < recording.Size(); ++i) {
                Recording::Call call = recording.At(i);
                // Even positions hold the refreshes and odd ones the queries, so a record lost or
                // doubled in the middle would show here.
                ASSERT_EQ(call.input, i % 2 == 0 ? std::string_view(list) : symbol) << i;
            }

            // The next session cuts a partial record off and appends after
            // the whole ones.
            pid = Spawn(probe, {"2", symbol}, env);
            ASSERT_GT(pid, 0);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_EQ(status, 0);
            std::vector<RecordedCall> calls = CallsIn(file);
            // The lines - 1 whole records from before and the single query of this session add up
            // to `lines`.
            ASSERT_EQ(calls.size(), lines);
            EXPECT_EQ(calls.back().input, symbol);
            EXPECT_EQ(ReadFile(file).back(), '\n');
        }
    // Printed and not checked, because how many writes are cut depends on timing.
    std::printf("%d of the runs left a record cut short\n", cutShort);
}

TEST(RecordAndReplay, ThePlayerSaysWhatIsMissingOrWrongAndNeverOverruns)
{
    // A is recorded twice with different replies, the second a refusal, so the cases can tell
    // which record answered and that a recorded failure is replayed as one.
    const std::string recording = Header +
                                  "\n"
                                  "1 \"A+\" 0 \"1 listed\"\n"
                                  "2 \"A\" 0 \"12.50\"\n"
                                  "2 \"A\" 1 \"unknown symbol\"\n";
    std::string randomBytes;
    // A linear congruential generator with a fixed start, so a failure can be repeated. Unsigned
    // arithmetic wraps by definition, and the top byte is taken because the low bits of such a
    // generator repeat after a few steps.
    unsigned state = 12345;
    for (int i = 0; i < 4096; ++i) {
        state = state * 1103515245u + 12345u;
        randomBytes += static_cast<char>(state >> 24);
    }
    // What recording.txt is, when not a file with `file` in it.
    enum Setup { Written, NotSet, Absent, Fifo, Directory, Device, Oversized };
    const struct {
        const char* name;
        Setup setup;
        std::string file;
        std::string mode;
        std::vector<std::string> calls;
        std::vector<std::string> lines;
        // True where only the start of each line is compared, because the rest is a system message
        // or depends on the bytes read.
        bool prefix;
        std::string notice = "";  // on standard error, before the first failure
    } cases[] = {
        {"once",
         Written,
         recording,
         "",
         {"1", "A+", "2", "A", "2", "A", "2", "A"},
         {"0 1 listed", "0 12.50", "1 unknown symbol",
          "1 player: no recorded reply for code 2 A: its 2 recorded replies were used"},
         false},
        {"repeat",
         Written,
         recording,
         "repeat",
         {"2", "A", "2", "A", "2", "A"},
         {"0 12.50", "1 unknown symbol", "0 12.50"},
         false},
        {"strict",
         Written,
         recording,
         "strict",
         {"2", "A", "1", "A+"},
         {"1 player: call 1 is out of order: expected code 1 A+, got code 2 A", "0 1 listed"},
         false},
        {"no record",
         Written,
         recording,
         "",
         {"2", "IBM"},
         {"1 player: no recorded reply for code 2 IBM"},
         false},
        {"unknown mode",
         Written,
         recording,
         "sometimes",
         {"2", "A"},
         {"1 player: NVX_REPLAY is \"sometimes\"; use once, strict or repeat"},
         false},
        {"no variable", NotSet, "", "", {"2", "A"}, {"1 player: NVX_RECORDING is not set"}, true},
        {"missing file",
         Absent,
         "",
         "",
         {"2", "A"},
         {"1 player: cannot read recording.txt: No such file or directory"},
         false},
        {"fifo",
         Fifo,
         "",
         "",
         {"2", "A"},
         {"1 player: cannot read recording.txt: a FIFO, not a regular file"},
         false},
        {"device",
         Device,
         "",
         "",
         {"2", "A"},
         {"1 player: cannot read /dev/zero: a character device, not a regular file"},
         false},
        {"directory", Directory, "", "", {"2", "A"}, {"1 player: cannot read .: "}, true},
        {"larger than 1 GiB",
         Oversized,
         "",
         "",
         {"2", "A"},
         {"1 player: cannot read recording.txt: it has 1073741825 bytes, more than the 1024 MiB "
          "a recording may have"},
         false},
        {"last record cut short",
         Written,
         Header + "\n2 \"A\" 0 \"12.50\"\n2 \"A\" 0 \"12.5",
         "",
         {"2", "A", "2", "A"},
         {"0 12.50", "1 player: no recorded reply for code 2 A: its 1 recorded replies were used"},
         false,
         "player: recording.txt:3: the last record was cut short (the reply has no closing "
         "quote); replaying the 1 whole records before it"},
        {"last record cut short, strict",
         Written,
         Header + "\n2 \"A\" 0 \"12.50\"\n2 \"A\" 0",
         "strict",
         {"2", "A", "2", "A"},
         {"0 12.50",
          "1 player: no recorded reply for code 2 A: all 1 recorded calls were replayed"},
         false,
         "player: recording.txt:3: the last record was cut short (expected one space after the "
         "result); replaying the 1 whole records before it"},
        {"only record cut short",
         Written,
         Header + "\n1 \"A+",
         "",
         {"1", "A+"},
         {"1 player: no recorded reply for code 1 A+"},
         false,
         "player: recording.txt:2: the last record was cut short (the input has no closing "
         "quote); replaying the 0 whole records before it"},
        {"saved by an editor",
         Written,
         "\xEF\xBB\xBF" + Header + "\r\n2 \"A\" 0 \"12.50\"\r\n2 \"B\" 1 \"unknown symbol\"",
         "",
         {"2", "B", "2", "A"},
         {"1 unknown symbol", "0 12.50"},
         false},
        {"random bytes",
         Written,
         randomBytes,
         "",
         {"2", "A"},
         {"1 player: recording.txt:1: "},
         true},
        {"overlong line",
         Written,
         Header + "\n" + std::string(1000000, 'x') + "\n",
         "",
         {"2", "A"},
         {"1 player: recording.txt:2: expected the request code, a whole number"},
         false},
        {"overlong replies",
         Written,
         Header + "\n2 \"A\" 0 \"" + std::string(1000, '7') + "\"\n1 \"A+\" 3 \"" +
             std::string(1000, '8') + "\"\n",
         "",
         {"2", "A", "1", "A+"},
         {"0 " + std::string(254, '7'), "3 " + std::string(255, '8')},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup == Fifo && platform.name == "wine") continue;  // Windows has no FIFOs
        fs::path directory = Beside(ProbeProgram(), Player(), c.name);
        std::vector<std::string> env;
        const fs::path file = directory / "recording.txt";
        // The setups not named here create no recording.txt; they differ only in what
        // NVX_RECORDING is set to below.
        switch (c.setup) {
            case Written:
                WriteFile(file, c.file);
                break;
            case Fifo:
                ASSERT_EQ(std::system(("mkfifo " + ShellQuoted(file.string())).c_str()), 0);
                break;
            case Oversized:
                WriteFile(file, Header + "\n");
                // Grows the file with zero bytes to one byte over the limit. The valid header
                // stays in front, so the refusal has to come from the size and not from the first
                // line.
                fs::resize_file(file, RecordingSizeLimit + 1);
                break;
            default:
                break;
        }
        if (c.setup == Directory) {
            env.push_back("NVX_RECORDING=.");
        } else if (c.setup == Device) {
            // A device that never reaches an end of file, so a player that simply read until the
            // end would not return.
            env.push_back("NVX_RECORDING=/dev/zero");
        } else if (c.setup != NotSet) {
            // Absent also comes here: the variable names a file that was not created.
            env.push_back("NVX_RECORDING=recording.txt");
        }
        if (!c.mode.empty()) env.push_back("NVX_REPLAY=" + c.mode);
        // A player that waits on a FIFO is ended, with status 124.
        Outcome probed =
            RunIn(directory, ProbeProgram(), env, c.calls, "timeout 300 " + platform.launcher);
        EXPECT_EQ(probed.status, 0) << Joined(probed.out);
        ASSERT_EQ(probed.out.size(), c.lines.size()) << Joined(probed.out);
        std::string firstFailure;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            if (c.prefix) {
                // rfind with position 0 can match only at the start, which makes this a prefix
                // test.
                EXPECT_EQ(probed.out[i].rfind(c.lines[i], 0), 0u) << probed.out[i];
            } else {
                EXPECT_EQ(probed.out[i], c.lines[i]);
            }
            // Remembers the first refusal by the player itself, without the leading "1 ". A
            // replayed "1 unknown symbol" does not count, as it is a recorded answer and must not
            // be reported on standard error.
            if (firstFailure.empty() && probed.out[i].rfind("1 player: ", 0) == 0)
                firstFailure = probed.out[i].substr(2);
        }
        // The first failure, and only that, also goes to standard error.
        EXPECT_EQ(Joined(probed.err), (c.notice.empty() ? "" : c.notice + "\n") +
                                          (firstFailure.empty() ? "" : firstFailure + "\n"));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return RunProgramTests(argc, argv);
}
