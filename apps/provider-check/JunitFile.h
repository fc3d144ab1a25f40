// Where the checker may write its JUnit report: never over the provider it
// checks, nor over a file that holds anything but a report of its own, so
// that a slip on the command line (the two paths swapped) destroys nothing.
#ifndef NVX_CHECK_JUNIT_FILE_H
#define NVX_CHECK_JUNIT_FILE_H

#include <string>

namespace nvx {

// How every report the checker writes starts, and what each one's test
// cases are marked with; by these an earlier report is known.
extern const char JunitReportStart[];
extern const char JunitClassName[];

// Why the report may not be written to `path`: empty when it may (no such
// file yet, an empty file, or a report the checker wrote). `provider` is
// the library being checked, empty for a provider process.
std::string RefusedJunitPath(const std::string& path, const std::string& provider);

}  // namespace nvx

#endif
