// nvx-provider-check run as a provider's author runs it (see harness.h),
// against the reference provider and against providers broken on purpose,
// libraries and provider processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

fs::path Checker()
{
    return platform.build / ("nvx-provider-check" + platform.exeSuffix);
}

// How the checker reaches the provider: a library it loads, or a provider
// process it starts with --command.
enum class Reach { Library, Process };

// A provider process is given no memory, and no calling convention stands
// between it and the checker: the cases about them do not apply.
std::vector<std::string> CaseNames(Reach reach = Reach::Library)
{
    std::vector<std::string> names{"entry",           "empty list",
                                   "symbol list",     "full list",
                                   "quotes",          "quote before any list",
                                   "unlisted symbol", "empty and 10-character symbols",
                                   "other codes"};
    if (reach == Reach::Library) names.push_back("reply kept after return");
    if (reach == Reach::Library && OnWindows(platform)) names.push_back("calling convention");
    if (reach == Reach::Process) names.push_back("idle between calls");
    names.push_back("stress");
    return names;
}

// Runs the checker in a fresh directory holding `provider` as `name`, and
// names the file by its bare name: the one in the working directory.
Outcome Check(const fs::path& provider, const std::vector<std::string>& options = {},
              const std::string& leaf = "run", const std::string& name = "provider.dll",
              const std::vector<std::string>& env = {})
{
    fs::path directory = FreshDirectory(leaf);
    if (!provider.empty()) fs::copy_file(provider, directory / name);
    std::vector<std::string> args = options;
    args.push_back(name);
    return RunProgram(Checker(), directory, env, args);
}

// Runs the checker in `directory` on the provider process that `command`
// starts.
Outcome CheckCommand(const fs::path& directory, const std::string& command,
                     const std::vector<std::string>& options = {},
                     const std::vector<std::string>& env = {})
{
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--command", command});
    return RunProgram(Checker(), directory, env, args);
}

// The command that serves `library`, copied into `directory`, through the
// host: it names the directory, so that what it leaves is found by it.
std::string HostedCommand(const fs::path& directory, const fs::path& library)
{
    fs::path copy = directory / "provider.dll";
    fs::copy_file(library, copy);
    return CommandWord(platform, HostOf(platform)) + " " + CommandWord(platform, copy);
}

// faulty_process, copied into `directory`, with its fault in every process:
// each case starts one of its own.
std::string FaultyCommand(const fs::path& directory, const std::string& mode)
{
    fs::path copy = directory / FaultyProcessOf(platform).filename();
    fs::copy_file(FaultyProcessOf(platform), copy);
    return CommandWord(platform, copy) + " " + mode + " every";
}

// The report line of each case, by name; fails when a case is missing,
// repeated, or out of order.
std::vector<std::string> ReportLines(const Outcome& run)
{
    std::vector<std::string> lines;
    for (const std::string& line : run.out)
        if (line.rfind("PASS ", 0) == 0 || line.rfind("WARN ", 0) == 0 ||
            line.rfind("FAIL ", 0) == 0)
            lines.push_back(line);
    return lines;
}

bool IsCase(const std::string& line, const std::string& name)
{
    std::string rest = line.substr(5);
    return rest.rfind(name, 0) == 0 &&
           (rest.size() == name.size() || rest[name.size()] == ':' || rest[name.size()] == ' ');
}

// The processes whose command line holds `mark`: natively and under Wine
// alike, a process is a Linux process whose command line /proc shows.
std::vector<int> ProcessesMarked(const std::string& mark)
{
    std::vector<int> marked;
    for (const std::string& process : ProcessesMentioning({mark}))
        marked.push_back(std::stoi(process));
    return marked;
}

// What a provider started must be gone once the checker is: each left
// running fails the test, and is ended so that it does not outlive it. A
// process being ended may take a moment to go.
void ExpectNoneLeft(const std::string& mark)
{
    std::vector<int> left = ProcessesMarked(mark);
    for (int wait = 0; wait < 100 && !left.empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = ProcessesMarked(mark);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the provider's left running";
    for (int process : left) kill(process, SIGKILL);
}

// The reference provider as a library and through the host, and the
// example Python provider, pass every case that applies to them.
TEST(Checker, PassesAKeepingProviderInEveryCase)
{
    enum Provider { Reference, HostedReference, Python };
    const struct {
        const char* name;
        Provider provider;
    } cases[] = {
        {"reference library", Reference},
        {"reference through the host", HostedReference},
        {"example Python provider", Python},
    };
    for (const auto& c : cases) {
        // Under Wine the command would be a Windows program's.
        if (c.provider == Python && OnWindows(platform)) continue;
        SCOPED_TRACE(c.name);
        Reach reach = c.provider == Reference ? Reach::Library : Reach::Process;
        Outcome run{};
        if (c.provider == Reference) {
            run = Check(ReferenceProvider(), {}, c.name);
        } else {
            fs::path directory = FreshDirectory(c.name);
            std::string command = "python3 my_provider.py";
            if (c.provider == Python)
                std::ofstream(directory / "my_provider.py") << ExamplePythonProvider();
            else
                command = HostedCommand(directory, ReferenceProvider());
            // A call through Wine's pipes takes a fifth of a millisecond.
            run = CheckCommand(directory, command, {"--timeout", "60"});
        }
        EXPECT_EQ(run.status, 0) << Joined(run.out) << Joined(run.err);
        std::vector<std::string> names = CaseNames(reach);
        std::vector<std::string> lines = ReportLines(run);
        ASSERT_EQ(lines.size(), names.size()) << Joined(run.out);
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(lines[i].substr(0, 5), "PASS ") << lines[i];
            EXPECT_TRUE(IsCase(lines[i], names[i])) << lines[i];
        }
        std::string entry = reach == Reach::Process ? "greeted \"NVX provider 2\""
                            : OnWindows(platform)   ? "found as _NVXMain@12"
                                                    : "found as NVXMain";
        EXPECT_EQ(lines[0], "PASS entry (" + entry + ")");
        EXPECT_NE(lines.back().find("10000 calls; one call: median "), std::string::npos)
            << lines.back();
        std::string summary = std::to_string(names.size()) +
                              " cases: " + std::to_string(names.size()) +
                              " passed, 0 with warnings, 0 failed";
        EXPECT_EQ(run.out.back(), summary);
    }
}

