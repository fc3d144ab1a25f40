// The bridge and the host, put beside NVXMain as a user puts them (see
// harness.h): natively, under Wine (32-bit and 64-bit), and across the two.
// A provider process's command names files in the test's own directory, so
// that any process it leaves behind is found by that directory's name.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProviderContract.h"
#include "ProviderProcess.h"
#include "harness.h"

namespace {

const char* const Banner = "Hello World!";
const char* const Symbols[] = {"IBM", "CSCO", "INTC", "BRCM", "BORL"};
constexpr int DriverCalls = 61;

// `side`'s NVXMain beside its bridge, in a fresh directory.
fs::path BesideBridge(const Platform& side, const std::string& leaf = "run")
{
    return Beside(side.build / ("NVXMain" + side.exeSuffix), side.build / "bridge" / "Nalvex2.dll",
                  leaf);
}

// `file` copied into <directory>/real/ as `name` (its own name when empty).
fs::path CopyReal(const fs::path& directory, const fs::path& file, const std::string& name = "")
{
    fs::create_directories(directory / "real");
    fs::path copy = directory / "real" / (name.empty() ? file.filename().string() : name);
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    return copy;
}

// The command by which `program`'s bridge starts `host`'s host on
// `provider`, with `options` first: through wine when only the host is for
// Windows.
std::string HostCommand(const Platform& program, const Platform& host, const fs::path& provider,
                        const std::string& options = "")
{
    std::string launcher = OnWindows(host) && !OnWindows(program) ? "wine " : "";
    return launcher + CommandWord(program, HostOf(host)) + options + " " +
           CommandWord(program, provider);
}

Outcome RunBridged(const Platform& side, const fs::path& directory, const std::string& command,
                   std::vector<std::string> env = {})
{
    if (!command.empty()) env.push_back("NVX_PROVIDER_COMMAND=" + command);
    return RunProgram(directory / ("NVXMain" + side.exeSuffix), directory, env, {}, side.launcher);
}

Outcome RunDirectly(const Platform& side, const std::string& leaf)
{
    fs::path directory =
        Beside(side.build / ("NVXMain" + side.exeSuffix), side.build / "Nalvex2.dll", leaf);
    return RunProgram(directory / ("NVXMain" + side.exeSuffix), directory, {}, {}, side.launcher);
}

// Call n of the driver's 61 (from 1) is a refresh when n is 1, 7, 13, ...;
// the others are the quotes of pass (n - 2) / 6.
bool IsRefresh(int call)
{
    return call % 6 == 1;
}

// NVXMain's 51 lines when every quote prints its symbol's `valueOf`, except
// those of the calls in `failing`, which print 0.
std::vector<std::string> DriverLines(const std::function<std::string(const char*)>& valueOf,
                                     const std::set<int>& failing)
{
    std::vector<std::string> lines{Banner};
    for (int pass = 0; pass < 10; ++pass)
        for (int symbol = 0; symbol < 5; ++symbol) {
            int call = 6 * pass + symbol + 2;
            lines.push_back(std::string(Symbols[symbol]) + " = " +
                            (failing.count(call) ? "0.000000" : valueOf(Symbols[symbol])));
        }
    return lines;
}

// The same when every quote prints `value`.
std::vector<std::string> DriverLines(const std::string& value, const std::set<int>& failing)
{
    return DriverLines([&](const char*) { return value; }, failing);
}

// The driver's calls that fail when every provider process fails its
// `nth` call: a new process is sent the last list first, unless the call
// is a refresh itself.
std::set<int> EveryProcessFailsItsCall(int nth)
{
    std::set<int> failing;
    bool running = false;
    int calls = 0;
    for (int call = 1; call <= DriverCalls; ++call) {
        if (!running) calls = call == 1 || IsRefresh(call) ? 0 : 1;
        running = ++calls != nth;
        if (!running) failing.insert(call);
    }
    return failing;
}

std::set<int> AllCalls()
{
    std::set<int> calls;
    for (int call = 1; call <= DriverCalls; ++call) calls.insert(call);
    return calls;
}

// Polls `done` until it holds or `seconds` pass; its last answer.
bool WaitFor(const std::function<bool()>& done, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// What is still running of a run in `directory`, after a moment for
// processes that are being ended (under Wine, by the wineserver). They are
// killed once seen, so that a failure does not outlive the test. The
// whole path, as POSIX and as Windows write it: the same test of another
// build tree, run at the same time, has a directory of the same name.
std::vector<std::string> LeftRunning(const fs::path& directory)
{
    const fs::path run = directory.parent_path();
    const std::vector<std::string> markers{run.string(), WindowsPath(run)};
    WaitFor([&] { return ProcessesMentioning(markers).empty(); }, 30);
    std::vector<std::string> left = ProcessesMentioning(markers);
    for (const std::string& process : left) kill(std::stoi(process), SIGKILL);
    return left;
}

std::vector<std::string> BridgeLines(const std::vector<std::string>& err)
{
    std::vector<std::string> lines;
    for (const std::string& line : err)
        if (line.rfind("bridge: ", 0) == 0) lines.push_back(line);
    return lines;
}

std::vector<std::string> ReferenceLines()
{
    Platform native{"native", platform.name == "native" ? platform.build : nativeBuild, "", ""};
    Outcome direct = RunDirectly(native, "direct-native");
    EXPECT_EQ(direct.status, 0);
    EXPECT_EQ(direct.out.size(), 51u);
    return direct.out;
}

TEST(Bridge, NVXMainPrintsTheSameLinesThroughTheHostAsDirectly)
{
    std::vector<std::string> reference = ReferenceLines();
    Outcome direct = RunDirectly(platform, "direct");
    EXPECT_EQ(direct.status, 0);
    EXPECT_EQ(Joined(direct.out), Joined(reference));

    fs::path directory = BesideBridge(platform);
    fs::path provider = CopyReal(directory, platform.build / "Nalvex2.dll");
    Outcome bridged = RunBridged(platform, directory, HostCommand(platform, platform, provider));
    EXPECT_EQ(bridged.status, 0);
    EXPECT_EQ(Joined(bridged.err), "");
    EXPECT_EQ(Joined(bridged.out), Joined(reference));
    EXPECT_EQ(Joined(LeftRunning(directory)), "");
}

TEST(Bridge, NVXMainPrintsTheSameLinesAcrossBitnessAndPlatform)
{
    if (platform.name == "native") GTEST_SKIP() << "needs the Windows builds: runs under Wine";
    std::vector<std::string> reference = ReferenceLines();
    Platform native{"native", nativeBuild, "", ""};
    Platform win32{"wine", platform.name == "wine64" ? win32Build : platform.build, "wine", ".exe"};
    // Under wine: the Linux program on the 32-bit Windows provider; under
    // wine64: the 64-bit Windows program on it.
    const Platform& program = platform.name == "wine64" ? platform : native;
    fs::path directory = BesideBridge(program);
    fs::path provider = CopyReal(directory, win32.build / "Nalvex2.dll");
    Outcome bridged = RunBridged(program, directory, HostCommand(program, win32, provider));
    EXPECT_EQ(bridged.status, 0);
    EXPECT_EQ(Joined(bridged.err), "");
    EXPECT_EQ(Joined(bridged.out), Joined(reference));
    EXPECT_EQ(Joined(LeftRunning(directory)), "");
}

TEST(Bridge, TheExamplePythonProviderGetsTheDriversCallsInOrder)
{
    if (platform.name != "native") GTEST_SKIP() << "python3 runs beside the Linux program";
    std::string source = ExamplePythonProvider();
    ASSERT_NE(source, "") << "no examples/provider_python/my_provider.py";
    fs::path directory = BesideBridge(platform);
    std::ofstream(directory / "my_provider.py") << source;

    // The requests pass through tee on their way, into requests.txt.
    Outcome run = RunBridged(platform, directory, "tee requests.txt | python3 my_provider.py");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Joined(run.err), "");
    ASSERT_EQ(run.out.size(), 51u);
    EXPECT_EQ(run.out[0], Banner);
    for (std::size_t line = 1; line < run.out.size(); ++line) {
        std::string symbol = Symbols[(line - 1) % 5];
        EXPECT_EQ(run.out[line].rfind(symbol + " = ", 0), 0u) << run.out[line];
        EXPECT_EQ(run.out[line].find(" = 0.000000"), std::string::npos) << run.out[line];
    }

    std::vector<std::string> expected;
    for (int call = 1; call <= DriverCalls; ++call)
        expected.push_back(std::to_string(call) +
                           (IsRefresh(call)
                                ? " 1 \"IBM+CSCO+INTC+BRCM+BORL+\""
                                : " 2 \"" + std::string(Symbols[(call - 2) % 6]) + "\""));
    EXPECT_EQ(Joined(ReadLines(directory / "requests.txt")), Joined(expected));
    EXPECT_EQ(Joined(LeftRunning(directory)), "");
}

// A run that completes whatever the provider process does: each fault
// costs its own call, said once on standard error, and nothing is left
// running.
TEST(Bridge, EachFaultOfTheProviderProcessCostsOnlyItsCall)
{
    const bool windows = OnWindows(platform);
    const std::string twelve = "12.500000";
    // Hosted broken providers fail call 20 of each process; the faulty
    // process faults once, at its greeting or at its second call.
    const struct {
        const char* name;
        const char* hosted;  // broken provider behind the host, or null
        const char* mode;    // faulty_process's mode, or null; neither: no command
        std::vector<std::string> env;
        std::set<int> failing;
        std::string said;  // the start of the bridge's one line on stderr, empty for none
    } cases[] = {
        {"no command",
         nullptr,
         nullptr,
         {},
         AllCalls(),
         "bridge: NVX_PROVIDER_COMMAND is not set; set it to the command that starts the "
         "provider process"},
        // In a sanitizer build the host would report the crash itself and
        // exit with status 1.
        {"crashes",
         "broken_crashes_later",
         nullptr,
         {"NVX_CRASH_AT=20", "ASAN_OPTIONS=handle_segv=0"},
         EveryProcessFailsItsCall(20),
         std::string("bridge: provider process ended (") +
             (windows ? "0xC0000005 (access violation)" : "SIGSEGV") + ") during code 2 IBM"},
        {"hangs",
         "broken_hangs_later",
         nullptr,
         {"NVX_HANG_AT=20", "NVX_PROVIDER_TIMEOUT=2"},
         EveryProcessFailsItsCall(20),
         "bridge: provider process took longer than 2 s on code 2 IBM"},
        {"prints on stdout", "broken_prints_on_stdout", nullptr, {}, {}, ""},
        {"ends at once",
         nullptr,
         "exits",
         {},
         {1},
         "bridge: provider process ended (exit status 3) before its greeting"},
        {"refuses", nullptr, "refuses", {}, {1}, "bridge: the feed is closed"},
        {"refuses with escape sequences",
         nullptr,
         "refuses-with-escapes",
         {},
         {1},
         "bridge: \\x1b]0;owned\\x07\\x1b[2Jgone"},
        // The host refuses a library without the entry: every call fails.
        {"host refuses",
         "no_entry",
         nullptr,
         {},
         AllCalls(),
         "bridge: nvx-provider-host: cannot use "},
        {"greets wrongly",
         nullptr,
         "greets-wrongly",
         {},
         {1},
         "bridge: provider process greeted \"NVX provider 3\", not \"NVX provider 2\""},
        {"answers garbage",
         nullptr,
         "answers-garbage",
         {},
         {2},
         "bridge: provider process answered code 2 IBM with a bad line: expected an id, 1 to 20 "
         "digits"},
        // No shell stands between: the command's own output ends.
        {"closes its output",
         nullptr,
         "closes-output",
         {"NVX_PROVIDER_TIMEOUT=2"},
         {2},
         "bridge: provider process closed its output during code 2 IBM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string leaf = c.name;
        std::replace(leaf.begin(), leaf.end(), ' ', '-');
        fs::path directory = BesideBridge(platform, leaf);
        std::string command;
        if (c.hosted)
            command = HostCommand(platform, platform,
                                  CopyReal(directory, TestProvider(c.hosted), "Nalvex2.dll"));
        if (c.mode)
            command = CommandWord(platform, CopyReal(directory, FaultyProcessOf(platform))) + " " +
                      c.mode;
        Outcome run = RunBridged(platform, directory, command, c.env);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Joined(run.out), Joined(DriverLines(twelve, c.failing)));
        std::vector<std::string> said = BridgeLines(run.err);
        EXPECT_EQ(said.size(), c.said.empty() ? 0u : 1u) << Joined(run.err);
        if (!said.empty()) {
            EXPECT_EQ(said[0].substr(0, c.said.size()), c.said);
        }
        EXPECT_EQ(Joined(LeftRunning(directory)), "");
    }
}

// What stray_process answers a quote of `symbol` with, as NVXMain prints it.
std::string StrayValue(const char* symbol)
{
    int sum = 0;
    for (const char* c = symbol; *c; ++c) sum += static_cast<unsigned char>(*c);
    char value[32];
    std::snprintf(value, sizeof value, "%d.%02d0000", sum / 100, sum % 100);
    return value;
}

// A line that answers no request outstanding is never taken for a reply:
// it costs the call it is found in, said once, and every other call prints
// its own symbol's value. A process that speaks version 1, whose replies
// carry no id, is served with a notice.
TEST(Bridge, ALineThatAnswersNoRequestIsNeverTakenForAReply)
{
    const std::string answered = "bridge: provider process answered code 2 ";
    const std::string noRequest = ": the line answers no request outstanding";
    const struct {
        int version;
        const char* behaviour;  // stray_process's, in its first process only
        std::set<int> failing;
        std::string said;  // all of standard error
    } cases[] = {
        {2, "none", {}, ""},
        {2, "extra-line", {2}, answered + "IBM with more than one line"},
        {2, "late-answer", {3}, answered + "CSCO with id 2, not 3" + noRequest},
        {2,
         "log-line",
         {3},
         answered + "CSCO with a bad line: expected an id, 1 to 20 digits and a space, at the "
                    "start of the line"},
        {2, "wrong-id", {2}, answered + "IBM with id 3, not 2" + noRequest},
        {1, "none", {}, std::string("bridge: ") + nvx::Version1Notice},
    };
    for (const auto& c : cases) {
        std::string name = std::to_string(c.version) + "-" + c.behaviour;
        SCOPED_TRACE(name);
        fs::path directory = BesideBridge(platform, name);
        std::string command = CommandWord(platform, CopyReal(directory, StrayProcessOf(platform))) +
                              " " + std::to_string(c.version) + " " + c.behaviour;
        Outcome run = RunBridged(platform, directory, command);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Joined(run.out), Joined(DriverLines(StrayValue, c.failing)));
        EXPECT_EQ(Joined(run.err), c.said.empty() ? "" : c.said + "\n");
        EXPECT_EQ(Joined(LeftRunning(directory)), "");
    }
}

