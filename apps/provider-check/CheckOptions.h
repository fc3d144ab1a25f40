// What the command line asks of the checker: set once by the program
// before any case runs, the same in the checker and in every case's process
// (which is started with the same arguments).
#ifndef NVX_CHECK_OPTIONS_H
#define NVX_CHECK_OPTIONS_H

#include <string>
#include <vector>

namespace nvx {

struct Options {
    std::vector<std::string> symbols{"IBM", "CSCO", "INTC", "BRCM", "BORL"};
    int timeoutSeconds = 5;
    long calls = 10000;
    std::string file;
    std::string command;
    std::string junit;
    std::string onlyCase;
    bool list = false;
};

extern Options options;

// True with --command: a provider process is checked, not a library.
bool CheckingAProcess();

// What the report names as checked: the file, or the command.
std::string Checked();

}  // namespace nvx

#endif