// Each broken provider fails the cases that make the call it breaks, with
// what was seen, every other case still runs and passes, and nothing it
// started is left running: a broken library loaded by the checker, the same
// behind the host, and faulty_process with each of its faults.
TEST(Checker, FailsExactlyTheCasesABrokenProviderBreaks)
{
    enum Where { Everywhere, WindowsOnly, PosixOnly };
    // The cases that quote a listed symbol.
    const std::set<std::string> quoting{"quotes", "reply kept after return", "stress"};
    const std::vector<std::string> generous{"--timeout", "30"};
    struct Broken {
        const char* provider;  // tests/providers/<provider>.dll, or faulty_process's fault
        std::set<std::string> failing;
        const char* seen;
        Where where = Everywhere;
        std::vector<std::string> options{};
        const char* printed = nullptr;        // on standard error
        const char* seenOnWindows = nullptr;  // when it differs
        std::set<std::string> warning{};      // cases that pass with a warning of `seen`
        // Cases that fail of `seen` or pass, as the machine's timing has it:
        // a write late enough may come after the case has ended.
        std::set<std::string> mayFail{};
    };
    // The client reads 12 of "12,500000", loaded or behind the host.
    const Broken decimalComma{"broken_decimal_comma",
                              {},
                              "code 2 \"IBM\": the reply \"12,500000\" has a decimal comma",
                              Everywhere,
                              {},
                              nullptr,
                              nullptr,
                              {"quotes"}};
    const Broken libraries[] = {
        {"broken_overrun", quoting, "wrote past the 255-byte reply limit (byte 255)"},
        {"broken_unterminated", {"full list"}, "no terminator within the 256-byte reply limit"},
        {"broken_writes_input",
         {"empty and 10-character symbols"},
         "code 2 \"\": wrote into its input"},
        {"broken_reads_past_input",
         {"empty and 10-character symbols"},
         "code 2 \"ABCDEFGHIJ\": read past the end of its input"},
        {"broken_crashes_empty_list", {"empty list"}, "code 1 \"\": crashed"},
        // Every other case returns at once: a few calls stress it well
        // within 2 s however loaded the machine.
        {"broken_hangs_unknown_code",
         {"other codes"},
         "code 0: no answer in 2 s",
         Everywhere,
         {"--timeout", "2", "--calls", "200"}},
        {"broken_not_a_number",
         {"quotes"},
         "code 2 \"IBM\": the reply \"n/a\" does not start with a decimal number"},
        {"broken_crashes_unlisted",
         {"quote before any list", "unlisted symbol", "empty and 10-character symbols"},
         "crashed"},
        {"broken_cdecl",
         {"calling convention"},
         "the entry left its 12 bytes of arguments on the stack: it is cdecl",
         WindowsOnly},
        // Its forged report in the case's report channel is no report.
        {"broken_forges_report", quoting, "no terminator within the 255-byte reply limit"},
        // Found by the canary bytes after the reply. Windows reads nothing
        // into a buffer that ends too soon.
        {"broken_reads_too_much",
         quoting,
         "wrote past the 255-byte reply limit (byte 255",
         Everywhere,
         {},
         nullptr,
         "no terminator within the 255-byte reply limit"},
        {"broken_unprotects_overrun", quoting,
         "made the no-access memory after its 255-byte reply accessible"},
        {"broken_writes_before_reply", quoting,
         "wrote before the start of its 255-byte reply (byte -1"},
        {"broken_writes_page_past_reply", quoting,
         "wrote past the 255-byte reply limit (byte 4351)"},
        // Seen whenever the checker reads the reply again: a second look,
        // the next call into the buffer, the end of the case.
        {"broken_rewrites_reply",
         {"reply kept after return"},
         "the reply changed after the call returned",
         Everywhere,
         {},
         nullptr,
         nullptr,
         {},
         {"quotes", "stress"}},
        {"broken_writes_late",
         {"reply kept after return"},
         "the reply changed after the call returned (byte 0): \"12.50\" read \"X2.50\" at the "
         "end of the case",
         Everywhere,
         {},
         nullptr,
         nullptr,
         {},
         {"quotes", "stress"}},
        {"broken_overruns_far", quoting, "wrote past the 255-byte reply limit (byte 41215)"},
        // A call answered out of turn, in the memory the checker reads.
        {"broken_forges_answers",
         {"empty list", "symbol list", "full list", "quotes", "quote before any list",
          "unlisted symbol", "empty and 10-character symbols", "other codes",
          "reply kept after return", "stress"},
         "the case's process answered request 7777 while request",
         PosixOnly},
        // What it wrote as the case's process would have counts for
        // nothing: every call ends the process.
        {"broken_forges_and_exits",
         {"empty list", "symbol list", "full list", "quotes", "quote before any list",
          "unlisted symbol", "empty and 10-character symbols", "other codes",
          "reply kept after return", "calling convention", "stress"},
         "the process exited with status 0 during a call"},
        // The copy that finishes the case is not the process the checker
        // started.
        {"broken_forks_and_exits",
         {"quotes", "quote before any list", "unlisted symbol", "empty and 10-character symbols",
          "reply kept after return", "stress"},
         "the process exited with status 0 during a call",
         PosixOnly},
        {"broken_starts_detached_helper", {}, ""},
        // Its helper holds the report channel open: the case still ends
        // when the case's process does.
        {"broken_helper_keeps_descriptors", {}, ""},
        // Few calls, so that no buffer of its output fills and gets written.
        {"broken_prints_quotes",
         {},
         "",
         Everywhere,
         {"--calls", "20"},
         "broken provider: quoting at 12.50"},
        {"broken_floods_pipes",
         {"other codes"},
         "code 0: wrote more than 1 MiB into the checker's report channel"},
        {"broken_overflows_stack", quoting, "overflowed the stack"},
        {"broken_throws_exception", quoting, "let a C++ exception escape the entry"},
        {"broken_fast_fails", quoting,
         "crashed with 0xC0000409 (stack buffer overrun, a fast fail)", WindowsOnly},
        decimalComma,
        // The client's list text is gone by the next call.
        {"broken_keeps_list_input",
         {"quotes", "unlisted symbol", "empty and 10-character symbols", "reply kept after return",
          "stress"},
         "read the input of an earlier call after it returned",
         Everywhere,
         {},
         nullptr,
         nullptr,
         {}},
        {"broken_writes_input_through_memory",
         {"empty and 10-character symbols"},
         "code 2 \"ABCDEFGHIJ\": wrote into its input (byte 0, found changed after the call)",
         PosixOnly},
        // The client's process ends with exit: what the provider does then
        // is seen as its end.
        {"broken_exits_at_end", quoting,
         "set the exit status 7, after the last call, as the process ended"},
        // Windows ignores a fault in a library's handlers at process exit,
        // for the client too.
        {"broken_crashes_at_exit", quoting,
         "crashed with SIGSEGV, after the last call, as the process ended", PosixOnly},
        {"broken_hangs_at_end",
         quoting,
         "kept the process from ending for 2 s, after the last call",
         Everywhere,
         {"--timeout", "2", "--calls", "200"}},
        // More than 300 pieces, as a full list of symbols holding "+" makes.
        {"broken_counts_pieces", {"full list"}, "code 1 with a 3300-character input: crashed"},
    };
    // Behind the host the reply is cut to its limit and nothing is seen of
    // memory: what shows is how the call ends and what it answers.
    const std::vector<std::string> quick{"--timeout", "2", "--calls", "200"};
    const Broken hosted[] = {
        {"broken_crashes_empty_list",
         {"empty list"},
         "code 1 \"\": the provider process ended (SIGSEGV)"},
        {"broken_hangs_unknown_code",
         {"other codes"},
         "code 0 \"IBM\": no answer in 2 s",
         Everywhere,
         quick},
        {"broken_not_a_number",
         {"quotes"},
         "code 2 \"IBM\": the reply \"n/a\" does not start with a decimal number"},
        {"broken_crashes_unlisted",
         {"quote before any list", "unlisted symbol", "empty and 10-character symbols"},
         "the provider process ended (SIGSEGV)"},
        {"broken_starts_detached_helper", {}, ""},
        {"broken_helper_keeps_descriptors", {}, ""},
        {"broken_prints_quotes",
         {},
         "",
         Everywhere,
         {"--calls", "20"},
         "broken provider: quoting at 12.50"},
        decimalComma,
    };
    // faulty_process faults in its second request.
    const std::set<std::string> secondCall{
        "quotes",      "unlisted symbol",    "empty and 10-character symbols",
        "other codes", "idle between calls", "stress"};
    const Broken faulty[] = {
        {"answers-garbage", secondCall,
         "the provider process answered \"garbage\", which is no reply line: expected an id"},
        {"crashes", secondCall, "the provider process ended (SIGSEGV)"},
        {"hangs", secondCall, "no answer in 2 s; every call must return", Everywhere, quick},
        {"endless-line", secondCall, "the provider process wrote a line of over 65536 bytes"},
        {"long-replies",
         {"empty list", "symbol list", "full list", "quotes", "quote before any list",
          "unlisted symbol", "empty and 10-character symbols", "other codes", "idle between calls",
          "stress"},
         "the reply is 1000 characters, \"7777"},
        // Its second reply is its last.
        {"ends-after-two",
         {"quotes", "empty and 10-character symbols", "idle between calls", "stress"},
         "the provider process ended (exit status 0)"},
    };
    enum How { Loaded, Hosted, Faulty };
    std::vector<std::pair<How, const Broken*>> rows;
    for (const Broken& c : libraries) rows.push_back({Loaded, &c});
    for (const Broken& c : hosted) rows.push_back({Hosted, &c});
    for (const Broken& c : faulty) rows.push_back({Faulty, &c});
    for (const auto& [how, row] : rows) {
        const Broken& c = *row;
        if ((c.where == WindowsOnly && !OnWindows(platform)) ||
            (c.where == PosixOnly && OnWindows(platform)))
            continue;
        // Few Wine tests: the process's side is the same code there.
        if (how != Loaded && OnWindows(platform)) continue;
        std::string leaf = std::string(how == Loaded   ? ""
                                       : how == Hosted ? "hosted-"
                                                       : "process-") +
                           c.provider;
        SCOPED_TRACE(leaf);
        std::string mark =
            "nvx-helper-" + platform.name + "-" + std::to_string(getpid()) + "-" + leaf;
        std::vector<std::string> env{"NVX_HELPER_MARK=" + mark};
        // A sanitizer in the host would end a crash with a status of its own.
        if (how == Hosted) env.push_back("ASAN_OPTIONS=handle_segv=0");
        const std::vector<std::string>& options = c.options.empty() ? generous : c.options;
        fs::path directory = FreshDirectory(leaf);
        Outcome run =
            how == Loaded ? Check(TestProvider(c.provider), options, leaf, "provider.dll", env)
            : how == Hosted
                ? CheckCommand(directory, HostedCommand(directory, TestProvider(c.provider)),
                               options, env)
                : CheckCommand(directory, FaultyCommand(directory, c.provider), options, env);
        EXPECT_EQ(run.status, c.failing.empty() ? 0 : 1) << Joined(run.err);
        std::vector<std::string> names = CaseNames(how == Loaded ? Reach::Library : Reach::Process);
        std::vector<std::string> lines = ReportLines(run);
        EXPECT_EQ(lines.size(), names.size()) << Joined(run.out);
        for (std::size_t i = 0; i < names.size() && i < lines.size(); ++i) {
            EXPECT_TRUE(IsCase(lines[i], names[i])) << lines[i];
            bool fails = c.failing.count(names[i]) > 0;
            bool warns = c.warning.count(names[i]) > 0;
            if (c.mayFail.count(names[i]) > 0 && lines[i].rfind("FAIL ", 0) == 0) {
                EXPECT_NE(lines[i].find(c.seen), std::string::npos) << lines[i];
                continue;
            }
            EXPECT_EQ(lines[i].substr(0, 5), fails   ? "FAIL "
                                             : warns ? "WARN "
                                                     : "PASS ")
                << lines[i];
            const char* seen = OnWindows(platform) && c.seenOnWindows ? c.seenOnWindows : c.seen;
            if (fails || warns) {
                EXPECT_NE(lines[i].find(seen), std::string::npos) << lines[i];
            }
        }
        std::size_t failing = 0, mayFail = 0;
        for (const std::string& name : names) {
            failing += c.failing.count(name);
            mayFail += c.mayFail.count(name);
        }
        std::size_t failed = 0;
        for (const std::string& line : lines) failed += line.rfind("FAIL ", 0) == 0;
        EXPECT_GE(failed, failing) << Joined(run.out);
        EXPECT_LE(failed, failing + mayFail) << Joined(run.out);
        EXPECT_NE(run.out.back().find(", " + std::to_string(failed) + " failed"),
                  std::string::npos)
            << run.out.back();
        if (c.printed) {
            EXPECT_NE(Joined(run.err).find(c.printed), std::string::npos) << Joined(run.err);
        }
        ExpectNoneLeft(mark);
        // The provider process, the shell that ran it and all they started.
        ExpectNoneLeft(directory.string());
    }
}

