// The checker's cases: what each asks of the provider and how its verdict
// is reached, in the checker, through a Session.
#ifndef NVX_CHECK_CASES_H
#define NVX_CHECK_CASES_H

#include <cstdint>
#include <string>

#include "Session.h"

namespace nvx {

// --- A case's verdict ----------------------------------------------------------

struct Verdict {
    enum Level { Pass, Warn, Fail } level = Pass;
    std::string text;  // what was seen, for anything but a pass; else extra information

    // Keeps the first report of the worst level seen.
    void Set(Level worse, const std::string& seen)
    {
        if (worse < level || (worse == level && !text.empty())) return;
        level = worse;
        text = seen;
    }
};

const char* LevelWord(Verdict::Level level);

// --- The cases --------------------------------------------------------------

// The request codes of the "other codes" case, one per run.
extern const std::int32_t OtherCodes[];

// What a case needs beyond a provider that answers calls. A provider
// process is given no memory: its reply is a line, which the checker reads
// into memory of its own, and no calling convention stands between them;
// but it can write between calls.
enum class Needs { Calls, Library, CheckedConvention, Process };

struct Case {
    const char* name;
    int runs;  // each run against a process of its own, in every layout
    void (*body)(Session&, int run, Verdict&);
    Needs needs = Needs::Calls;
};

extern const Case cases[];
extern const int CaseCount;
constexpr int EntryCase = 0;

// Whether the case applies to what is checked.
bool Applies(const Case& c);

// The index of the case that applies and has that name, or -1.
int CaseNamed(const std::string& name);

}  // namespace nvx

#endif
