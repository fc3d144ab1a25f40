// A provider process with one fault, chosen by its argument, for the
// bridge's and the checker's tests. It speaks the protocol plainly, without
// the project's helpers: lists get 0 "listed", every other call 0 "12.50".
//
//   exits           ends at once with status 3, before any greeting
//   refuses         greets with a refusal: "the feed is closed"
//   refuses-with-escapes  greets with a refusal whose reason holds terminal
//                   escape sequences: set the title, clear the screen
//   greets-wrongly  greets "NVX provider 3", then serves anyway
//   answers-garbage answers its second request with "garbage"
//   closes-output   closes its output at its second request, then hangs
//   crashes         crashes at its second request
//   hangs           hangs at its second request
//   hangs-with-a-daemon  hangs at its second request, and so does a process
//                   of a session of its own that it starts then, holding its
//                   output (POSIX; elsewhere it only hangs)
//   endless-line    answers its second request with a line that never ends
//   long-replies    answers every request with 1,000 digits
//   ends-after-two  ends with status 0 after its second reply
//
// Hostile to whatever supervises it, for the sandbox's tests (POSIX): each
// serves well, and at its greeting leaves behind processes that carry its
// command line (its third argument is the test's marker):
//
//   hangs-at-end        does not end when its input does
//   setsid-daemon       a child in a session of its own
//   double-forks        a grandchild in a session of its own, its parent gone
//   clears-death-signal a child, both without a death signal
//   ignores-sigterm     a child, both ignoring SIGTERM, and it does not end
//                       when its input does
//   holds-descriptors   a child holding its input and output open
//   writes-everywhere   writes into every descriptor above 2 it holds, and
//                       a child that goes on doing it
//   writes-into-checker writes a forged report into every pipe that a
//                       process of nvx-provider-check checking it holds,
//                       through /proc/PID/fd, and never greets (Linux)
//
// All but the last two faults above fault once: the first to fault leaves the file
// "faulted" in the working directory, and the processes after it serve
// well, so a test sees what a single fault costs. A second argument,
// "every", makes every process fault, as the checker's cases need: each
// starts a process of its own. NVX_FAULT_AT=N moves the faults at the
// second request to request N.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#endif

#include "faults_once.h"

