// nvx-provider-check: tells a provider's author whether a quote provider
// library, or a provider process, keeps the contract that the TNalvex client
// relies on.
//
//   nvx-provider-check [OPTIONS] PROVIDER_FILE
//   nvx-provider-check [OPTIONS] --command CMD
//
// Every case runs against a provider in a process of its own, and is judged
// by the checker from what it saw itself. With a library, the case's process
// loads it and makes the calls the checker asks for, on buffers in memory
// the checker shares with it and reads after every call: buffers of exactly
// the contract's sizes, ending at a no-access page in one run and starting
// right after one in another, canary bytes around them (Session.h); inputs
// are read-only during their call, no-access after it. With a command, the
// checker starts a provider process for the case and speaks to it by the
// process-provider protocol; the cases about memory the provider is given
// do not apply. The report is one line per case, starting with PASS, WARN or
// FAIL, then a summary line.
//
// Exit status: 0 when no case failed, 1 when one did, 2 when the file is not
// a regular file, cannot be loaded or has no entry, when the provider process
// cannot be started, refuses or greets wrongly, when the report or the JUnit file
// cannot be written, or when the command line is wrong; 3 when the checker itself
// cannot run a case.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Cases.h"
#include "CheckOptions.h"
#include "CheckPlatform.h"
#include "JunitFile.h"
#include "JunitReport.h"
#include "ProviderLibrary.h"
#include "Runner.h"
#include "StandardOutput.h"

namespace nvx {

Options options;

bool CheckingAProcess()
{
    return !options.command.empty();
}

// What the report names as checked: the file, or the command.
std::string Checked()
{
    return CheckingAProcess() ? options.command : options.file;
}

namespace {

const char Usage[] =
    "usage: nvx-provider-check [--symbols LIST] [--timeout SECONDS] [--calls N] [--jobs N]\n"
    "                          [--junit FILE] [--case NAME] PROVIDER_FILE | --command CMD\n"
    "       nvx-provider-check [--command CMD] --list | --help | --version\n";

constexpr long MaxCalls = 100000000;

// --- The command line -----------------------------------------------------------

bool ParseSymbols(const std::string& list, std::vector<std::string>& symbols)
{
    symbols.clear();
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        std::string symbol = list.substr(start, comma == std::string::npos ? comma : comma - start);
        if (symbol.empty() || symbol.size() > SymbolChars || symbol.find('+') != std::string::npos)
            return false;
        symbols.push_back(symbol);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return symbols.size() <= MaxSymbols;
}

enum class Parsed { Run, Done, Wrong };

Parsed ParseOptions(int argc, char** argv)
{
    CLI::App app{
        "Checks that a quote provider library, or a provider process, keeps the contract of "
        "the TNalvex client: each case in a process of its own, a library against buffers of "
        "exactly the contract's sizes, a provider process started afresh for every case.",
        "nvx-provider-check"};
    // A path such as /tmp/x/Nalvex2.dll is a file under Wine too, not a Windows-style option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("nvx-provider-check ") + NVX_VERSION);
    std::string symbols;
    app.add_option("--symbols", symbols,
                   "The symbols to list and quote, comma-separated: 1 to " +
                       std::to_string(MaxSymbols) + " symbols of 1 to " +
                       std::to_string(SymbolChars) + " characters, without '+' (default " +
                       "IBM,CSCO,INTC,BRCM,BORL)")
        ->type_name("LIST")
        ->check(
            [](const std::string& text) {
                std::vector<std::string> parsed;
                if (ParseSymbols(text, parsed)) return std::string();
                return "takes 1 to " + std::to_string(MaxSymbols) +
                       " comma-separated symbols of 1 to " + std::to_string(SymbolChars) +
                       " characters, without '+'";
            },
            "", "");
    app.add_option("--timeout", options.timeoutSeconds,
                   "Seconds each run of a case may take, 1 to 86400 (default 5)")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 86400));
    app.add_option(
           "--calls", options.calls,
           "Calls the stress case makes, 1 to " + std::to_string(MaxCalls) + " (default 10000)")
        ->type_name("N")
        ->check(CLI::Range(1L, MaxCalls));
    app.add_option("--junit", options.junit,
                   "Also write the report to FILE as JUnit XML, one test case per case")
        ->type_name("FILE");
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's allocator may be locked by another thread
    // when a case's process is copied from the checker, and the copy then
    // waits for it for ever: one case at a time there.
    options.jobs = 1;
#else
    options.jobs = std::min(ProcessorCount(), 1024);
#endif
    app.add_option("--jobs", options.jobs,
                   "Cases run at once, each in processes of its own, 1 to 1024 (default: the "
                   "number of processors)")
        ->type_name("N")
        ->check(CLI::Range(1, 1024));
    app.add_option("--case", options.onlyCase, "Run only the case NAME (see --list)")
        ->type_name("NAME");
    app.add_flag("--list", options.list,
                 "Print the names of the cases that apply (to a provider process with "
                 "--command), one a line, and exit");
    app.add_option("--command", options.command,
                   "Check the provider process that the command line CMD starts (run by "
                   "/bin/sh -c on POSIX, as a command line on Windows), by the process-provider "
                   "protocol, instead of a library")
        ->type_name("CMD");
    app.add_option("PROVIDER_FILE", options.file,
                   "The provider library to check: exactly this file, a bare name meaning the "
                   "one in the current directory")
        ->type_name("");
    app.footer(
        "Exit status: 0 when no case failed, 1 when one did, 2 when the file is not a regular "
        "file, cannot be loaded or has no entry, when the provider process cannot be started, "
        "refuses or greets wrongly, when the report or the JUnit file cannot be written, or "
        "when the command line is wrong, or when the checker is stopped by a signal; 3 when the "
        "checker itself cannot run a case.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return Parsed::Done;
    } catch (const CLI::CallForVersion&) {
        std::printf("nvx-provider-check %s\n", NVX_VERSION);
        return Parsed::Done;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "nvx-provider-check: %s\n", error.what());
        return Parsed::Wrong;
    }
    if (!symbols.empty()) ParseSymbols(symbols, options.symbols);
    // Which cases there are depends on --command, wherever it stands.
    bool commandGiven = app.count("--command") > 0;
    if (commandGiven && options.command.empty()) {
        std::fprintf(stderr, "nvx-provider-check: --command: the command line is empty\n");
        return Parsed::Wrong;
    }
    if (!options.onlyCase.empty() && CaseNamed(options.onlyCase) < 0) {
        std::fprintf(stderr, "nvx-provider-check: --case: no case '%s'%s; --list names them\n",
                     options.onlyCase.c_str(), commandGiven ? " for a provider process" : "");
        return Parsed::Wrong;
    }
    if (options.list) {
        for (int i = 0; i < CaseCount; ++i)
            if (Applies(cases[i])) std::printf("%s\n", cases[i].name);
        return Parsed::Done;
    }
    if (!options.file.empty() && commandGiven) {
        std::fprintf(stderr, "nvx-provider-check: give PROVIDER_FILE or --command, not both\n");
        return Parsed::Wrong;
    }
    if (options.file.empty() && !commandGiven) {
        std::fprintf(stderr, "nvx-provider-check: no PROVIDER_FILE or --command given\n");
        return Parsed::Wrong;
    }
    return Parsed::Run;
}

