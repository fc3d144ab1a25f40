// How the cases run: each in the checker, against a provider in a process
// of its own, and judged here from what the checker saw itself.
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
    bool stopped = false;  // not judged: the checker was asked to stop
};

// Runs every run of case `caseIndex`, each against a provider in a process
// of its own; the run that went worst stands for the case. `argc` and `argv` are the checker's own.
Line RunCase(int caseIndex, int argc, char** argv);

}  // namespace nvx

#endif
