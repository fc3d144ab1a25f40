// nvx-provider-check run as a provider's author runs it (see harness.h),
// against the reference provider and against providers broken on purpose.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

bool Windows()
{
    return platform.exeSuffix == ".exe";
}

std::vector<std::string> CaseNames()
{
    std::vector<std::string> names{"entry",           "empty list",
                                   "symbol list",     "full list",
                                   "quotes",          "quote before any list",
                                   "unlisted symbol", "empty and 10-character symbols",
                                   "other codes"};
    if (Windows()) names.push_back("calling convention");
    names.push_back("stress");
    return names;
}

// Runs the checker in a fresh directory holding `provider` as `name`, and
// names the file by its bare name: the one in the working directory.
Outcome Check(const fs::path& provider, const std::vector<std::string>& options = {},
              const std::string& leaf = "run", const std::string& name = "provider.dll")
{
    fs::path directory = FreshDirectory(leaf);
    fs::path checker = platform.build / ("nvx-provider-check" + platform.exeSuffix);
    if (!provider.empty()) fs::copy_file(provider, directory / name);
    std::vector<std::string> args = options;
    args.push_back(name);
    return RunProgram(checker, directory, {}, args);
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

TEST(Checker, PassesTheReferenceProviderInEveryCase)
{
    Outcome run = Check(ReferenceProvider());
    EXPECT_EQ(run.status, 0) << Joined(run.out) << Joined(run.err);
    std::vector<std::string> names = CaseNames();
    std::vector<std::string> lines = ReportLines(run);
    ASSERT_EQ(lines.size(), names.size()) << Joined(run.out);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, 5), "PASS ") << lines[i];
        EXPECT_TRUE(IsCase(lines[i], names[i])) << lines[i];
    }
    std::string entry = Windows() ? "_NVXMain@12" : "NVXMain";
    EXPECT_EQ(lines[0], "PASS entry (found as " + entry + ")");
    EXPECT_NE(lines.back().find("10000 calls; one call: median "), std::string::npos)
        << lines.back();
    std::string summary = std::to_string(names.size()) + " cases: " + std::to_string(names.size()) +
                          " passed, 0 with warnings, 0 failed";
    EXPECT_EQ(run.out.back(), summary);
}

// Each broken provider fails the cases that make the call it breaks, with
// what was seen, and every other case still runs and passes.
TEST(Checker, FailsExactlyTheCasesABrokenProviderBreaks)
{
    static const struct {
        const char* provider;
        std::set<std::string> failing;
        const char* seen;
        bool windowsOnly = false;
    } cases[] = {
        {"broken_overrun", {"quotes", "stress"}, "wrote past the 255-byte reply limit (byte 255)"},
        {"broken_unterminated", {"full list"}, "no terminator within the 256-byte reply limit"},
        {"broken_writes_input",
         {"empty and 10-character symbols"},
         "code 2 \"\": wrote into its input"},
        {"broken_reads_past_input",
         {"empty and 10-character symbols"},
         "code 2 \"ABCDEFGHIJ\": read past the end of its input"},
        {"broken_crashes_empty_list", {"empty list"}, "code 1 \"\": crashed"},
        {"broken_hangs_unknown_code", {"other codes"}, "code 0: no answer in 2 s"},
        {"broken_not_a_number",
         {"quotes"},
         "code 2 \"IBM\": the reply \"n/a\" does not start with a decimal number"},
        {"broken_crashes_unlisted",
         {"quote before any list", "unlisted symbol", "empty and 10-character symbols"},
         "crashed"},
        {"broken_cdecl",
         {"calling convention"},
         "the entry left its 12 bytes of arguments on the stack: it is cdecl",
         true},
    };
    for (const auto& c : cases) {
        if (c.windowsOnly && !Windows()) continue;
        SCOPED_TRACE(c.provider);
        Outcome run = Check(TestProvider(c.provider), {"--timeout", "2"}, c.provider);
        EXPECT_EQ(run.status, 1);
        std::vector<std::string> names = CaseNames();
        std::vector<std::string> lines = ReportLines(run);
        ASSERT_EQ(lines.size(), names.size()) << Joined(run.out);
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_TRUE(IsCase(lines[i], names[i])) << lines[i];
            bool fails = c.failing.count(names[i]) > 0;
            EXPECT_EQ(lines[i].substr(0, 5), fails ? "FAIL " : "PASS ") << lines[i];
            if (fails) {
                EXPECT_NE(lines[i].find(c.seen), std::string::npos) << lines[i];
            }
        }
        std::string failed = ", " + std::to_string(c.failing.size()) + " failed";
        EXPECT_NE(run.out.back().find(failed), std::string::npos) << run.out.back();
    }
}