// A process that writes a line no request asked for fails each case it
// does it in, by what it wrote, and one that writes only when it is left
// idle fails the case that leaves it idle. A process that speaks version 1
// passes with a warning that its replies carry no id, and is failed all
// the same for a line found before a request.
TEST(Checker, FailsAProcessThatWritesUnasked)
{
    if (OnWindows(platform)) GTEST_SKIP() << "the process's side is the same code under Wine";
    const std::set<std::string> secondCall{
        "quotes",      "unlisted symbol",    "empty and 10-character symbols",
        "other codes", "idle between calls", "stress"};
    const std::set<std::string> thirdCall{"quotes", "empty and 10-character symbols",
                                          "idle between calls", "stress"};
    const std::string unasked = " with its request's ID, and write nothing unasked";
    const std::vector<std::string> idleCase{"--case", "idle between calls"};
    const struct {
        int version;
        const char* behaviour;  // stray_process's, in every process
        std::vector<std::string> options;
        std::set<std::string> failing;
        std::string seen;  // in each failing case's line
    } cases[] = {
        {2, "none", {}, {}, ""},
        {2, "extra-line", {}, secondCall, "the provider process answered with more than one line"},
        {2, "late-answer", {}, thirdCall, "the provider process answered with id 2, not 3"},
        {2,
         "log-line",
         {},
         thirdCall,
         "the provider process answered \"feed: reconnected, last 777\", which is no reply line: "
         "expected an id"},
        {2,
         "wrong-id",
         {},
         secondCall,
         "the provider process answered with id 3, not 2; answer each request with one line, ID "
         "RESULT \"REPLY\"" +
             unasked},
        {2,
         "idle-writer",
         idleCase,
         {"idle between calls"},
         "code 2 \"IBM\": the provider process wrote \"0 0 \\\"777\\\"\" while no request was "
         "outstanding; answer each request with one line, ID RESULT \"REPLY\"" +
             unasked},
        {1, "none", {}, {}, ""},
        {1,
         "idle-writer",
         idleCase,
         {"idle between calls"},
         "code 2 \"IBM\": the provider process wrote \"0 \\\"777\\\"\" while no request was "
         "outstanding; answer each request with one line, RESULT \"REPLY\", and write nothing "
         "unasked"},
    };
    for (const auto& c : cases) {
        std::string name = std::to_string(c.version) + "-" + c.behaviour;
        SCOPED_TRACE(name);
        fs::path directory = FreshDirectory(name);
        fs::path copy = directory / StrayProcessOf(platform).filename();
        fs::copy_file(StrayProcessOf(platform), copy);
        std::string command = CommandWord(platform, copy) + " " + std::to_string(c.version) + " " +
                              c.behaviour + " every";
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--timeout", "30", "--calls", "200"});
        Outcome run = CheckCommand(directory, command, options);
        EXPECT_EQ(run.status, c.failing.empty() ? 0 : 1) << Joined(run.err);
        std::vector<std::string> names =
            c.options.empty() ? CaseNames(Reach::Process) : std::vector<std::string>{c.options[1]};
        std::vector<std::string> lines = ReportLines(run);
        ASSERT_EQ(lines.size(), names.size()) << Joined(run.out);
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_TRUE(IsCase(lines[i], names[i])) << lines[i];
            bool fails = c.failing.count(names[i]) > 0;
            bool warns = !fails && c.version == 1 && names[i] == "entry";
            EXPECT_EQ(lines[i].substr(0, 5), fails   ? "FAIL "
                                             : warns ? "WARN "
                                                     : "PASS ")
                << lines[i];
            if (fails) {
                EXPECT_NE(lines[i].find(c.seen), std::string::npos) << lines[i];
            }
            if (warns) {
                EXPECT_EQ(lines[i].rfind("WARN entry: greeted \"NVX provider 1\": the provider "
                                         "process speaks protocol version 1, whose replies carry "
                                         "no id",
                                         0),
                          0u)
                    << lines[i];
            }
        }
        ExpectNoneLeft(directory.string());
    }
}