struct FinishedCase {
    Line line{Verdict::Fail, ""};
    double seconds = 0;
};

FinishedCase RunTimed(int caseIndex, int argc, char** argv)
{
    if (StopRequest()) return {Line{Verdict::Fail, "", false, true}, 0};
    auto start = std::chrono::steady_clock::now();
    Line line = RunCase(caseIndex, argc, argv);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {line, took.count()};
}

// Cases that run at once, each in processes of its own: every thread takes
// the next case not yet taken, until the batch's end.
struct CaseBatch {
    const std::vector<int>& order;
    std::vector<FinishedCase> finished;  // by position in `order`
    std::unique_ptr<std::atomic<bool>[]> done;
    std::atomic<std::size_t> next;
    std::size_t end;
    int argc;
    char** argv;
};

void RunBatch(void* context)
{
    CaseBatch& batch = *static_cast<CaseBatch*>(context);
    for (std::size_t position; (position = batch.next++) < batch.end;) {
        batch.finished[position] = RunTimed(batch.order[position], batch.argc, batch.argv);
        batch.done[position].store(true, std::memory_order_release);
    }
}

// Runs the cases from `begin` to `end` of the batch on up to `jobs` threads.
void RunCases(CaseBatch& batch, std::size_t begin, std::size_t end, int jobs)
{
    batch.next = begin;
    batch.end = end;
    RunOnThreads(std::min(jobs, static_cast<int>(end - begin)), RunBatch, &batch);
}

// Asked to stop (StopRequest), the checker reports what was seen and which
// cases were not run, and exits with status 2, so that no stopped check
// passes. A case still running ends with the checker, and all it started
// with it: no sandbox outlives its owner.
[[noreturn]] void Stopped(const std::vector<Reported>& lines, int firstNotRun, int only)
{
    std::vector<const char*> notRun;
    for (int caseIndex = firstNotRun; caseIndex < CaseCount; ++caseIndex)
        if (Applies(cases[caseIndex]) && (only < 0 || caseIndex == only))
            notRun.push_back(cases[caseIndex].name);
    std::printf("stopped: %d %s not run\n", static_cast<int>(notRun.size()),
                notRun.size() == 1 ? "case" : "cases");
    std::fflush(stdout);
    std::fprintf(stderr, "nvx-provider-check: stopped by %s before the check finished\n",
                 StopRequest());
    if (!options.junit.empty()) WriteJunit(lines, false, notRun);
    std::fflush(stdout);
    std::fflush(stderr);
    // Not through exit: a case's thread may still be running.
    std::_Exit(2);
}

}  // namespace

// A case's process, started again from main on platforms that start the
// checker again: its calls run on a stack that the checker's own work
// leaves as it is.
[[gnu::noinline]] int RunCaseProcess(int argc, char** argv, const SharedMemory& memory)
{
    if (ParseOptions(argc, argv) != Parsed::Run) return 2;
    ServeCalls(memory.base, memory.size);
}

