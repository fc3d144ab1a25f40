// The report as JUnit XML, for a CI system to read.
#ifndef NVX_CHECK_JUNIT_REPORT_H
#define NVX_CHECK_JUNIT_REPORT_H

#include <vector>

#include "Runner.h"

namespace nvx {

struct Reported {
    const char* name;
    Line line;
    double seconds;
};

// One test suite named after the provider's file (or command), one test case per report
// line: a FAIL has a failure with the line's message; a WARN passes, its
// message in system-out, as a pass's information is. Until the check has
// finished, the file says so as an error, so that a checker that is killed
// or stopped leaves no report that reads as a success.
bool WriteJunit(const std::vector<Reported>& lines, bool finished);

}  // namespace nvx

#endif
