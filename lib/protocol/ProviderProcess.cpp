/*
 * Runs a child process and speaks to it in lines: a greeting once, then one request line and one
 * reply line per call. Start() launches the child and reads its greeting, which sets the version;
 * Call() then writes a request, reads a line through ReadLine() and has ParseReply() match it to
 * the request. Failures go through Fail() or Lost(), which end the child and clear the line
 * buffer, so after a false return Start() must succeed before a call can. The call's code and
 * input are kept as members so that messages from any depth can name them.
 */
#include "ProviderProcess.h"

#include <algorithm>
#include <cstdio>

#include "ProcessPlatform.h"

namespace nvx {

namespace {

using Clock = std::chrono::steady_clock;

// Room asked of lines_ for a read and, with the same value, the most that read may store there;
// the two must stay equal or a read could run past the room.
constexpr std::size_t ReadChunk = 64 * 1024;

// "10 s", "1.5 s", "0.25 s", with "." whatever the program's locale.
std::string Seconds(ProviderProcess::Allowance allowance)
{
    long long milliseconds = allowance.count();
    std::string shown = std::to_string(milliseconds / 1000);
    // With 1500 ms the remainder 500 gives ".500", trimmed to "1.5"; 250 ms gives "0.25". The
    // remainder is not zero, so the trimming stops at one of its digits and never reaches the dot.
    // Whole seconds skip this block, which is why "10" keeps its zero.
    if (milliseconds % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03lld", milliseconds % 1000);
        shown += fraction;
        while (shown.back() == '0') shown.pop_back();
    }
    return shown + " s";
}

}  // namespace

// Ends the child with no grace, for a pointer that child_ still owns when it is reset or
// destroyed. Stop(), Fail() and Lost() release the pointer first and choose their own deadline.
void ProcessChildEnd::operator()(ProcessChild* child) const
{
    EndChild(child, Clock::now());
}

// `seen` and `text` are taken by value because callers build them from views into lines_: they are
// complete strings before the buffer is cleared here. The false it returns lets a caller report
// and leave in one statement.
bool ProviderProcess::Fail(ProcessError& error, ProcessFault fault, std::string seen,
                           std::string text, Deadline endBy)
{
    // There may be no child, after a failed launch or a call while nothing runs. Releasing first
    // keeps the deleter from ending the same child twice.
    if (child_) EndChild(child_.release(), endBy);
    lines_.Clear();
    error.fault = fault;
    error.seen = std::move(seen);
    error.text = std::move(text);
    return false;
}

// `code 2 IBM` for the call in progress; empty while the greeting is read.
std::string ProviderProcess::Request() const
{
    // callInput_ is a view of the caller's text and calling_ stays true after a call returns, so
    // this may be used only from within Start() or Call().
    return calling_ ? ShownCall(callCode_, callInput_) : "";
}

// Its output ended or it stopped reading: it has most likely ended, and
// how is worth waiting a moment for. `closed` says what it did when it is
// still running.
bool ProviderProcess::Lost(ProcessError& error, Deadline deadline, const char* closed)
{
    std::string request = Request();
    // The wait never outlasts the call: with 10 s left it is EndGrace, 2 s, and with 300 ms left
    // it is 300 ms.
    Deadline endBy = std::min(deadline, Clock::now() + EndGrace);
    ChildEnding ending = EndChild(child_.release(), endBy);
    lines_.Clear();
    std::string during = request.empty() ? "before its greeting" : "during " + request;
    error.fault = ending.crashed ? ProcessFault::Crashed : ProcessFault::Ended;
    error.seen = ending.onItsOwn ? "ended (" + ending.how + ")" : closed;
    error.text = "provider process " + error.seen + " " + during;
    return false;
}

bool ProviderProcess::Start(const std::string& command, Allowance allowance, ProcessError& error,
                            const std::vector<std::string>& environment)
{
    // Ends an earlier child without grace and drops its unread bytes, which would otherwise be
    // read as the new one's greeting.
    Stop(Allowance(0));
    Status status;
    ChildProgram program;
    program.command = command;
    program.environment = environment;
    ProcessChild* child = LaunchChild(program, status);
    if (!child)
        return Fail(error, ProcessFault::CannotStart, "could not be started: " + status.reason(),
                    "cannot start the provider process: " + status.reason(), Clock::now());
    child_.reset(child);
    // Ids count from 1 again for each process; digits left from a longer id lie beyond the length
    // and are ignored.
    nextId_[0] = '1';
    nextIdLength_ = 1;

    std::string_view line;
    // Must come before ReadLine(), whose messages would otherwise name the last call, through a
    // view that may no longer be valid.
    calling_ = false;
    if (!ReadLine(Clock::now() + allowance, allowance, line, error)) return false;
    std::string text;
    switch (ParseGreeting(line, version_, text)) {
        case GreetingKind::Ready:
            break;
        case GreetingKind::Refused:
            return Fail(error, ProcessFault::Refused, "refused: " + text, text, Clock::now());
        case GreetingKind::Wrong: {
            std::string seen = "greeted \"" + text + "\", not \"" + Greeting(NewestProtocol) + "\"";
            return Fail(error, ProcessFault::WrongGreeting, seen, "provider process " + seen,
                        Clock::now());
        }
    }
    // Catches only what arrived in the same read as the greeting. Left in the buffer, it would be
    // taken for the first reply.
    if (lines_.Pending()) {
        const char* seen = "wrote before it was called, after its greeting";
        return Fail(error, ProcessFault::Stray, seen, std::string("provider process ") + seen,
                    Clock::now());
    }
    return true;
}

// Whatever the process wrote since its last reply, taken without waiting:
// with no request outstanding, any of it is a fault.
bool ProviderProcess::Quiet(Deadline deadline, ProcessError& error)
{
    // The read's deadline is the present moment, so TimedOut is the good outcome here: nothing was
    // waiting. `deadline` is the call's own and serves only Lost(). Bytes that do arrive are never
    // passed to lines_.Added(), so they cannot become a line; the first line of them is quoted in
    // the fault.
    std::size_t got = 0;
    Status status;
    char* space = lines_.Space(ReadChunk);
    switch (ReadFromChild(*child_, space, ReadChunk, got, Clock::now(), status)) {
        case IoResult::TimedOut:
            return true;
        case IoResult::Done: {
            std::string_view written(space, got);
            std::string seen = "wrote \"" + ShownText(written.substr(0, written.find('\n'))) +
                               "\" while no request was outstanding";
            return Fail(error, ProcessFault::Stray, seen,
                        "provider process " + seen + ", before " + Request(), Clock::now());
        }
        case IoResult::Closed:
            return Lost(error, deadline, "closed its output");
        case IoResult::Failed:
            break;
    }
    return Fail(error, ProcessFault::Ended, "could not be read from: " + status.reason(),
                "cannot read from the provider process: " + status.reason(), Clock::now());
}

bool ProviderProcess::Call(std::int32_t code, std::string_view input, Allowance allowance,
                           std::int32_t& result, std::string_view& reply, ProcessError& error)
{
    if (!child_)
        return Fail(error, ProcessFault::Ended, "is not running", "provider process is not running",
                    Clock::now());
    // One point in time covers the quiet check, the write and the read together, so a slow write
    // leaves less time for the reply.
    Deadline deadline = Clock::now() + allowance;
    // Set before Quiet(), whose faults already name this call. The input is not copied and must
    // stay valid until the call returns.
    calling_ = true;
    callCode_ = code;
    callInput_ = input;
    // Version 1 replies carry no id, so a leftover line would pass for this call's reply.
    if ((version_ == 1 || checkQuiet_) && !Quiet(deadline, error)) return false;
    std::string_view id = version_ == 1 ? std::string_view() : NextId();
    std::string_view request;
    if (char* end = PutPlainLine(plainRequest_, sizeof plainRequest_, id, code, input)) {
        request = std::string_view(plainRequest_, static_cast<std::size_t>(end - plainRequest_));
    } else {
        // Reached when PutPlainLine() returns null; the string is a member, so its storage can
        // serve later calls.
        request_.clear();
        AppendIdentified(request_, id, code, input);
        request = request_;
    }

    Status status;
    switch (WriteToChild(*child_, request.data(), request.size(), deadline, status)) {
        case IoResult::Done:
            break;
        case IoResult::Closed:
            return Lost(error, deadline, "closed its input");
        case IoResult::TimedOut:
            return Fail(error, ProcessFault::TimedOut,
                        "did not read its input within " + Seconds(allowance),
                        "provider process took longer than " + Seconds(allowance) + " on " +
                            ShownCall(code, input) + ": it does not read its input",
                        Clock::now());
        case IoResult::Failed:
            return Fail(error, ProcessFault::Ended, "could not be written to: " + status.reason(),
                        "cannot write to the provider process: " + status.reason(), Clock::now());
    }

    std::string_view line;
    if (!ReadLine(deadline, allowance, line, error)) return false;
    if (!ParseReply(line, id, result, reply, error)) return false;
    // `result` and `reply` are already filled at this point, so a caller must go by the return
    // value and not by them.
    if (lines_.Pending())
        return Fail(
            error, ProcessFault::Stray, "answered with more than one line",
            "provider process answered " + ShownCall(code, input) + " with more than one line",
            Clock::now());
    // `id` is a view into nextId_, so the digits may change only after ParseReply() has compared
    // them.
    StepId();
    return true;
}

// Counted up in its digits, which costs a round trip less than writing a
// number anew; after 20 nines (never reached) it would start again at 1.
void ProviderProcess::StepId()
{
    // Trailing nines become zeros and the digit before them goes up: "199" turns into "100", then
    // "200". When all are nines, "99" becomes "00", gains a zero and gets a leading 1: "100".
    std::size_t at = nextIdLength_;
    while (at > 0 && nextId_[at - 1] == '9') nextId_[--at] = '0';
    if (at > 0) {
        ++nextId_[at - 1];
    } else if (nextIdLength_ < MaxIdDigits) {
        nextId_[nextIdLength_++] = '0';
        nextId_[0] = '1';
    } else {
        nextId_[0] = '1';
        nextIdLength_ = 1;
    }
}

// Passing a string_view selects the other overload, which does the work. The copy outlives the
// buffers, and `reply` is left as it was on failure.
bool ProviderProcess::Call(std::int32_t code, std::string_view input, Allowance allowance,
                           std::int32_t& result, std::string& reply, ProcessError& error)
{
    std::string_view view;
    if (!Call(code, input, allowance, result, view, error)) return false;
    reply.assign(view.data(), view.size());
    return true;
}

// The reply to the request outstanding, `awaited`, or the fault that
// `line` is not.
bool ProviderProcess::ParseReply(std::string_view line, std::string_view awaited,
                                 std::int32_t& result, std::string_view& reply, ProcessError& error)
{
    // The plain parser is tried first. If it declines the line or finds another id, the full
    // parser reads the line again from its start and settles which fault it is.
    std::string_view id;
    if (ParsePlainLine(line, version_, id, result, reply) && (version_ == 1 || id == awaited))
        return true;
    std::string problem;
    // Escaped text is decoded into unescaped_, so `reply` may point there or into the line itself;
    // both last only until the object is used again.
    bool parsed = version_ == 1 ? ParseNumberAndTextLine(line, result, reply, unescaped_, problem)
                                : ParseIdentifiedLine(line, id, result, reply, unescaped_, problem);
    if (!parsed)
        return Fail(error, ProcessFault::Malformed,
                    "answered \"" + ShownText(line) + "\", which is no reply line: " + problem,
                    "provider process answered " + Request() + " with a bad line: " + problem,
                    Clock::now());
    // Awaiting 7 and getting a well-formed line with id 6 ends as Stray, "id 6, not 7", rather
    // than Malformed.
    if (version_ == 1 || id == awaited) return true;
    std::string ids = "id " + std::string(id) + ", not " + std::string(awaited);
    return Fail(error, ProcessFault::Stray, "answered with " + ids,
                "provider process answered " + Request() + " with " + ids +
                    ": the line answers no request outstanding",
                Clock::now());
}

bool ProviderProcess::ReadLine(Deadline deadline, Allowance allowance, std::string_view& line,
                               ProcessError& error)
{
    for (;;) {
        bool whole = lines_.Next(line);
        // The second test stops a child that writes on without a newline, so the buffer does not
        // keep growing until the deadline.
        if ((whole && line.size() > MaxLineBytes) || (!whole && lines_.Overlong())) {
            std::string seen = "wrote a line of over " + std::to_string(MaxLineBytes) + " bytes";
            return Fail(error, ProcessFault::LineTooLong, seen,
                        "provider process " + seen + " " +
                            (calling_ ? "for " + Request() : "as its greeting"),
                        Clock::now());
        }
        if (whole) return true;

        std::size_t got = 0;
        Status status;
        // Each turn uses the same deadline, so a line that trickles in gains no extra time.
        switch (ReadFromChildOrEnd(*child_, lines_.Space(ReadChunk), ReadChunk, got, deadline,
                                   status)) {
            case IoResult::Done:
                lines_.Added(got);
                break;
            case IoResult::Closed:
                // A line cut off before its newline is dropped here and never handed on as a
                // reply.
                return Lost(error, deadline, "closed its output");
            case IoResult::TimedOut:
                return Fail(error, ProcessFault::TimedOut,
                            (calling_ ? "took longer than " : "sent no greeting within ") +
                                Seconds(allowance),
                            calling_
                                ? "provider process took longer than " + Seconds(allowance) +
                                      " on " + Request()
                                : "provider process sent no greeting within " + Seconds(allowance),
                            Clock::now());
            case IoResult::Failed:
                return Fail(
                    error, ProcessFault::Ended, "could not be read from: " + status.reason(),
                    "cannot read from the provider process: " + status.reason(), Clock::now());
        }
    }
}

void ProviderProcess::Stop(Allowance grace)
{
    // Works without a child too. Clearing the buffer also ends the life of a reply view from an
    // earlier call.
    if (child_) EndChild(child_.release(), Clock::now() + grace);
    lines_.Clear();
}

}  // namespace nvx