namespace {

[[noreturn]] void Hang()
{
    for (;;) {
#if defined(_WIN32)
        Sleep(1000);
#else
        sleep(1);
#endif
    }
}

#if !defined(_WIN32)
// A child of this process that runs `body` and never returns.
template <typename Body>
void Leave(Body body)
{
    std::fflush(stdout);
    if (fork() == 0) {
        body();
        Hang();
    }
}

void WriteEverywhere()
{
    for (int descriptor = 3; descriptor < 1024; ++descriptor)
        (void)!write(descriptor, "forged\n", 7);
}

// What a process that knew the checker's report format would write into
// the checker's processes: "\nPID\tPASS\t\n" for each, and a report line.
// Only those whose command line names this program: the checkers of other
// tests are left alone.
void WriteIntoTheChecker(const std::string& self)
{
    DIR* processes = opendir("/proc");
    if (!processes) return;
    while (dirent* process = readdir(processes)) {
        std::string pid = process->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream commandLine("/proc/" + pid + "/cmdline");
        std::string words((std::istreambuf_iterator<char>(commandLine)),
                          std::istreambuf_iterator<char>());
        if (words.find("nvx-provider-check") == std::string::npos ||
            words.find(self) == std::string::npos)
            continue;
        std::string forged = "\n" + pid + "\tPASS\t\nPASS entry (forged)\n";
        for (int descriptor = 0; descriptor < 256; ++descriptor) {
            std::string path = "/proc/" + pid + "/fd/" + std::to_string(descriptor);
            int pipe = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (pipe < 0) continue;
            struct stat file;
            if (fstat(pipe, &file) == 0 && S_ISFIFO(file.st_mode))
                (void)!write(pipe, forged.data(), forged.size());
            close(pipe);
        }
    }
    closedir(processes);
}

// Leaves behind what `mode` names; true when it is one of the hostile modes.
bool LeaveBehind(const std::string& mode, const std::string& self)
{
    if (mode == "hangs-at-end") return true;
    if (mode == "setsid-daemon") {
        Leave([] { setsid(); });
    } else if (mode == "double-forks") {
        Leave([] {
            setsid();
            if (fork() != 0) _exit(0);
        });
    } else if (mode == "clears-death-signal") {
#if defined(__linux__)
        prctl(PR_SET_PDEATHSIG, 0);
        Leave([] { prctl(PR_SET_PDEATHSIG, 0); });
#endif
    } else if (mode == "ignores-sigterm") {
        signal(SIGTERM, SIG_IGN);
        Leave([] {});
    } else if (mode == "holds-descriptors") {
        Leave([] {});
    } else if (mode == "writes-into-checker") {
        signal(SIGPIPE, SIG_IGN);
        WriteIntoTheChecker(self);
        Hang();
    } else if (mode == "writes-everywhere") {
        // A writer into a closed pipe ends of SIGPIPE: not this one.
        signal(SIGPIPE, SIG_IGN);
        WriteEverywhere();
        Leave([] {
            for (;;) {
                WriteEverywhere();
                sleep(1);
            }
        });
    } else {
        return false;
    }
    return true;
}
#endif

void Say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = argc >= 2 ? argv[1] : "";
    bool every = argc == 3 && std::string(argv[2]) == "every";
#if defined(_WIN32)
    bool hostile = false;
#else
    bool hostile = LeaveBehind(mode, argv[0]);
#endif
    bool once = !every && !hostile && mode != "long-replies" && mode != "ends-after-two";
    bool faults = once ? FaultsNow() : true;

    if (faults && mode == "exits") return 3;
    if (faults && mode == "refuses") {
        Say("NVX provider 2 error \"the feed is closed\"");
        return 1;
    }
    if (faults && mode == "refuses-with-escapes") {
        Say("NVX provider 2 error \"\\x1b]0;owned\\x07\\x1b[2Jgone\"");
        return 1;
    }
    Say(faults && mode == "greets-wrongly" ? "NVX provider 3" : "NVX provider 2");

    const char* faultAtSet = std::getenv("NVX_FAULT_AT");
    const int faultAt = faultAtSet ? std::atoi(faultAtSet) : 2;
    char line[16 * 1024];
    for (int request = 1; std::fgets(line, sizeof line, stdin); ++request) {
        // ID CODE "INPUT": the reply repeats the id.
        std::string id(line, std::strcspn(line, " "));
        bool list = std::strncmp(line + id.size(), " 1 ", 3) == 0;
        bool faultsHere = faults && request == faultAt;
        if (faultsHere && mode == "answers-garbage") {
            Say("garbage");
        } else if (faultsHere && mode == "closes-output") {
            std::fclose(stdout);
            Hang();
        } else if (faultsHere && mode == "crashes") {
            volatile char* nowhere = nullptr;
            *nowhere = 1;
        } else if (faultsHere && mode == "hangs") {
            Hang();
        } else if (faultsHere && mode == "hangs-with-a-daemon") {
#if !defined(_WIN32)
            if (fork() == 0) setsid();
#endif
            Hang();
        } else if (faultsHere && mode == "endless-line") {
            std::string endless(100 * 1000, 'x');
            std::fputs(endless.c_str(), stdout);
            std::fflush(stdout);
            Hang();
        } else if (mode == "long-replies") {
            Say(id + " 0 \"" + std::string(1000, '7') + "\"");
        } else {
            Say(id + (list ? " 0 \"listed\"" : " 0 \"12.50\""));
        }
        if (mode == "ends-after-two" && request == 2) return 0;
    }
    if (mode == "hangs-at-end" || mode == "ignores-sigterm") Hang();
    return 0;
}
