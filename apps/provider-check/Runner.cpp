#include "Runner.h"

#include <memory>
#include <string>

#include "CheckOptions.h"
#include "CheckPlatform.h"
#include "ProcessProtocol.h"
#include "ProviderLibrary.h"
#include "Session.h"

namespace nvx {

namespace {

// With a command, the case's own process ends the provider process at the
// case's deadline and reports how the call in progress ended. It is given
// this much longer before it is killed itself: to end the provider process
// (ProviderProcess::EndGrace; a Windows process is waited for up to 5 s) and
// to report.
constexpr int ProcessEndingSeconds = 10;

const Layout layouts[] = {Layout::EndsAtNoAccess, Layout::StartsAfterNoAccess};
constexpr int LayoutCount = sizeof layouts / sizeof layouts[0];

// The entry case makes no call, and a provider process is given no buffer:
// one layout is all they need.
int LayoutsOf(int caseIndex)
{
    return caseIndex == EntryCase || CheckingAProcess() ? 1 : LayoutCount;
}

// This case process's verdict, which EndCase reports too.
Verdict caseVerdict;

void Report(const char* level, const std::string& text)
{
    std::string line = std::string(level) + "\t" + text;
    WriteReport(line.data(), line.size());
}

}  // namespace

void EndCase(const std::string& failure)
{
    caseVerdict.Set(Verdict::Fail, failure);
    Report(LevelWord(caseVerdict.level), caseVerdict.text);
    EndChild();
}

void RunCaseHere(int caseIndex, int childRun)
{
    PrepareChild();
    if (caseIndex < 0 || caseIndex >= CaseCount || childRun < 0) {
        Report("FAIL", "no such case");
        return;
    }
    int layoutCount = LayoutsOf(caseIndex);
    std::unique_ptr<Session> session;
    if (CheckingAProcess()) {
        std::string failure;
        bool unbound = false;
        int version = 0;
        session =
            OpenProcessSession(options.command, options.timeoutSeconds, failure, unbound, version);
        if (!session) {
            Report(unbound ? "UNBOUND" : "FAIL", failure);
            return;
        }
        if (caseIndex == EntryCase) {
            caseVerdict.text = "greeted \"" + nvx::Greeting(version) + "\"";
            if (version == 1)
                caseVerdict.Set(Verdict::Warn, caseVerdict.text + ": " + nvx::Version1Notice);
        }
    } else {
        char reason[256];
        void* library = nvx::LoadLibraryAtPath(options.file.c_str(), reason, sizeof reason);
        SetCallInProgress((std::string("resolving ") + nvx::ProviderEntryName).c_str());
        TProviderEntry* entry =
            library ? nvx::FindProviderEntry(library, reason, sizeof reason) : nullptr;
        if (!entry) {
            Report("UNBOUND", reason);
            return;
        }
        session = OpenLibrarySession(entry, layouts[childRun % layoutCount]);
        if (caseIndex == EntryCase)
            caseVerdict.text = std::string("found as ") + nvx::ProviderEntryName;
    }
    cases[caseIndex].body(*session, childRun / layoutCount, caseVerdict);
    Report(LevelWord(caseVerdict.level), caseVerdict.text);
}

// --- ReportReader -------------------------------------------------------------

ReportReader::ReportReader(unsigned long processId) : tag_(std::to_string(processId) + "\t") {}

bool ReportReader::Take(const char* data, std::size_t size)
{
    // A report line is one write of at most 4096 bytes.
    const std::size_t longestLine = 4096;
    taken_ += size;
    for (const char* at = data; at < data + size; ++at) {
        if (*at == '\n') {
            EndLine();
        } else if (line_.size() < longestLine) {
            line_ += *at;
        } else {
            lineTooLong_ = true;
        }
    }
    return taken_ <= ReportChannelLimit;
}

void ReportReader::EndLine()
{
    std::size_t tab = line_.find('\t', tag_.size());
    if (!reported_ && !lineTooLong_ && line_.compare(0, tag_.size(), tag_) == 0 &&
        tab != std::string::npos) {
        reported_ = true;
        kind_ = line_.substr(tag_.size(), tab - tag_.size());
        text_ = line_.substr(tab + 1);
    }
    line_.clear();
    lineTooLong_ = false;
}

namespace {

// --- The checker's side -----------------------------------------------------

Line Judge(const ChildOutcome& child)
{
    bool fault = child.reported && child.kind == "FAULT";
    switch (child.how) {
        case ChildOutcome::TimedOut:
            return {Verdict::Fail, "no answer in " + std::to_string(options.timeoutSeconds) +
                                       " s; every call must return"};
        case ChildOutcome::Flooded:
            return {Verdict::Fail,
                    "wrote more than " +
                        std::to_string(ReportReader::ReportChannelLimit / (1 << 20)) +
                        " MiB into the checker's report channel, a descriptor it was never " +
                        "given; write only into what the provider opened itself"};
        case ChildOutcome::Crashed:
            if (fault) return {Verdict::Fail, child.text + " [" + child.crashName + "]"};
            return {Verdict::Fail, "crashed with " + child.crashName};
        case ChildOutcome::Exited:
            break;
    }
    if (child.exitStatus != 0 || !child.reported || fault)
        return {Verdict::Fail, "the process exited with status " +
                                   std::to_string(child.exitStatus) +
                                   (fault ? " after: " + child.text : " during a call") +
                                   "; a provider must return from every call"};
    if (child.kind == "UNBOUND") return {Verdict::Fail, child.text, true};
    if (child.kind == "PASS") return {Verdict::Pass, child.text};
    if (child.kind == "WARN") return {Verdict::Warn, child.text};
    return {Verdict::Fail, child.text};
}

}  // namespace

// The run that went worst stands for the case, and the first failing one
// ends it; a failing run of a case with several names the request code it
// made.
Line RunCase(int caseIndex, int argc, char** argv)
{
    Line worst{Verdict::Pass, ""};
    int layoutCount = LayoutsOf(caseIndex);
    int timeoutSeconds = options.timeoutSeconds + (CheckingAProcess() ? ProcessEndingSeconds : 0);
    for (int childRun = 0; childRun < cases[caseIndex].runs * layoutCount; ++childRun) {
        Line line = Judge(RunInChild(caseIndex, childRun, timeoutSeconds, argc, argv));
        int run = childRun / layoutCount;
        if (cases[caseIndex].runs > 1 && line.level != Verdict::Pass &&
            line.text.compare(0, 5, "code ") != 0)
            line.text = "code " + std::to_string(OtherCodes[run]) + ": " + line.text;
        if (childRun == 0 || line.level > worst.level) worst = line;
        if (worst.level == Verdict::Fail) break;
    }
    return worst;
}

}  // namespace nvx