// A command that serves the bridge itself, at once or one bridge further
// down, would start itself again without end: refused by the first bridge
// that finds itself under its own command, on every call.
TEST(Bridge, RefusesACommandThatStartsTheBridgeAgain)
{
    const struct {
        const char* name;
        bool copy;  // the host serves a copy of the bridge, which starts its own host
    } cases[] = {{"itself", false}, {"a copy", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string leaf = std::string("loops-") + (c.copy ? "copy" : "itself");
        fs::path directory = BesideBridge(platform, leaf);
        fs::path served = directory / "Nalvex2.dll";
        if (c.copy) served = CopyReal(directory, served);
        Outcome run = RunBridged(platform, directory, HostCommand(platform, platform, served));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Joined(run.out), Joined(DriverLines("", AllCalls()))) << Joined(run.out);
        std::vector<std::string> said = BridgeLines(run.err);
        ASSERT_EQ(said.size(), 1u) << Joined(run.err);
        EXPECT_EQ(said[0],
                  "bridge: NVX_PROVIDER_COMMAND starts a provider process that loads this bridge "
                  "again, which would start its command again without end: give it a command "
                  "that starts the real provider");
        EXPECT_EQ(Joined(LeftRunning(directory)), "");
    }
}

// The host speaks version 2, and version 1 when told to, to a caller that
// knows no other: the bridge serves it all the same.
TEST(Bridge, TheHostSpeaksEitherVersion)
{
    fs::path directory = BesideBridge(platform);
    fs::path provider = CopyReal(directory, platform.build / "Nalvex2.dll");
    Outcome bridged =
        RunBridged(platform, directory, HostCommand(platform, platform, provider, " --protocol 1"));
    EXPECT_EQ(bridged.status, 0);
    EXPECT_EQ(Joined(bridged.err), std::string("bridge: ") + nvx::Version1Notice + "\n");
    EXPECT_EQ(Joined(bridged.out), Joined(ReferenceLines()));
    EXPECT_EQ(Joined(LeftRunning(directory)), "");

    // A line it cannot read is answered with what is wrong with it, under
    // its id when that can be read, else under 0, which no caller sends.
    const std::string bad = "1 \"nvx-provider-host: bad request line: ";
    const std::string tooLong =
        "1 \"nvx-provider-host: the request line is longer than 65536 bytes\"";
    const struct {
        int version;
        std::vector<std::string> requests;
        std::vector<std::string> replies;  // after the greeting
    } cases[] = {
        {2,
         {"1 1 \"IBM+\"", "garbage", "7 x", "8 2 \"\xe9\"", std::string(70000, '9'),
          "9 1 \"CSCO+\""},
         {"1 0 \"1 listed\"",
          "0 " + bad + "expected an id, 1 to 20 digits and a space, at the start of the line\"",
          "7 " + bad + "expected a number, a whole number\"",
          "8 " + bad + "byte 0xe9 at column 6 is not ASCII text (inside quotes, write it as " +
              "\\\\xe9)\"",
          "0 " + tooLong, "9 0 \"1 listed\""}},
        {1,
         {"1 \"IBM+\"", "1 1 \"IBM+\"", std::string(70000, '9'), "1 \"CSCO+\""},
         {"0 \"1 listed\"", bad + "expected the text in double quotes", tooLong, "0 \"1 listed\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        fs::path session = FreshDirectory("session-" + std::to_string(c.version));
        {
            std::ofstream requests(session / "requests.txt", std::ios::binary);
            for (const std::string& line : c.requests) requests << line << "\n";
        }
        // Run by this test's shell.
        Platform shell{"native", "", "", ""};
        std::string host =
            HostCommand(shell, platform, provider, c.version == 1 ? " --protocol 1" : "");
        Outcome run = RunProgram("/bin/sh", session, {}, {"-c", host + " < requests.txt"}, "");
        EXPECT_EQ(run.status, 0) << Joined(run.err);
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out[0], "NVX provider " + std::to_string(c.version));
        std::vector<std::string> replies(run.out.begin() + 1, run.out.end());
        ASSERT_EQ(replies.size(), c.replies.size()) << Joined(run.out);
        for (std::size_t i = 0; i < replies.size(); ++i)
            EXPECT_EQ(replies[i].substr(0, c.replies[i].size()), c.replies[i]) << i;
    }
}

TEST(Bridge, TheHostHasHelpAVersionAndAUsageForAWrongCommandLine)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;  // the start of standard output
        const char* err;  // the start of standard error
    } cases[] = {
        {{"--help"}, 0, "usage: nvx-provider-host [--protocol VERSION] PROVIDER_FILE", ""},
        {{"--version"}, 0, "nvx-provider-host 1.", ""},
        {{}, 2, "", "nvx-provider-host: no PROVIDER_FILE given"},
        {{"a.dll", "b.dll"}, 2, "", "nvx-provider-host: unexpected argument 'b.dll'"},
        {{"--verbose"}, 2, "", "nvx-provider-host: unexpected argument '--verbose'"},
        {{"--protocol", "3", "a.dll"},
         2,
         "",
         "nvx-provider-host: --protocol: give 1 or 2, not '3'"},
        {{"--protocol"}, 2, "", "nvx-provider-host: --protocol: give 1 or 2, not ''"},
        {{"--protocol", "1"}, 2, "", "nvx-provider-host: no PROVIDER_FILE given"},
        {{"--protocol", "2", "a.dll", "b.dll"},
         2,
         "",
         "nvx-provider-host: unexpected argument 'b.dll'"},
        // A path from the root is a file under Wine too; with no requests
        // the host greets and ends.
        {{ReferenceProvider().string()}, 0, "NVX provider ", ""},
    };
    fs::path directory = FreshDirectory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
        Outcome run = RunProgram(HostOf(platform), directory, {}, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(Joined(run.out).rfind(c.out, 0), 0u) << Joined(run.out);
        EXPECT_EQ(Joined(run.err).rfind(c.err, 0), 0u) << Joined(run.err);
    }
}