// What a provider process writes through /proc into the checker's own
// descriptors counts for nothing: the checker is out of its reach.
TEST(Checker, CountsNothingThatAProviderProcessForges)
{
    if (OnWindows(platform)) GTEST_SKIP() << "a process's /proc is Linux's";
    // A provider process that writes a forged report into every pipe the
    // checker's processes hold and never greets, whichever sandbox runs it.
    // Root outside a namespace holds every capability: nothing keeps it out.
    for (const std::string sandbox : {"namespaces", "fallback"}) {
        SCOPED_TRACE(sandbox);
        if (sandbox == "fallback" && geteuid() == 0) continue;
        fs::path directory = FreshDirectory("forges-" + sandbox);
        std::vector<std::string> env;
        if (sandbox == "fallback") env.push_back("NVX_SANDBOX=fallback");
        Outcome run = CheckCommand(directory, FaultyCommand(directory, "writes-into-checker"),
                                   {"--timeout", "2"}, env);
        EXPECT_EQ(run.status, 1) << Joined(run.err);
        EXPECT_EQ(Joined(run.out).find("forged"), std::string::npos) << Joined(run.out);
        std::vector<std::string> lines = ReportLines(run);
        ASSERT_EQ(lines.size(), 1u) << Joined(run.out);
        EXPECT_EQ(lines[0].rfind("FAIL entry: the provider process sent no greeting in 2 s", 0), 0u)
            << lines[0];
        ExpectNoneLeft(directory.string());
    }
}

