// A provider process that writes a line no request asked for, for the tests
// of what the callers make of it:
//
//   stray_process VERSION BEHAVIOUR [every]
//
//   none         serves well
//   extra-line   writes its second reply twice, the second time with
//                another value, at once: two lines with the same id
//   late-answer  answers its second request a second time, late: when the
//                third has come, before it answers that
//   log-line     writes a log line when its third request has come, before
//                it answers it
//   wrong-id     answers its second request with the id of a third
//   idle-writer  writes a line whenever no request has come for 0.3 s
//                since its last reply
//
// It speaks the protocol's version VERSION, 1 or 2 (1 has no ids), plainly,
// without the project's helpers. A list gets the count of its symbols, a
// quote the sum of its symbol's bytes over 100 ("IBM": 2.16), every stray
// line the value 777: a value taken from the wrong line shows. Only the
// first process to ask misbehaves (it leaves the file "faulted" in the
// working directory), unless "every" is given.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include "faults_once.h"

namespace {

const int IdleMilliseconds = 300;

// Whether a request comes within `milliseconds`.
bool RequestWithin(int milliseconds)
{
#if defined(_WIN32)
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    for (int waited = 0;; waited += 10) {
        DWORD available = 0;
        // A broken pipe is the end of the input: fgets sees it at once.
        if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) || available > 0)
            return true;
        if (waited >= milliseconds) return false;
        Sleep(10);
    }
#else
    pollfd request{STDIN_FILENO, POLLIN, 0};
    return poll(&request, 1, milliseconds) != 0;
#endif
}

void Say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

struct Speaker {
    bool ids;

    // `RESULT "REPLY"`, after the id in version 2.
    std::string Reply(const std::string& id, const std::string& reply) const
    {
        return (ids ? id + " " : "") + "0 \"" + reply + "\"";
    }
};

std::string Answer(const std::string& code, const std::string& text)
{
    if (code == "1") {
        int symbols = 0;
        for (char c : text) symbols += c == '+';
        return std::to_string(symbols);
    }
    int sum = 0;
    for (char c : text) sum += static_cast<unsigned char>(c);
    char value[32];
    std::snprintf(value, sizeof value, "%d.%02d", sum / 100, sum % 100);
    return value;
}

}  // namespace

int main(int argc, char** argv)
{
    int version = argc >= 3 ? std::atoi(argv[1]) : 0;
    std::string behaviour = argc >= 3 ? argv[2] : "";
    if (version != 1 && version != 2) {
        std::fprintf(stderr, "usage: stray_process 1|2 BEHAVIOUR [every]\n");
        return 2;
    }
    bool every = argc == 4 && std::string(argv[3]) == "every";
    bool faults = behaviour != "none" && (every || FaultsNow());
    const Speaker speaker{version == 2};
    Say("NVX provider " + std::to_string(version));

    char line[16 * 1024];
    std::string secondId;
    for (int request = 1;; ++request) {
        if (faults && behaviour == "idle-writer" && request > 1)
            while (!RequestWithin(IdleMilliseconds)) Say(speaker.Reply("0", "777"));
        if (!std::fgets(line, sizeof line, stdin)) return 0;
        // [ID ]CODE "INPUT"
        std::string rest(line, std::strcspn(line, "\r\n"));
        std::string id;
        if (speaker.ids) {
            id = rest.substr(0, rest.find(' '));
            rest.erase(0, id.size() + 1);
        }
        std::string code = rest.substr(0, rest.find(' '));
        std::size_t quote = rest.find('"');
        std::string text =
            quote == std::string::npos ? "" : rest.substr(quote + 1, rest.size() - quote - 2);
        std::string reply = speaker.Reply(id, Answer(code, text));
        if (!faults) {
            Say(reply);
            continue;
        }
        if (request == 2) secondId = id;
        if (request == 2 && behaviour == "extra-line") reply += "\n" + speaker.Reply(id, "777");
        if (request == 2 && behaviour == "wrong-id") reply = speaker.Reply("3", Answer(code, text));
        if (request == 3 && behaviour == "late-answer") Say(speaker.Reply(secondId, "777"));
        if (request == 3 && behaviour == "log-line") Say("feed: reconnected, last 777");
        Say(reply);
    }
}
