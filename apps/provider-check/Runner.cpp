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

const Layout layouts[] = {Layout::EndsAtNoAccess, Layout::StartsAfterNoAccess};
constexpr int LayoutCount = sizeof layouts / sizeof layouts[0];

// The entry case makes no call, and a provider process is given no buffer:
// one layout is all they need.
int LayoutsOf(int caseIndex)
{
    return caseIndex == EntryCase || CheckingAProcess() ? 1 : LayoutCount;
}

// One run of a case, judged here from what the checker saw itself.
Line RunOnce(int caseIndex, int childRun, int argc, char** argv)
{
    int layoutCount = LayoutsOf(caseIndex);
    Verdict verdict;
    try {
        std::unique_ptr<Session> session;
        if (CheckingAProcess()) {
            int version = 0;
            session = OpenProcessSession(options.command, options.timeoutSeconds, version);
            if (caseIndex == EntryCase) {
                verdict.text = "greeted \"" + nvx::Greeting(version) + "\"";
                if (version == 1)
                    verdict.Set(Verdict::Warn, verdict.text + ": " + nvx::Version1Notice);
            }
        } else {
            session = OpenLibrarySession(layouts[childRun % layoutCount], options.timeoutSeconds,
                                         argc, argv);
            if (caseIndex == EntryCase)
                verdict.text = std::string("found as ") + nvx::ProviderEntryName;
        }
        cases[caseIndex].body(*session, childRun / layoutCount, verdict);
        session->Finish();
    } catch (const CaseEnded& ended) {
        // A call cut short by the request to stop is no failure of the
        // provider's.
        if (StopRequest()) return {Verdict::Fail, "", false, true};
        if (ended.unbound) return {Verdict::Fail, ended.failure, true};
        verdict.Set(Verdict::Fail, ended.failure);
    } catch (const CaseStopped&) {
        return {Verdict::Fail, "", false, true};
    }
    return {verdict.level, verdict.text};
}

}  // namespace

// The run that went worst stands for the case, and the first failing one
// ends it; a failing run of a case with several names the request code it
// made.
Line RunCase(int caseIndex, int argc, char** argv)
{
    Line worst{Verdict::Pass, ""};
    int layoutCount = LayoutsOf(caseIndex);
    for (int childRun = 0; childRun < cases[caseIndex].runs * layoutCount; ++childRun) {
        Line line = RunOnce(caseIndex, childRun, argc, argv);
        if (line.stopped || line.unbound) return line;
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