TEST(Checker, NamesTheCrashOfAProcess)
{
    static const struct {
        const char* provider;
        const char* failing;
        const char* posix;  // what the case's line holds; null: no crash there
        const char* windows;
    } cases[] = {
        {"broken_crashes_empty_list", "empty list", "[SIGSEGV]", "[0xC0000005 (access violation)]"},
        {"broken_overflows_stack", "quotes", "[SIGSEGV]", "[0xC00000FD (stack overflow)]"},
        {"broken_throws_exception", "quotes", nullptr, "[0xE06D7363 (a C++ exception)]"},
        {"broken_fast_fails", "quotes", nullptr,
         "crashed with 0xC0000409 (stack buffer overrun, a fast fail)"},
    };
    for (const auto& c : cases) {
        const char* name = OnWindows(platform) ? c.windows : c.posix;
        if (!name) continue;
        SCOPED_TRACE(c.provider);
        Outcome run = Check(TestProvider(c.provider), {"--case", c.failing}, c.provider);
        std::vector<std::string> lines = ReportLines(run);
        ASSERT_EQ(lines.size(), 1u) << Joined(run.out);
        EXPECT_NE(lines[0].find(name), std::string::npos) << lines[0];
    }
}

// A provider process that cannot be started, ends before its greeting,
// refuses or greets wrongly is one that cannot be bound.
TEST(Checker, ExitsWithStatus2WhenTheFileCannotBeBound)
{
    enum Fault { Missing, NotALibrary, NoEntry, HostRefuses, NoSuchCommand, FaultyProcess };
    static const struct {
        const char* name;
        Fault fault;
        const char* said;            // on standard error, after "nvx-provider-check: "
        const char* mode = nullptr;  // faulty_process's
    } cases[] = {
        {"missing file", Missing, "provider.dll: load: "},
        {"not a library", NotALibrary, "provider.dll: load: "},
        {"library without the entry", NoEntry, "provider.dll: entry: "},
        {"host refusing a library without the entry", HostRefuses,
         "the provider process refused: nvx-provider-host: cannot use "},
        // The shell says why, then ends with status 127.
        {"no such command", NoSuchCommand,
         "the provider process ended (exit status 127) before its greeting"},
        {"process ending before its greeting", FaultyProcess,
         "the provider process ended (exit status 3) before its greeting", "exits"},
        {"process refusing", FaultyProcess, "the provider process refused: the feed is closed",
         "refuses"},
        {"process refusing with escape sequences", FaultyProcess,
         "the provider process refused: \\x1b]0;owned\\x07\\x1b[2Jgone", "refuses-with-escapes"},
        {"process greeting wrongly", FaultyProcess,
         "the provider process greeted \"NVX provider 3\", not \"NVX provider 2\"",
         "greets-wrongly"},
    };
    for (const auto& c : cases) {
        bool process = c.fault >= HostRefuses;
        if (process && OnWindows(platform)) continue;
        SCOPED_TRACE(c.name);
        Outcome run{};
        if (process) {
            fs::path directory = FreshDirectory(c.name);
            std::string command = c.fault == HostRefuses
                                      ? HostedCommand(directory, NoEntryProvider())
                                  : c.fault == NoSuchCommand ? "./no-such-provider"
                                                             : FaultyCommand(directory, c.mode);
            run = CheckCommand(directory, command);
        } else {
            fs::path provider = c.fault == NoEntry ? NoEntryProvider() : fs::path();
            fs::path directory = FreshDirectory(std::string(c.name) + " (file)");
            if (c.fault == NotALibrary) {
                provider = directory / "text.dll";
                std::ofstream(provider) << "not a library\n";
            }
            run = Check(provider, {}, c.name);
        }
        EXPECT_EQ(run.status, 2);
        // The checker's own line comes last, after what the process said.
        ASSERT_EQ(run.err.size(), 1u + (c.fault == NoSuchCommand)) << Joined(run.err);
        const std::string program = "nvx-provider-check: ";
        std::string said = run.err.back().substr(program.size());
        EXPECT_EQ(run.err.back().compare(0, program.size(), program), 0) << run.err.back();
        EXPECT_EQ(said.compare(0, std::strlen(c.said), c.said), 0) << said;
        std::vector<std::string> lines = ReportLines(run);
        ASSERT_EQ(lines.size(), 1u) << Joined(run.out);
        EXPECT_EQ(lines[0].compare(0, 11, "FAIL entry:"), 0) << lines[0];
        // A process's reason is the whole line's.
        if (process) {
            EXPECT_EQ(lines[0], "FAIL entry: " + said);
        }
    }
}