TEST(Bridge, CutsLongRepliesToTheContractsLimits)
{
    fs::path directory = BesideBridge(platform);
    fs::path faulty = CopyReal(directory, FaultyProcessOf(platform));
    Outcome run = RunBridged(platform, directory, CommandWord(platform, faulty) + " long-replies");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Joined(run.err), "");
    // Every 1,000-digit reply reaches the client as its first 254 digits.
    ASSERT_EQ(run.out.size(), 51u);
    for (std::size_t line = 1; line < run.out.size(); ++line) {
        std::string start = std::string(Symbols[(line - 1) % 5]) + " = 7777777777777777";
        EXPECT_EQ(run.out[line].rfind(start, 0), 0u) << run.out[line];
        EXPECT_EQ(run.out[line].size(), start.size() - 16 + 254 + 7) << run.out[line];
    }
    EXPECT_EQ(Joined(LeftRunning(directory)), "");
}

TEST(Bridge, LeavesNoProcessWhenTheProgramIsKilledDuringAHungCall)
{
    fs::path directory = BesideBridge(platform);
    fs::path provider = CopyReal(directory, TestProvider("broken_hangs_later"), "Nalvex2.dll");
    // The program's own process: its command line starts with its path,
    // unlike the shell's that started it. Wine starts a 64-bit program in a
    // process of its own, named by its Windows path.
    fs::path program = directory / ("NVXMain" + platform.exeSuffix);
    auto programProcess = [&] {
        for (std::string name : {program.string(), WindowsPath(program)})
            for (const std::string& process : ProcessesMentioning({name}))
                if (process.compare(process.find(' ') + 1, name.size(), name) == 0)
                    return std::stoi(process);
        return 0;
    };
    fs::path errors = directory.parent_path() / "stderr.txt";
    fs::remove(errors);
    Outcome run;
    std::thread running([&] {
        run = RunBridged(platform, directory, HostCommand(platform, platform, provider),
                         {"NVX_HANG_AT=20", "NVX_PROVIDER_TIMEOUT=60"});
    });
    int pid = 0;
    bool hanging = WaitFor(
        [&] {
            pid = programProcess();
            return pid > 0 && Joined(ReadLines(errors)).find("broken: hanging in call 20") !=
                                  std::string::npos;
        },
        120);
    if (pid > 0) kill(pid, SIGKILL);
    running.join();
    EXPECT_TRUE(hanging) << "the provider never hung: " << Joined(ReadLines(errors));
    EXPECT_LT(run.out.size(), 51u) << "the program was not killed";
    EXPECT_EQ(Joined(LeftRunning(directory)), "");
}

