// A program's answer goes to standard output, and a full disk, a closed
// pipe or a closed descriptor must not pass for a complete one: a program
// ends through this check whatever it printed, its help and version too.
#ifndef NVX_OS_STANDARD_OUTPUT_H
#define NVX_OS_STANDARD_OUTPUT_H

namespace nvx {

// Flushes standard output. When it could not be written, now or before,
// says so on standard error, "<program>: cannot write the output: <why>",
// and returns false.
bool FinishStandardOutput(const char* program);

}  // namespace nvx

#endif