// Opening a FIFO waits for a writer, and a device is no library: neither is
// opened, and no case runs.
TEST(Checker, ExitsWithStatus2ForAFileThatIsNotARegularFile)
{
    enum Kind { Fifo, Directory, Device, Socket };
    static const struct {
        const char* name;
        Kind kind;
        const char* said;  // natively; under Wine every device is "a device"
    } cases[] = {
        {"FIFO", Fifo, "a FIFO"},
        {"directory", Directory, "a directory"},
        {"device", Device, "a character device"},
        {"socket", Socket, "a socket"},
    };
    for (const auto& c : cases) {
        // Wine shows no FIFO or socket to Windows programs.
        if ((c.kind == Fifo || c.kind == Socket) && OnWindows(platform)) continue;
        SCOPED_TRACE(c.name);
        fs::path directory = FreshDirectory(c.name);
        std::string file = "provider.dll";
        if (c.kind == Device && OnWindows(platform))
            file = "NUL";
        else
            MakeNotRegular(directory / file, c.said);
        Outcome run = RunProgram(Checker(), directory, {}, {"--timeout", "30", file});
        EXPECT_EQ(run.status, 2);
        ASSERT_EQ(run.err.size(), 1u) << Joined(run.err);
        std::string said = OnWindows(platform) && c.kind == Device ? "a device" : c.said;
        EXPECT_EQ(run.err[0], "nvx-provider-check: " + file + ": " + said + ", not a regular file");
        EXPECT_TRUE(ReportLines(run).empty()) << Joined(run.out);
    }
}