// The bridge in this very process, where what it leaves can be seen.
std::vector<pid_t> Children()
{
    std::vector<pid_t> children;
    DIR* processes = opendir("/proc");
    while (dirent* entry = processes ? readdir(processes) : nullptr) {
        if (std::string(entry->d_name).find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string text = ProcessFile(entry->d_name, "stat");
        std::size_t end = text.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(text.substr(end + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == getpid()) children.push_back(std::atoi(entry->d_name));
    }
    if (processes) closedir(processes);
    return children;
}

char StateOf(pid_t pid)
{
    std::string text = ProcessFile(std::to_string(pid), "stat");
    std::size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

TEST(Bridge, StartsAtTheFirstCallKeepsItsPipesToItselfAndReapsWhatEnded)
{
    if (platform.name != "native") GTEST_SKIP() << "loads the Linux bridge into the test itself";
    fs::path directory = FreshDirectory();
    fs::path faulty = CopyReal(directory, FaultyProcessOf(platform));
    setenv("NVX_PROVIDER_COMMAND", (CommandWord(platform, faulty) + " ends-after-two").c_str(), 1);
    void* library = dlopen((platform.build / "bridge" / "Nalvex2.dll").c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto* entry = reinterpret_cast<TProviderEntry*>(dlsym(library, nvx::ProviderEntryName));
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(Children().empty()) << "a process started while the library loaded";

    char reply[nvx::ListReplyLimit];
    EXPECT_EQ(entry(RequestSymbolList, "IBM+", reply), 0);
    EXPECT_STREQ(reply, "listed");
    // One child keeps the sandbox; the provider runs inside it.
    std::vector<pid_t> children = Children();
    ASSERT_EQ(children.size(), 1u);
    std::vector<std::string> provider = ProcessesMentioning({faulty.string()});
    ASSERT_EQ(provider.size(), 1u) << Joined(provider);
    // The bridge's ends of the process's pipes are closed in any other
    // child the program starts.
    fs::path theirs = "/proc/" + std::to_string(std::stoi(provider[0])) + "/fd";
    std::set<std::string> pipes{fs::read_symlink(theirs / "0"), fs::read_symlink(theirs / "1")};
    int ours = 0;
    for (const auto& descriptor : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (!pipes.count(fs::read_symlink(descriptor.path(), error).string())) continue;
        int number = std::atoi(descriptor.path().filename().c_str());
        EXPECT_TRUE(fcntl(number, F_GETFD) & FD_CLOEXEC) << "descriptor " << number;
        ++ours;
    }
    EXPECT_EQ(ours, 2);

    // Its second reply is its last: it ends, and nobody reads its input.
    EXPECT_EQ(entry(RequestQuoteValue, "IBM", reply), 0);
    EXPECT_STREQ(reply, "12.50");
    ASSERT_TRUE(WaitFor([&] { return StateOf(children[0]) == 'Z'; }, 30));

    // Written to a pipe with no reader: SIGPIPE would end this test here.
    EXPECT_NE(entry(RequestQuoteValue, "CSCO", reply), 0);
    EXPECT_STREQ(reply, "provider process ended (exit status 0) during code 2 CSCO");
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "an ended process was not reaped";
    EXPECT_EQ(errno, ECHILD);

    // The next call starts a new process, which takes the list first.
    EXPECT_EQ(entry(RequestQuoteValue, "INTC", reply), 0);
    EXPECT_STREQ(reply, "12.50");
    unsetenv("NVX_PROVIDER_COMMAND");
}

// Each request's id one more than the last, whatever number of digits it
// has reached: a process that checks them, answering each with its count.
TEST(Bridge, TheProcessLibraryCountsIdsUpAcrossEveryLengthOfDigits)
{
    if (platform.name != "native") GTEST_SKIP() << "runs the process library in the test itself";
    const std::string command =
        "printf 'NVX provider 2\\n'; n=0; while read -r id rest; do n=$((n + 1)); "
        "if [ \"$id\" = $n ]; then printf '%s 0 \"%s\"\\n' $id $n; "
        "else printf '0 1 \"wrong\"\\n'; fi; done";
    nvx::ProviderProcess process;
    nvx::ProcessError error;
    ASSERT_TRUE(process.Start(command, std::chrono::seconds(30), error)) << error.text;
    for (int call = 1; call <= 1001; ++call) {
        std::int32_t result = -1;
        std::string_view reply;
        ASSERT_TRUE(process.Call(2, "IBM", std::chrono::seconds(30), result, reply, error))
            << "call " << call << ": " << error.text;
        ASSERT_EQ(result, 0) << call;
        ASSERT_EQ(reply, std::to_string(call)) << call;
    }
}

// The threads that the process library starts take none of the program's
// signals: a program that waits for them in a thread of its own, or counts
// on one to interrupt a wait, gets them where it expects them.
TEST(Bridge, TheProcessLibrarysThreadsTakeNoSignalOfTheProgram)
{
    if (platform.name != "native") GTEST_SKIP() << "runs the process library in the test itself";
    const std::string command =
        "printf 'NVX provider 2\\n'; while read -r id rest; do printf '%s 0 \"1\"\\n' $id; done";
    nvx::ProviderProcess process;
    nvx::ProcessError error;
    ASSERT_TRUE(process.Start(command, std::chrono::seconds(30), error)) << error.text;
    // Enough calls that the deadline is watched by a thread.
    for (int call = 1; call <= 20; ++call) {
        std::int32_t result = -1;
        std::string_view reply;
        ASSERT_TRUE(process.Call(2, "IBM", std::chrono::seconds(30), result, reply, error))
            << error.text;
    }
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    int others = 0;
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.' || std::atoi(task->d_name) == self) continue;
        std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
        std::string line;
        while (std::getline(status, line) && line.rfind("SigBlk:", 0) != 0) {
        }
        unsigned long long blocked =
            std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGUSR1, SIGCHLD})
            EXPECT_TRUE(blocked & (1ull << (signal - 1)))
                << "thread " << task->d_name << " takes signal " << signal;
        ++others;
    }
    closedir(tasks);
    EXPECT_GE(others, 1) << "no thread to look at: the deadline is not watched";
}

// What a checker needs: each fault of a provider process told apart.
TEST(Bridge, TheProcessLibraryTellsEachFaultApart)
{
    if (platform.name != "native") GTEST_SKIP() << "runs the process library in the test itself";
    using Fault = nvx::ProcessFault;
    const struct {
        const char* mode;
        bool greets;
        Fault fault;
        const char* text;
        int faultAt = 2;  // the request it faults at
    } cases[] = {
        {"exits", false, Fault::Ended,
         "provider process ended (exit status 3) before its greeting"},
        {"refuses", false, Fault::Refused, "the feed is closed"},
        {"greets-wrongly", false, Fault::WrongGreeting,
         "provider process greeted \"NVX provider 3\", not \"NVX provider 2\""},
        {"crashes", true, Fault::Crashed, "provider process ended (SIGSEGV) during code 2 IBM"},
        {"hangs", true, Fault::TimedOut, "provider process took longer than 0.5 s on code 2 IBM"},
        // Past a process's first few reads, a wait is a blocking read that
        // its deadline ends by ending the sandbox, the daemon too: else the
        // wait would never end.
        {"hangs", true, Fault::TimedOut, "provider process took longer than 0.5 s on code 2 IBM",
         20},
        {"hangs-with-a-daemon", true, Fault::TimedOut,
         "provider process took longer than 0.5 s on code 2 IBM", 20},
        {"answers-garbage", true, Fault::Malformed,
         "provider process answered code 2 IBM with a bad line: expected an id, 1 to 20 digits and "
         "a space, at the start of the line"},
        {"endless-line", true, Fault::LineTooLong,
         "provider process wrote a line of over 65536 bytes for code 2 IBM"},
        {"closes-output", true, Fault::Ended,
         "provider process closed its output during code 2 IBM"},
        {"long-replies", true, Fault::None, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " at request " + std::to_string(c.faultAt));
        fs::path directory = FreshDirectory(c.mode + std::to_string(c.faultAt));
        // Run by exec, so that no shell stands between.
        std::string command = "cd " + CommandWord(platform, directory) + " && exec " +
                              CommandWord(platform, FaultyProcessOf(platform)) + " " + c.mode;
        nvx::ProviderProcess process;
        nvx::ProcessError error;
        std::int32_t result = -1;
        std::string reply;
        bool greeted = process.Start(command, std::chrono::seconds(30), error,
                                     {"NVX_FAULT_AT=" + std::to_string(c.faultAt)});
        EXPECT_EQ(greeted, c.greets) << error.text;
        if (greeted) {
            for (int request = 1; request < c.faultAt; ++request)
                EXPECT_TRUE(process.Call(1, "IBM+", std::chrono::seconds(30), result, reply, error))
                    << error.text;
            bool answered =
                process.Call(2, "IBM", std::chrono::milliseconds(500), result, reply, error);
            EXPECT_EQ(answered, c.fault == Fault::None) << error.text;
        }
        EXPECT_EQ(static_cast<int>(error.fault), static_cast<int>(c.fault)) << error.text;
        EXPECT_EQ(error.text, c.text);
        EXPECT_EQ(process.Running(), c.fault == Fault::None);
        // An over-long reply is handed over whole, for the caller to judge.
        if (c.fault == Fault::None) {
            EXPECT_EQ(reply, std::string(1000, '7'));
        }
    }
}

// Each line that answers no request outstanding, told apart from a reply
// in the call it is found in, the process ended with it; in version 1 only
// when it came before the request did.
TEST(Bridge, TheProcessLibraryFindsEveryLineThatAnswersNoRequest)
{
    if (platform.name != "native") GTEST_SKIP() << "runs the process library in the test itself";
    using Fault = nvx::ProcessFault;
    const struct {
        int version;
        const char* behaviour;
        bool checkQuiet;  // CheckQuietBeforeEachRequest
        bool idles;       // a second between the second call and the third
        int failingCall;  // 1 to 3; 0 for none
        Fault fault;
        const char* text;
    } cases[] = {
        {2, "none", false, true, 0, Fault::None, ""},
        {2, "extra-line", false, false, 2, Fault::Stray,
         "provider process answered code 2 IBM with more than one line"},
        {2, "late-answer", false, false, 3, Fault::Stray,
         "provider process answered code 2 CSCO with id 2, not 3: the line answers no request "
         "outstanding"},
        {2, "log-line", false, false, 3, Fault::Malformed,
         "provider process answered code 2 CSCO with a bad line: expected an id, 1 to 20 digits "
         "and a space, at the start of the line"},
        {2, "wrong-id", false, false, 2, Fault::Stray,
         "provider process answered code 2 IBM with id 3, not 2: the line answers no request "
         "outstanding"},
        // Found by its id in the reply's place, or before the request.
        {2, "idle-writer", false, true, 3, Fault::Stray,
         "provider process answered code 2 CSCO with id 0, not 3: the line answers no request "
         "outstanding"},
        {2, "idle-writer", true, true, 3, Fault::Stray,
         "provider process wrote \"0 0 \\\"777\\\"\" while no request was outstanding, before "
         "code 2 CSCO"},
        {1, "none", false, true, 0, Fault::None, ""},
        {1, "idle-writer", false, true, 3, Fault::Stray,
         "provider process wrote \"0 \\\"777\\\"\" while no request was outstanding, before code 2 "
         "CSCO"},
    };
    const struct {
        std::int32_t code;
        const char* input;
        const char* reply;
    } calls[] = {{1, "IBM+CSCO+", "2"}, {2, "IBM", "2.16"}, {2, "CSCO", "2.96"}};
    for (const auto& c : cases) {
        std::string name =
            std::to_string(c.version) + "-" + c.behaviour + (c.checkQuiet ? "-checked" : "");
        SCOPED_TRACE(name);
        fs::path directory = FreshDirectory(name);
        std::string command = "cd " + CommandWord(platform, directory) + " && exec " +
                              CommandWord(platform, StrayProcessOf(platform)) + " " +
                              std::to_string(c.version) + " " + c.behaviour + " every";
        nvx::ProviderProcess process;
        process.CheckQuietBeforeEachRequest(c.checkQuiet);
        nvx::ProcessError error;
        ASSERT_TRUE(process.Start(command, std::chrono::seconds(30), error)) << error.text;
        EXPECT_EQ(process.Version(), c.version);
        int failed = 0;
        for (int call = 1; call <= 3 && failed == 0; ++call) {
            if (call == 3 && c.idles) std::this_thread::sleep_for(std::chrono::seconds(1));
            std::int32_t result = -1;
            std::string reply;
            const auto& made = calls[call - 1];
            if (!process.Call(made.code, made.input, std::chrono::seconds(30), result, reply,
                              error)) {
                failed = call;
                break;
            }
            EXPECT_EQ(result, 0) << call;
            EXPECT_EQ(reply, made.reply) << call;
        }
        EXPECT_EQ(failed, c.failingCall) << error.text;
        EXPECT_EQ(static_cast<int>(error.fault), static_cast<int>(c.fault)) << error.text;
        EXPECT_EQ(error.text, c.text);
        EXPECT_EQ(process.Running(), c.fault == Fault::None);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return RunProgramTests(argc, argv);
}
