// How the cases run: each in a process of its own (RunCaseHere, in
// CheckPlatform.h, is that process's side), judged here from how that
// process ended and what it reported.
#ifndef NVX_CHECK_RUNNER_H
#define NVX_CHECK_RUNNER_H

#include <string>

#include "Cases.h"

namespace nvx {

// One case's line in the report.
struct Line {
    Verdict::Level level;
    std::string text;
    bool unbound = false;
};

// Runs every run of case `caseIndex` in a process of its own; the run that
// went worst stands for the case. `argc` and `argv` are the checker's own.
Line RunCase(int caseIndex, int argc, char** argv);

}  // namespace nvx

#endif