TEST(Checker, NamesTheCrashOfAProcess)
{
    Outcome run = Check(TestProvider("broken_crashes_empty_list"));
    std::string crash = Windows() ? "[EXCEPTION_ACCESS_VIOLATION]" : "[SIGSEGV]";
    std::vector<std::string> lines = ReportLines(run);
    ASSERT_GE(lines.size(), 2u) << Joined(run.out);
    EXPECT_NE(lines[1].find(crash), std::string::npos) << lines[1];
}

TEST(Checker, ExitsWithStatus2WhenTheFileCannotBeBound)
{
    enum Fault { Missing, NotALibrary, NoEntry };
    static const struct {
        const char* name;
        Fault fault;
        const char* stage;
    } cases[] = {
        {"missing file", Missing, "load: "},
        {"not a library", NotALibrary, "load: "},
        {"library without the entry", NoEntry, "entry: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path provider = c.fault == NoEntry ? NoEntryProvider() : fs::path();
        fs::path directory = FreshDirectory(std::string(c.name) + " (file)");
        if (c.fault == NotALibrary) {
            provider = directory / "text.dll";
            std::ofstream(provider) << "not a library\n";
        }
        Outcome run = Check(provider, {}, c.name);
        EXPECT_EQ(run.status, 2);
        ASSERT_EQ(run.err.size(), 1u) << Joined(run.err);
        const std::string prefix = std::string("nvx-provider-check: provider.dll: ") + c.stage;
        EXPECT_EQ(run.err[0].compare(0, prefix.size(), prefix), 0) << run.err[0];
        std::vector<std::string> lines = ReportLines(run);
        ASSERT_EQ(lines.size(), 1u) << Joined(run.out);
        EXPECT_EQ(lines[0].compare(0, 11, "FAIL entry:"), 0) << lines[0];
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
        {"symbol too long", {"--symbols", "ABCDEFGHIJK", "a.dll"}},
        {"empty symbol", {"--symbols", "IBM,,CSCO", "a.dll"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path directory = FreshDirectory(c.name);
        Outcome run = RunProgram(platform.build / ("nvx-provider-check" + platform.exeSuffix),
                                 directory, {}, c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(ReportLines(run).empty()) << Joined(run.out);
        EXPECT_NE(Joined(run.err).find("usage: nvx-provider-check"), std::string::npos)
            << Joined(run.err);
    }
}

TEST(Checker, QueriesTheSymbolsItIsGiven)
{
    // The not-a-number provider fails a quote of any listed symbol: the
    // report names the first of the given ones.
    Outcome run =
        Check(TestProvider("broken_not_a_number"), {"--symbols", "MSFT,AAPL", "--calls", "50"});
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> lines = ReportLines(run);
    ASSERT_EQ(lines.size(), CaseNames().size()) << Joined(run.out);
    EXPECT_NE(lines[4].find("code 2 \"MSFT\": the reply \"n/a\""), std::string::npos) << lines[4];
    EXPECT_NE(lines.back().find("PASS stress (50 calls;"), std::string::npos) << lines.back();
}

}  // namespace

int main(int argc, char** argv)
{
    return RunProgramTests(argc, argv);
}