TEST(Checker, RefusesAWrongCommandLine)
{
    static const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"no file", {}},
        {"two files", {"a.dll", "b.dll"}},
        {"unknown option", {"--verbose", "a.dll"}},
        {"timeout not a number", {"--timeout", "soon", "a.dll"}},
        {"timeout zero", {"--timeout", "0", "a.dll"}},
        {"calls missing", {"a.dll", "--calls"}},
        {"calls past the maximum", {"--calls", "100000001", "a.dll"}},
        {"no jobs", {"--jobs", "0", "a.dll"}},
        {"symbol too long", {"--symbols", "ABCDEFGHIJK", "a.dll"}},
        {"empty symbol", {"--symbols", "IBM,,CSCO", "a.dll"}},
        {"unknown case", {"--case", "quote", "a.dll"}},
        {"junit without a file", {"a.dll", "--junit"}},
        {"file and command", {"--command", "true", "a.dll"}},
        {"empty command", {"--command", ""}},
        {"command missing", {"--command"}},
        // Which cases there are depends on --command, after it or before.
        {"library case for a process", {"--case", "reply kept after return", "--command", "true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path directory = FreshDirectory(c.name);
        Outcome run = RunProgram(Checker(), directory, {}, c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(ReportLines(run).empty()) << Joined(run.out);
        EXPECT_NE(Joined(run.err).find("usage: nvx-provider-check"), std::string::npos)
            << Joined(run.err);
    }
}

TEST(Checker, AnswersHelpVersionAndListWithoutAFile)
{
    fs::path directory = FreshDirectory();
    Outcome help = RunProgram(Checker(), directory, {}, {"--help"});
    EXPECT_EQ(help.status, 0);
    std::string text = Joined(help.out);
    for (const char* option : {"--symbols", "--timeout", "--calls", "--jobs", "--junit", "--case",
                               "--list", "--command", "--version"})
        EXPECT_NE(text.find(option), std::string::npos) << option << "\n" << text;
    EXPECT_NE(text.find("1 to 100000000"), std::string::npos) << text;

    Outcome version = RunProgram(Checker(), directory, {}, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(Joined(version.out), std::string("nvx-provider-check ") + NVX_VERSION + "\n");

    Outcome list = RunProgram(Checker(), directory, {}, {"--list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, CaseNames());
    Outcome processList = RunProgram(Checker(), directory, {}, {"--list", "--command", "true"});
    EXPECT_EQ(processList.status, 0);
    EXPECT_EQ(processList.out, CaseNames(Reach::Process));
}

// A path from the root names the file, under Wine too (drive Z:), where a
// Windows program's parser could take "/work/..." for an option "/work".
TEST(Checker, TakesAPathFromTheRootAsTheFile)
{
    fs::path directory = FreshDirectory();
    fs::copy_file(ReferenceProvider(), directory / "provider.dll");
    Outcome run = RunProgram(Checker(), directory, {},
                             {"--case", "entry", (directory / "provider.dll").string()});
    EXPECT_EQ(run.status, 0) << Joined(run.err);
    ASSERT_EQ(ReportLines(run).size(), 1u) << Joined(run.out) << Joined(run.err);
    EXPECT_EQ(run.out.back(), "1 case: 1 passed, 0 with warnings, 0 failed") << Joined(run.out);
}

TEST(Checker, RunsOnlyTheCaseItIsAskedFor)
{
    Outcome run = Check(TestProvider("broken_not_a_number"), {"--case", "quotes"});
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> lines = ReportLines(run);
    ASSERT_EQ(lines.size(), 1u) << Joined(run.out);
    EXPECT_EQ(lines[0].rfind("FAIL quotes: code 2 \"IBM\": the reply \"n/a\"", 0), 0) << lines[0];
    EXPECT_EQ(run.out.back(), "1 case: 0 passed, 0 with warnings, 1 failed");

    Outcome passing = Check(TestProvider("broken_not_a_number"), {"--case", "full list"}, "other");
    EXPECT_EQ(passing.status, 0);
    EXPECT_EQ(ReportLines(passing), std::vector<std::string>{"PASS full list"});
}

TEST(Checker, QueriesTheSymbolsItIsGiven)
{
    // The not-a-number provider fails a quote of any listed symbol: the
    // report names the first of the given ones.
    // One case at a time, the report the same as when they run at once.
    Outcome run = Check(TestProvider("broken_not_a_number"),
                        {"--symbols", "MSFT,AAPL", "--calls", "50", "--jobs", "1"});
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> lines = ReportLines(run);
    ASSERT_EQ(lines.size(), CaseNames().size()) << Joined(run.out);
    EXPECT_NE(lines[4].find("code 2 \"MSFT\": the reply \"n/a\""), std::string::npos) << lines[4];
    EXPECT_NE(lines.back().find("PASS stress (50 calls;"), std::string::npos) << lines.back();
}

// The JUnit file, read by a real XML parser, holds one test case per report
// line, with the line's message; the suite is named after the provider's
// file, or the provider process's command, whose names need escaping here.
TEST(Checker, WritesTheReportAsJunitXml)
{
    const std::string file = "q&a's.dll";
    Outcome run =
        Check(TestProvider("broken_result_on_quote"), {"--junit", "report.xml"}, "run", file);
    EXPECT_EQ(run.status, 0) << Joined(run.err);
    std::vector<std::string> lines = ReportLines(run);
    ASSERT_EQ(lines.size(), CaseNames().size()) << Joined(run.out);

    Outcome failing = Check(TestProvider("broken_overrun"), {"--junit", "report.xml"}, "failing");
    EXPECT_EQ(failing.status, 1);

    using Report = std::tuple<std::string, const Outcome*, std::string, Reach>;
    std::vector<Report> reports{{"run", &run, file, Reach::Library},
                                {"failing", &failing, "provider.dll", Reach::Library}};
    Outcome process{};
    if (!OnWindows(platform)) {
        fs::path processDirectory = FreshDirectory("process");
        std::string command = FaultyCommand(processDirectory, "answers-garbage");
        process = CheckCommand(processDirectory, command, {"--junit", "report.xml"});
        EXPECT_EQ(process.status, 1);
        reports.emplace_back("process", &process, command, Reach::Process);
    }

    // One line a test case: name, classname, then "FAIL message" or
    // "OUT system-out" or nothing.
    const char* reader =
        "import sys, xml.etree.ElementTree as ET\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "suites = [root] if root.tag == 'testsuite' else root.findall('testsuite')\n"
        "for suite in suites:\n"
        "    print('suite', suite.get('name'), suite.get('tests'), suite.get('failures'))\n"
        "    for case in suite.findall('testcase'):\n"
        "        failure, out = case.find('failure'), case.find('system-out')\n"
        "        text = ('FAIL ' + failure.get('message')) if failure is not None else\\\n"
        "               ('OUT ' + out.text) if out is not None else ''\n"
        "        print(case.get('name') + '|' + case.get('classname') + '|' + text)\n";
    fs::path directory = FreshDirectory("parsed").parent_path();
    for (const auto& [leaf, report, suite, reach] : reports) {
        SCOPED_TRACE(leaf);
        fs::path xml = directory / leaf / "report.xml";
        fs::path script = directory / "read_junit.py";
        std::ofstream(script) << reader;
        fs::path parsed = directory / (leaf + ".parsed");
        int status = std::system(("python3 " + nvx::ShellQuoted(script.string()) + " " +
                                  nvx::ShellQuoted(xml.string()) + " > " +
                                  nvx::ShellQuoted(parsed.string()) + " 2>&1")
                                     .c_str());
        std::vector<std::string> got = ReadLines(parsed);
        ASSERT_EQ(status, 0) << Joined(got);
        std::vector<std::string> expected;
        int failures = 0;
        for (const std::string& line : ReportLines(*report)) {
            std::string level = line.substr(0, 4);
            std::string rest = line.substr(5);
            std::string name, message;
            for (const std::string& known : CaseNames(reach)) {
                if (!IsCase(line, known)) continue;
                name = known;
                message = rest.substr(known.size());
            }
            if (level == "FAIL") ++failures;
            // "NAME: message" for a failure or a warning, "NAME (information)"
            // for a pass.
            std::string text = message.empty()     ? ""
                               : message[0] == ':' ? message.substr(2)
                                                   : message.substr(2, message.size() - 3);
            std::string column = text.empty() ? "" : (level == "FAIL" ? "FAIL " : "OUT ") + text;
            expected.push_back(name + "|nvx-provider-check|" + column);
        }
        expected.insert(expected.begin(), "suite " + suite + " " +
                                              std::to_string(CaseNames(reach).size()) + " " +
                                              std::to_string(failures));
        EXPECT_EQ(got, expected);
    }
    // The warnings are there, as passing cases.
    EXPECT_NE(Joined(run.out).find("WARN quotes: code 2 \"IBM\" returned 1"), std::string::npos)
        << Joined(run.out);
}

// Where the report goes is checked before any case runs: the paths swapped
// on the command line, or a slip naming a file of the user's, destroy
// nothing; a report that cannot be written is an error, never a pass.
TEST(Checker, RefusesAReportPathThatWouldDestroyAFile)
{
    enum Setup { Nothing, HardLink, SymbolicLink, TextFile, Directory, EarlierReport, EmptyFile };
    enum Output { Written, Closed, Full };
    static const struct {
        const char* name;
        const char* junit;
        Setup setup;
        int status;
        const char* said;  // on standard error, after "nvx-provider-check: "
        Output output = Written;
    } cases[] = {
        {"the provider itself", "provider.dll", Nothing, 2,
         "--junit: provider.dll is the provider file being checked"},
        {"the provider by another path", "./provider.dll", Nothing, 2,
         "--junit: ./provider.dll is the provider file being checked"},
        {"a hard link to the provider", "report.xml", HardLink, 2,
         "--junit: report.xml is the provider file being checked"},
        {"a symbolic link to the provider", "report.xml", SymbolicLink, 2,
         "--junit: report.xml is the provider file being checked"},
        {"a file of the user's", "report.xml", TextFile, 2,
         "--junit: report.xml exists and is not a JUnit report of nvx-provider-check"},
        {"a directory", "report.xml", Directory, 2,
         "--junit: report.xml is a directory, not a regular file"},
        {"a directory that does not exist", "missing/report.xml", Nothing, 2,
         "cannot write missing/report.xml"},
        {"an earlier report", "report.xml", EarlierReport, 0, nullptr},
        {"an empty file", "report.xml", EmptyFile, 0, nullptr},
        {"standard output closed", "report.xml", Nothing, 2,
         "cannot write the output", Closed},
        {"standard output full", "report.xml", Nothing, 2,
         "cannot write the output: No space left on device", Full},
    };
    for (const auto& c : cases) {
        // Wine's links and standard handles are the host's business.
        if ((c.setup == SymbolicLink || c.output != Written) && OnWindows(platform)) continue;
        SCOPED_TRACE(c.name);
        fs::path directory = FreshDirectory(c.name);
        fs::copy_file(ReferenceProvider(), directory / "provider.dll");
        const std::string userText = "notes of the user's\n";
        fs::path report = directory / "report.xml";
        if (c.setup == HardLink) fs::create_hard_link(directory / "provider.dll", report);
        if (c.setup == SymbolicLink) fs::create_symlink("provider.dll", report);
        if (c.setup == TextFile) std::ofstream(report) << userText;
        if (c.setup == Directory) fs::create_directory(report);
        if (c.setup == EmptyFile) std::ofstream{report};
        std::vector<std::string> args{"--case", "entry", "--junit", c.junit, "provider.dll"};
        if (c.setup == EarlierReport) {
            ASSERT_EQ(RunProgram(Checker(), directory, {}, args).status, 0);
        }
        std::string launcher = c.output == Closed ? "sh -c 'exec \"$@\" >&-' sh"
                               : c.output == Full ? "sh -c 'exec \"$@\" >/dev/full' sh"
                                                  : platform.launcher;
        Outcome run = RunProgram(Checker(), directory, {}, args, launcher);
        EXPECT_EQ(run.status, c.status) << Joined(run.out) << Joined(run.err);
        if (c.said) {
            std::string said = "nvx-provider-check: " + std::string(c.said);
            EXPECT_NE(Joined(run.err).find(said), std::string::npos) << Joined(run.err);
        }
        // The provider is left whole, and so is the user's file.
        EXPECT_EQ(ReadLines(directory / "provider.dll"), ReadLines(ReferenceProvider()));
        if (c.setup == TextFile) {
            EXPECT_EQ(Joined(ReadLines(report)), userText);
        }
        std::string written = fs::is_regular_file(report) ? Joined(ReadLines(report)) : "";
        if (c.status == 0) {
            EXPECT_NE(written.find("failures=\"0\" errors=\"0\""), std::string::npos) << written;
        }
        // A report that did not reach standard output is no finished one.
        if (c.output != Written) {
            EXPECT_NE(written.find("the check did not finish"), std::string::npos) << written;
        }
    }
}

// Asked to stop, the checker ends the case running with everything it
// started, says which cases it did not run, in the JUnit file too, and
// exits with status 2: a stopped check never reads as a pass.
TEST(Checker, StopsCleanlyWhenSignalled)
{
    if (OnWindows(platform)) return;  // Wine turns no signal into a console event
    for (Reach reach : {Reach::Library, Reach::Process})
        for (const char* signal : {"TERM", "INT", "HUP"}) {
            std::string name = std::string(reach == Reach::Library ? "library" : "process") +
                               " stopped by " + signal;
            SCOPED_TRACE(name);
            fs::path directory = FreshDirectory(name);
            std::vector<std::string> args{"--junit", (directory / "report.xml").string(),
                                          "--timeout", "600"};
            // The cases before "other codes" return at once; that one hangs
            // until the signal comes. A provider process hangs at its second
            // request, in every case that makes one.
            if (reach == Reach::Library) {
                fs::copy_file(TestProvider("broken_hangs_unknown_code"),
                              directory / "provider.dll");
                args.push_back("provider.dll");
            } else {
                args.insert(args.end(), {"--command", FaultyCommand(directory, "hangs")});
            }
            Outcome run = RunProgram(Checker(), directory, {}, args,
                                     "timeout --preserve-status -s " + std::string(signal) + " 4");
            EXPECT_EQ(run.status, 2) << Joined(run.out) << Joined(run.err);
            EXPECT_NE(
                Joined(run.err).find("nvx-provider-check: stopped by SIG" + std::string(signal)),
                std::string::npos)
                << Joined(run.err);
            // However slow the machine, "other codes" and those after it are
            // not run; those before it may not all have been.
            std::vector<std::string> lines = ReportLines(run);
            ASSERT_LE(lines.size(), 8u) << Joined(run.out);
            std::string notRun = std::to_string(CaseNames(reach).size() - lines.size());
            EXPECT_EQ(run.out.back(), "stopped: " + notRun + " cases not run");
            std::string report = Joined(ReadLines(directory / "report.xml"));
            EXPECT_NE(report.find("skipped=\"" + notRun + "\""), std::string::npos) << report;
            EXPECT_NE(report.find("<testcase name=\"stress\" classname=\"nvx-provider-check\">\n"
                                  "      <skipped message=\"not run: the checker was stopped\"/>"),
                      std::string::npos)
                << report;
            EXPECT_NE(report.find("<error message=\"the check did not finish\"/>"),
                      std::string::npos)
                << report;
            ExpectNoneLeft(directory.string());
        }
}

// A checker killed before the end leaves a report that fails, not one that
// passes the cases it never ran.
TEST(Checker, LeavesAFailingJunitReportWhenStoppedBeforeTheEnd)
{
    fs::path directory = FreshDirectory();
    fs::copy_file(TestProvider("broken_hangs_unknown_code"), directory / "provider.dll");
    RunProgram(
        Checker(), directory, {},
        {"--junit", "report.xml", "--case", "other codes", "--timeout", "60", "provider.dll"},
        "timeout -s KILL 3 " + platform.launcher);
    std::string report = Joined(ReadLines(directory / "report.xml"));
    EXPECT_NE(report.find("errors=\"1\""), std::string::npos) << report;
    EXPECT_NE(report.find("<error message=\"the check did not finish\"/>"), std::string::npos)
        << report;
}

}  // namespace

int main(int argc, char** argv)
{
    return RunProgramTests(argc, argv);
}