int RunChecker(int argc, char** argv)
{
    Parsed parsed = ParseOptions(argc, argv);
    if (parsed == Parsed::Done) return nvx::FinishStandardOutput("nvx-provider-check") ? 0 : 2;
    if (parsed == Parsed::Wrong) {
        std::fputs(Usage, stderr);
        return 2;
    }
    PrepareChecker();

    // Said before any case starts a process that would find the same.
    char notRegular[128];
    if (!CheckingAProcess() &&
        NotARegularFile(options.file.c_str(), notRegular, sizeof notRegular)) {
        std::fprintf(stderr, "nvx-provider-check: %s: %s\n", options.file.c_str(), notRegular);
        return 2;
    }
    if (!options.junit.empty()) {
        std::string refused =
            RefusedJunitPath(options.junit, CheckingAProcess() ? "" : options.file);
        if (!refused.empty()) {
            std::fprintf(stderr, "nvx-provider-check: --junit: %s %s\n", options.junit.c_str(),
                         refused.c_str());
            return 2;
        }
    }
    // Found out now rather than after every case has run.
    if (!options.junit.empty() && !WriteJunit({}, false)) return 2;

    if (CheckingAProcess())
        std::printf("nvx-provider-check: provider process: %s\n", options.command.c_str());
    else
        std::printf("nvx-provider-check: %s\n", options.file.c_str());
    // Found out before any case runs.
    if (!nvx::FinishStandardOutput("nvx-provider-check")) return 2;
    const char* nothingElse = CheckingAProcess()
                                  ? "checked nothing else: the provider process did not greet"
                                  : "checked nothing else: the entry could not be bound";
    std::vector<Reported> lines;
    int counts[3] = {0, 0, 0};
    int status = 0;
    int only = options.onlyCase.empty() ? -1 : CaseNamed(options.onlyCase);
    std::vector<int> order;
    for (int caseIndex = 0; caseIndex < CaseCount; ++caseIndex)
        if (Applies(cases[caseIndex]) && (only < 0 || caseIndex == only))
            order.push_back(caseIndex);
    // The entry runs alone: when it cannot be bound, no other case runs.
    CaseBatch batch{order,
                    std::vector<FinishedCase>(order.size()),
                    std::unique_ptr<std::atomic<bool>[]>(new std::atomic<bool>[order.size()]()),
                    {},
                    0,
                    argc,
                    argv};
    std::size_t alone = !order.empty() && order[0] == EntryCase ? 1 : 0;
    for (std::size_t position = 0; position < order.size(); ++position) {
        int caseIndex = order[position];
        if (position == 0 && alone) RunCases(batch, 0, 1, 1);
        if (position == alone) RunCases(batch, alone, order.size(), options.jobs);
        if (!batch.done[position].load(std::memory_order_acquire))
            Stopped(lines, caseIndex, only);
        const Line& line = batch.finished[position].line;
        if (line.stopped) Stopped(lines, caseIndex, only);
        lines.push_back(Reported{cases[caseIndex].name, line, batch.finished[position].seconds});
        ++counts[line.level];
        // A pass's text is information; anything else's is what was seen.
        const char* format = line.text.empty()             ? "%s %s\n"
                             : line.level == Verdict::Pass ? "%s %s (%s)\n"
                                                           : "%s %s: %s\n";
        std::printf(format, LevelWord(line.level), cases[caseIndex].name, line.text.c_str());
        if (!nvx::FinishStandardOutput("nvx-provider-check")) {
            if (!options.junit.empty()) WriteJunit(lines, false);
            return 2;
        }

        if (line.unbound) {
            std::printf("%s\n", nothingElse);
            if (CheckingAProcess())
                std::fprintf(stderr, "nvx-provider-check: %s\n", line.text.c_str());
            else
                std::fprintf(stderr, "nvx-provider-check: %s: %s\n", options.file.c_str(),
                             line.text.c_str());
            status = 2;
            break;
        }
        if (caseIndex == EntryCase && line.level == Verdict::Fail) {
            std::printf("%s\n", nothingElse);
            status = 1;
            break;
        }
    }
    if (status == 0) {
        std::printf("%d %s: %d passed, %d with warnings, %d failed\n",
                    static_cast<int>(lines.size()), lines.size() == 1 ? "case" : "cases",
                    counts[Verdict::Pass], counts[Verdict::Warn], counts[Verdict::Fail]);
        status = counts[Verdict::Fail] > 0 ? 1 : 0;
    }
    // A report that did not reach its reader is no verdict.
    bool written = nvx::FinishStandardOutput("nvx-provider-check");
    if (!options.junit.empty() && !WriteJunit(lines, written)) return 2;
    return written ? status : 2;
}

}  // namespace nvx

int main(int argc, char** argv)
{
    nvx::SharedMemory memory;
    if (nvx::IsCaseChild(argc, argv, memory)) return nvx::RunCaseProcess(argc, argv, memory);
    return nvx::RunChecker(argc, argv);
}
