// For the fixture processes that fault once in a run: the first process to
// ask, in the working directory, faults; it leaves the file "faulted" there,
// and the processes after it serve well, so that a test sees what a single
// fault costs.
#ifndef NVX_TESTS_FAULTS_ONCE_H
#define NVX_TESTS_FAULTS_ONCE_H

#include <cstdio>

inline bool FaultsNow()
{
    const char faulted[] = "faulted";
    if (std::FILE* done = std::fopen(faulted, "r")) {
        std::fclose(done);
        return false;
    }
    if (std::FILE* done = std::fopen(faulted, "w")) std::fclose(done);
    return true;
}

#endif
