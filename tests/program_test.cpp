// The whole program, run as a user runs it (see harness.h).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const char* const Banner = "Hello World!";
// The order matters: a quote line's symbol is found from its position, and RequestText lists the
// same five in the same order.
const char* const Symbols[] = {"IBM", "CSCO", "INTC", "BRCM", "BORL"};
// A plus follows each symbol, the last one too, and the logged refresh input must match this byte
// for byte.
const char* const RequestText = "IBM+CSCO+INTC+BRCM+BORL+";

// The recording provider answers call number n of a field query with
// "<n>.25". A pass makes five field queries and one refresh, and pass 0
// starts with the automatic refresh.
int CallNumber(int pass, int symbol)
{
    // Call 1 is the automatic refresh, so the first query is call 2. Pass 2, symbol 1 gives 2 * 6
    // + 1 + 2 = 15. A symbol of 5 gives the refresh that ends the pass: 7 for pass 0 and 61 for
    // pass 9, the last call of the run.
    return pass * 6 + symbol + 2;
}

TEST(Program, PrintsTheBannerAndTenPassesOfQuotesAndMakesTheDocumentedCalls)
{
    fs::path directory = Install(RecordingProvider());
    // The log's name is relative and it is read back from the install directory, so the program
    // has to run there.
    Outcome run = RunInstalled(directory, {"NVX_TEST_LOG=calls.log"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Joined(run.err), "");

    std::vector<std::string> lines{Banner};
    // A logged call is its code, a tab and its input. A field query adds another tab and what the
    // reply buffer held on entry.
    std::vector<std::string> calls{std::string("1\t") + RequestText};
    // Empty at first, because the first query must find no earlier reply in the buffer, not even
    // the automatic refresh's.
    std::string previousReply;
    for (int pass = 0; pass < 10; ++pass) {
        for (int symbol = 0; symbol < 5; ++symbol) {
            // The provider's 2.25 is printed with six decimals as 2.250000, hence the four zeros
            // added for the output line.
            std::string reply = std::to_string(CallNumber(pass, symbol)) + ".25";
            lines.push_back(std::string(Symbols[symbol]) + " = " + reply + "0000");
            // The field-query buffer is one shared buffer: on entry it still
            // holds the previous field reply, never a refresh reply.
            calls.push_back(std::string("2\t") + Symbols[symbol] + "\t" + previousReply);
            previousReply = reply;
        }
        // Each pass ends with a refresh, the last one too. It leaves previousReply alone, so the
        // next pass's first query still expects BORL's reply.
        calls.push_back(std::string("1\t") + RequestText);
    }
    EXPECT_EQ(Joined(run.out), Joined(lines));
    EXPECT_EQ(Joined(ReadLines(directory / "calls.log")), Joined(calls));
}

TEST(Program, PrintsTheBannerBeforeAnyProviderCallAndQueriesOnlyAfterARefresh)
{
    // The echo puts the provider's calls into the same output as the program's lines, so one
    // comparison fixes the order of both.
    Outcome run = RunInstalled(Install(RecordingProvider()), {"NVX_TEST_ECHO=1"});
    EXPECT_EQ(run.status, 0);

    std::vector<std::string> expected{Banner, "[call 1: code 1]"};
    for (int pass = 0; pass < 10; ++pass) {
        for (int symbol = 0; symbol < 5; ++symbol) {
            int call = CallNumber(pass, symbol);
            expected.push_back("[call " + std::to_string(call) + ": code 2]");
            expected.push_back(std::string(Symbols[symbol]) + " = " + std::to_string(call) +
                               ".250000");
        }
        // Symbol 5 is one past the last symbol and so names the refresh after the five queries.
        expected.push_back("[call " + std::to_string(CallNumber(pass, 5)) + ": code 1]");
    }
    EXPECT_EQ(Joined(run.out), Joined(expected));
}

TEST(Program, PrintsEachReplyAsItsLeadingNumber)
{
    // The number is read from the front: leading blanks are skipped, an exponent counts and the
    // text after it is ignored, so " 7e2 dollars" gives 700. A reply with no number at its front
    // prints as zero.
    static const struct {
        const char* reply;
        const char* printed;
    } cases[] = {
        {"12.5", "12.500000"},
        {"unknown symbol", "0.000000"},
        {" 7e2 dollars", "700.000000"},
        {"-0.125", "-0.125000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The non-zero result shows that the reply is printed whatever the call returns.
        Outcome run = RunInstalled(Install(RecordingProvider()),
                                   {std::string("NVX_TEST_REPLY=") + c.reply, "NVX_TEST_RESULT=1"});
        EXPECT_EQ(run.status, 0);
        // The banner and ten passes of five quotes. This must hold before the lines are indexed,
        // so it is an assertion that ends the test.
        ASSERT_EQ(run.out.size(), 51u);
        EXPECT_EQ(run.out[0], Banner);
        for (std::size_t line = 1; line < run.out.size(); ++line)
            EXPECT_EQ(run.out[line], std::string(Symbols[(line - 1) % 5]) + " = " + c.printed);
    }
}

TEST(Program, RunsToTheEndAgainstHostileProviders)
{
    // Each row asks the provider for something awkward, and the program must still print all its
    // lines, exit with 0 and write nothing to stderr.
    static const struct {
        const char* name;
        std::vector<std::string> env;
        const char* printed;  // null: the recording provider's "<call>.25"
    } cases[] = {
        {"longest replies, non-zero results",
         {"NVX_TEST_LONGEST=1", "NVX_TEST_RESULT=1", "NVX_TEST_REPLY=1.5"},
         "1.500000"},
        {"replies that are never numbers",
         {"NVX_TEST_REPLY=n/a", "NVX_TEST_RESULT=-1"},
         "0.000000"},
        {"a different non-zero result each call", {"NVX_TEST_RESULT=counting"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name goes into the install, to keep the runs apart.
        Outcome run = RunInstalled(Install(RecordingProvider(), c.name), c.env);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Joined(run.err), "");
        ASSERT_EQ(run.out.size(), 51u);
        EXPECT_EQ(run.out[0], Banner);
        for (int line = 1; line < 51; ++line) {
            int pass = (line - 1) / 5, symbol = (line - 1) % 5;
            std::string value =
                c.printed ? c.printed : std::to_string(CallNumber(pass, symbol)) + ".250000";
            EXPECT_EQ(run.out[line], std::string(Symbols[symbol]) + " = " + value);
        }
    }
}

TEST(Program, RunsRepeatablyAgainstTheReferenceProvider)
{
    // Two separate installs, so that equal output cannot come from files one run left for the
    // other.
    Outcome first = RunInstalled(Install(ReferenceProvider(), "first"));
    Outcome second = RunInstalled(Install(ReferenceProvider(), "second"));
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(Joined(first.err), "");
    ASSERT_EQ(first.out.size(), 51u);
    EXPECT_EQ(first.out[0], Banner);
    for (std::size_t line = 1; line < first.out.size(); ++line) {
        // A whole part without a leading zero, two free decimals and then four zeros: the
        // provider's quotes must be positive and have at most two decimals.
        std::regex quote(std::string(Symbols[(line - 1) % 5]) + " = [1-9][0-9]*\\.[0-9][0-9]0000");
        EXPECT_TRUE(std::regex_match(first.out[line], quote)) << first.out[line];
    }
    EXPECT_EQ(Joined(second.out), Joined(first.out));

    // Runs only when a native build was given; its output must equal the first run's byte for
    // byte.
    if (!nativeBuild.empty()) {
        fs::path native = FreshDirectory("native");
        fs::copy_file(nativeBuild / "NVXMain", native / "NVXMain");
        fs::copy_file(nativeBuild / "Nalvex2.dll", native / "Nalvex2.dll");
        // The empty last argument means that no launcher is put before the native program.
        Outcome nativeRun = RunProgram(native / "NVXMain", native, {}, {}, "");
        EXPECT_EQ(Joined(first.out), Joined(nativeRun.out)) << "the native build prints otherwise";
    }
}

TEST(Program, ReportsAProviderThatCannotBeBoundAndPrintsNoQuotes)
{
    // The first two faults and the last stop at loading the library; NoEntry loads it and fails at
    // finding the entry.
    enum Fault { Missing, NotALibrary, NoEntry, OnlyInWorkingDirectory };
    static const struct {
        const char* name;
        Fault fault;
    } cases[] = {
        {"library missing", Missing},
        {"file is not a library", NotALibrary},
        {"library without the entry", NoEntry},
        {"library only in the working directory", OnlyInWorkingDirectory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty path installs the program with no provider beside it; the lines below then
        // plant what the case needs.
        fs::path directory = Install({}, c.name);
        fs::path cwd = directory;
        if (c.fault == NotALibrary) std::ofstream(directory / "Nalvex2.dll") << "not a library\n";
        if (c.fault == NoEntry) fs::copy_file(NoEntryProvider(), directory / "Nalvex2.dll");
        // The working directory gets a provider that would work, so a program that looked there
        // would print quotes and leave a log.
        if (c.fault == OnlyInWorkingDirectory) {
            cwd = FreshDirectory(std::string(c.name) + " (working directory)");
            fs::copy_file(RecordingProvider(), cwd / "Nalvex2.dll");
        }

        Outcome run = RunProgram(directory / ProgramIn(platform.build).filename(), cwd,
                                 {"NVX_TEST_LOG=calls.log"});
        // Binding fails before the banner, so stdout stays empty and the one line on stderr is all
        // the user sees.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(Joined(run.out), "");
        ASSERT_EQ(run.err.size(), 1u) << Joined(run.err);
        const std::string prefix = "NVXMain: provider unavailable: Nalvex2.dll: ";
        EXPECT_EQ(run.err[0].compare(0, prefix.size(), prefix), 0) << run.err[0];
        // The message names the stage that failed: "load: " when the library could not be opened,
        // "entry: " when it opened without the function.
        const std::string stage = c.fault == NoEntry ? "entry: " : "load: ";
        EXPECT_EQ(run.err[0].compare(prefix.size(), stage.size(), stage), 0) << run.err[0];
        // Strictly longer than prefix and stage together, so some reason must follow them; its
        // wording depends on the platform's loader and is not checked.
        EXPECT_GT(run.err[0].size(), prefix.size() + stage.size()) << "no loader reason";
        EXPECT_FALSE(fs::exists(cwd / "calls.log")) << "the planted provider was called";
    }
}

// Asks about the programs under test, not the machine the tests run on: Windows programs may run
// here through a launcher.
bool Windows()
{
    return platform.exeSuffix == ".exe";
}

// Every quote line of a run, checked against `value`.
void ExpectEveryQuoteIs(const Outcome& run, const std::string& value)
{
    // A failed assertion returns from this helper only, and the calling test goes on after it.
    ASSERT_EQ(run.out.size(), 51u) << Joined(run.out) << Joined(run.err);
    EXPECT_EQ(run.out[0], Banner);
    for (std::size_t line = 1; line < run.out.size(); ++line)
        EXPECT_EQ(run.out[line], std::string(Symbols[(line - 1) % 5]) + " = " + value);
}

TEST(Program, PrintsADecimalPointWhicheverLocaleTheProviderSwitchesTo)
{
    const char* locale = Windows() ? "German_Germany.1252" : "de_DE.UTF-8";
    // Tries the locale in the test's own process, then goes back to "C" so that later tests do not
    // run in it. A missing locale skips the test, unless NVX_REQUIRE_LOCALE is set and not empty,
    // when it fails.
    if (!Windows()) {
        bool installed = std::setlocale(LC_ALL, locale) != nullptr;
        std::setlocale(LC_ALL, "C");
        if (!installed) {
            if (std::getenv("NVX_REQUIRE_LOCALE") && *std::getenv("NVX_REQUIRE_LOCALE"))
                FAIL() << "no " << locale << " locale installed";
            GTEST_SKIP() << "no " << locale << " locale installed";
        }
    }
    // German uses a decimal comma. A program that followed the provider's locale would stop
    // reading 12.5 at the point, or print a comma.
    Outcome run = RunInstalled(Install(RecordingProvider()),
                               {"NVX_TEST_REPLY=12.5", std::string("NVX_TEST_LOCALE=") + locale});
    EXPECT_EQ(run.status, 0);
    ExpectEveryQuoteIs(run, "12.500000");
}

// The installed layout: bin/NVXMain and lib/nvx/Nalvex2.dll, found from
// the executable's real path, whatever the working directory.
TEST(Program, FindsTheProviderInTheInstalledLayout)
{
    fs::path prefix = FreshDirectory("prefix");
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib" / "nvx");
    fs::path program = prefix / "bin" / ProgramIn(platform.build).filename();
    fs::copy_file(ProgramIn(platform.build), program);
    fs::copy_file(ReferenceProvider(), prefix / "lib" / "nvx" / "Nalvex2.dll");
    // Holds no provider, so a run started here can find one only through the program's own
    // location.
    fs::path elsewhere = FreshDirectory("elsewhere");
    // The same provider installed beside the program gives the output the installed layout must
    // match.
    std::vector<std::string> reference = RunInstalled(Install(ReferenceProvider(), "direct")).out;

    Outcome installed = RunProgram(program, elsewhere);
    EXPECT_EQ(installed.status, 0) << Joined(installed.err);
    EXPECT_EQ(Joined(installed.out), Joined(reference));

    if (!Windows()) {
        // The link's directory has no lib/nvx next to it, so a search that started from the link's
        // path instead of its target would fail.
        fs::create_symlink(program, elsewhere / "NVXMain");
        Outcome linked = RunProgram(elsewhere / "NVXMain", elsewhere);
        EXPECT_EQ(linked.status, 0) << Joined(linked.err);
        EXPECT_EQ(Joined(linked.out), Joined(reference)) << "through a symbolic link";
    }

    // A provider beside the program comes first.
    fs::copy_file(RecordingProvider(), prefix / "bin" / "Nalvex2.dll");
    Outcome beside = RunProgram(program, elsewhere, {"NVX_TEST_REPLY=2.5"});
    EXPECT_EQ(beside.status, 0);
    ExpectEveryQuoteIs(beside, "2.500000");
}

// glibc reads an empty element of LD_LIBRARY_PATH, as "." and any relative
// directory, from the working directory; the client's search leaves them
// out.
TEST(Program, NeverLoadsAProviderFromTheWorkingDirectoryWhateverTheLibraryPath)
{
    if (Windows()) GTEST_SKIP() << "LD_LIBRARY_PATH is the Linux loader's";
    fs::path directory = Install({}, "program");
    fs::path cwd = FreshDirectory("working directory");
    // Working providers are planted both in the working directory and below it, so a wrong search
    // would succeed and be noticed.
    fs::copy_file(RecordingProvider(), cwd / "Nalvex2.dll");
    fs::create_directories(cwd / "relative");
    fs::copy_file(RecordingProvider(), cwd / "relative" / "Nalvex2.dll");
    const fs::path program = directory / ProgramIn(platform.build).filename();

    // The empty element stands last, alone, in the middle and first; the other four are relative
    // paths with and without a leading dot.
    for (const char* path : {"/opt/quotes/lib:", ":", "/opt/quotes/lib::/opt/feed/lib",
                             ":/opt/quotes/lib", ".", "./", "relative", "./relative"}) {
        SCOPED_TRACE(std::string("LD_LIBRARY_PATH=") + path);
        Outcome run = RunProgram(
            program, cwd, {std::string("LD_LIBRARY_PATH=") + path, "NVX_TEST_LOG=calls.log"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(Joined(run.out), "");
        ASSERT_EQ(run.err.size(), 1u) << Joined(run.err);
        // A search from position 0 that returns 0 means that the line starts with this text.
        EXPECT_EQ(run.err[0].rfind("NVXMain: provider unavailable: Nalvex2.dll: load: ", 0), 0u)
            << run.err[0];
        EXPECT_FALSE(fs::exists(cwd / "calls.log")) << "the planted provider was called";
    }

    // An absolute directory on the path is searched.
    Outcome found = RunProgram(
        program, cwd,
        {"LD_LIBRARY_PATH=/opt/quotes/lib:" + (cwd / "relative").string(), "NVX_TEST_REPLY=4.5"});
    EXPECT_EQ(found.status, 0) << Joined(found.err);
    ExpectEveryQuoteIs(found, "4.500000");
}

TEST(Program, NamesTheDependencyThatKeepsTheProviderFromLoading)
{
    if (Windows()) GTEST_SKIP() << "the dependency is a Linux shared object";
    // This provider is present but needs a library that is not. The message must name that
    // library, since naming only the provider would point the user at a file that exists.
    Outcome run = RunInstalled(Install(TestProvider("needs_feed")));
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.err.size(), 1u) << Joined(run.err);
    EXPECT_EQ(run.err[0],
              "NVXMain: provider unavailable: Nalvex2.dll: load: libquotefeed.so: cannot open "
              "shared object file: No such file or directory");
}

// Every program that opens a provider or a recording refuses a file that is
// no regular file at once, naming it and what it is: a FIFO would hang the
// open, a device would be read. The deadline only keeps a hung program
// from hanging the suite; a refusal takes a moment.
TEST(Program, RefusesAProviderOrARecordingThatIsNoRegularFile)
{
    enum Opener { Client, Host, Quotes, RecorderProvider, RecorderRecording };
    // In the recorder's rows the client itself binds, because the recorder is its provider; the
    // complaint goes to stderr and the program still exits with 0.
    const struct {
        const char* name;
        Opener opener;
        const char* file;  // the name the program is given
        int status;
        const char* said;  // what it says before the kind, on stderr (stdout for the host)
    } openers[] = {
        {"NVXMain", Client, "Nalvex2.dll", 1, "NVXMain: provider unavailable: Nalvex2.dll: load: "},
        {"nvx-provider-host", Host, "provider.dll", 1,
         "NVX provider 2 error \"nvx-provider-host: cannot use provider.dll: load: "},
        {"nvx-quotes --provider", Quotes, "provider.dll", 2,
         "nvx-quotes: provider unavailable: provider.dll: load: "},
        {"the recorder's provider", RecorderProvider, "provider.dll", 0,
         "recorder: cannot use the real provider provider.dll: load: "},
        {"the recorder's recording", RecorderRecording, "recording.txt", 0,
         "recorder: cannot write recording.txt: "},
    };
    const char* const kinds[] = {"a FIFO", "a directory", "a character device", "a socket"};
    for (const auto& opener : openers) {
        for (const char* kind : kinds) {
            // Windows programs see no FIFO, socket or device under Wine.
            if (Windows() && std::string(kind) != "a directory") continue;
            SCOPED_TRACE(std::string(opener.name) + ", " + kind);
            fs::path directory = FreshDirectory();
            fs::path program;
            std::vector<std::string> env, args;
            if (opener.opener == Host) {
                program = HostOf(platform);
                args = {opener.file};
            } else if (opener.opener == Quotes) {
                program = platform.build / ("nvx-quotes" + platform.exeSuffix);
                args = {"--provider", opener.file, "IBM"};
            } else {
                // For the recorder's rows the recorder is installed under the client's provider
                // name, and the variables below tell it which real provider to use and where to
                // write.
                const fs::path provider = opener.opener == Client
                                              ? fs::path()
                                              : platform.build / "recorder" / "Nalvex2.dll";
                directory = Beside(ProgramIn(platform.build), provider, "run");
                program = directory / ProgramIn(platform.build).filename();
                env = {"NVX_RECORD_PROVIDER=provider.dll", "NVX_RECORDING=recording.txt"};
                // The recording's row needs a real provider that works, so that the recording is
                // the only file to refuse.
                if (opener.opener == RecorderRecording)
                    fs::copy_file(ReferenceProvider(), directory / "provider.dll");
            }
            // A Windows build may come without nvx-quotes, and then there is nothing to run.
            if (Windows() && opener.opener == Quotes && !fs::exists(program)) continue;
            // Made last, under the very name the program is given, when everything else is in
            // place.
            MakeNotRegular(directory / opener.file, kind);
            // The deadline sends a termination signal after 300 seconds and a kill 10 seconds
            // later, for a program that ignores the first.
            Outcome run =
                RunProgram(program, directory, env, args, "timeout -k 10 300 " + platform.launcher);
            EXPECT_EQ(run.status, opener.status) << Joined(run.err);
            std::string said = std::string(opener.said) + kind + ", not a regular file";
            // The host's refusal is a greeting line of its protocol, so it goes to stdout; the
            // others complain on stderr.
            const std::vector<std::string>& lines = opener.opener == Host ? run.out : run.err;
            ASSERT_FALSE(lines.empty());
            // Compares only the start of the first line, as a closing quote or further lines may
            // follow.
            EXPECT_EQ(lines[0].substr(0, said.size()), said) << Joined(lines);
        }
    }
}

// Every program's answer, its help, version and list too, fails the program
// when it cannot reach standard output: a full disk, or no descriptor.
TEST(Program, FailsWhenItsOutputCannotBeWritten)
{
    fs::path directory = Install(ReferenceProvider());
    for (const char* tool : {"nvx-provider-check", "nvx-provider-host"})
        fs::copy_file(platform.build / (tool + platform.exeSuffix),
                      directory / (tool + platform.exeSuffix));
    // Kept outside the install directory, and overwritten by each run.
    fs::path errFile = directory.parent_path() / "stderr.txt";
    // The failing status differs by program: the checker uses 2, the client and the host 1.
    const struct {
        const char* program;
        const char* arguments;
        int status;
    } cases[] = {
        {"NVXMain", "", 1},
        {"nvx-provider-check", "--help", 2},
        {"nvx-provider-check", "--version", 2},
        {"nvx-provider-check", "--list", 2},
        {"nvx-provider-check", "--case entry Nalvex2.dll", 2},
        {"nvx-provider-host", "--help", 1},
        {"nvx-provider-host", "--version", 1},
    };
    for (const auto& c : cases) {
        // Writing to /dev/full fails as on a full disk, while >&- starts the program with its
        // stdout closed.
        for (const char* output : {">/dev/full", ">&-"}) {
            std::string run = std::string(c.program) + " " + c.arguments + " " + output;
            SCOPED_TRACE(run);
            // Built by hand because the redirection of stdout is itself what is tested. The paths
            // are quoted for the shell, and the program's status becomes the whole command's.
            std::string command = "cd " + nvx::ShellQuoted(directory.string()) + " && " +
                                  platform.launcher + " ./" + c.program + platform.exeSuffix +
                                  " " + c.arguments + " " + output + " 2>" +
                                  nvx::ShellQuoted(errFile.string());
            // The value is a wait status, not an exit code, so it has to be taken apart; a shell
            // killed by a signal has no exit code to compare.
            int raw = std::system(command.c_str());
            ASSERT_TRUE(WIFEXITED(raw));
            EXPECT_EQ(WEXITSTATUS(raw), c.status);
            std::vector<std::string> err = ReadLines(errFile);
            // One line only: the failure is reported once, under the program's own name.
            ASSERT_EQ(err.size(), 1u) << Joined(err);
            EXPECT_EQ(err[0].rfind(std::string(c.program) + ": cannot write the output: ", 0), 0u)
                << err[0];
        }
    }
}

// Many thousands of calls through the client's entry pointer: a calling
// convention that differs from the provider's shifts the stack pointer on
// every call, which corrupts the caller long before the loop ends.
TEST(Program, KeepsTheCallersStackIntactOverManyProviderCalls)
{
    fs::path directory = FreshDirectory();
    fs::path checker =
        platform.build / "tests" / "providers" / ("stack_check" + platform.exeSuffix);
    // The checker is a separate program that takes the client's place beside Nalvex2.dll. It does
    // the counting itself and reports through its status and its one line.
    fs::copy_file(checker, directory / checker.filename());
    fs::copy_file(RecordingProvider(), directory / "Nalvex2.dll");
    Outcome run = RunProgram(directory / checker.filename(), directory, {"NVX_TEST_REPLY=1.5"});
    EXPECT_EQ(run.status, 0) << Joined(run.err);
    // Joined ends each line with a newline, so the expected text has one as well.
    EXPECT_EQ(Joined(run.out), "stack intact after 100000 queries\n");
}

}  // namespace

// The arguments go to the harness first, and its result becomes the exit status.
int main(int argc, char** argv)
{
    return RunProgramTests(argc, argv);
}
