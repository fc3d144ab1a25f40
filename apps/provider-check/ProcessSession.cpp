// A provider process's calls, each a request line and its reply line
// (ProviderProcess.h), all within the deadline of the case; whatever the
// process writes unasked fails the call it is found before. The checker
// speaks to the process itself: nothing stands between the two that the
// process could write a verdict into.
#include <chrono>

#include "ProviderProcess.h"
#include "Session.h"

namespace nvx {

namespace {

using Clock = std::chrono::steady_clock;
using nvx::ProcessError;
using nvx::ProcessFault;
using Allowance = nvx::ProviderProcess::Allowance;

// The faults that leave nothing to check, as a library that cannot be
// bound does; a crash or a hang is a failure.
bool Unbound(ProcessFault fault)
{
    return fault == ProcessFault::CannotStart || fault == ProcessFault::Refused ||
           fault == ProcessFault::WrongGreeting || fault == ProcessFault::LineTooLong ||
           fault == ProcessFault::Ended;
}

class ProcessSession : public Session {
public:
    explicit ProcessSession(int timeoutSeconds)
        : timeoutSeconds_(timeoutSeconds),
          deadline_(Clock::now() + std::chrono::seconds(timeoutSeconds))
    {
    }

    void Start(const std::string& command)
    {
        // Whatever a process writes unasked fails it, found before the next
        // request rather than in a reply's place.
        process_.CheckQuietBeforeEachRequest(true);
        ProcessError error;
        if (process_.Start(command, Left(), error)) return;
        std::string failure;
        std::string seen = "the provider process " + error.seen;
        switch (error.fault) {
            case ProcessFault::TimedOut:
                failure = "the provider process sent no greeting in " + Seconds() +
                          "; greet with \"" + nvx::Greeting(nvx::NewestProtocol) + "\" at once";
                break;
            case ProcessFault::Crashed:
            case ProcessFault::Ended:
                failure = seen + " before its greeting";
                break;
            case ProcessFault::LineTooLong:
                failure = seen + " as its greeting";
                break;
            default:
                failure = seen;
        }
        if (Unbound(error.fault)) EndUnbound(failure);
        EndCase(failure);
    }

    Reply Call(std::int32_t code, const std::string& input) override
    {
        ProcessError error;
        std::int32_t result = 0;
        auto start = Clock::now();
        bool answered = process_.Call(code, input, Left(), result, reply_, error);
        lastCall_ = Clock::now() - start;
        if (!answered) EndCase(Describe(code, input) + ": " + CallFailure(error));
        // The line holds the reply's text alone: its terminator is not sent.
        std::size_t most = nvx::ReplyLimit(code) - 1;
        if (reply_.size() > most) {
            process_.Stop(Allowance(0));
            EndCase(Describe(code, input) + ": the reply is " + std::to_string(reply_.size()) +
                    " characters, " + Shown(reply_) + ", more than the " + std::to_string(most) +
                    " that its " + std::to_string(most + 1) +
                    "-byte limit holds with the terminator; keep the reply within " +
                    std::to_string(most) + " characters");
        }
        // A client reads the text up to its first NUL.
        return Reply{result, reply_.substr(0, reply_.find('\0')), true};
    }

    // The process is given its end of input and a moment to end on its
    // own; how it takes that is no part of the contract.
    void Finish() override { process_.Stop(nvx::ProviderProcess::EndGrace); }

    int Version() const { return process_.Version(); }

    // A reply line, once read, is the checker's own copy: it cannot change.
    std::string LastReplyBytes() const override { return reply_; }

    long StackLeft() const override { return 0; }

    double LastCallNanoseconds() const override
    {
        return std::chrono::duration<double, std::nano>(lastCall_).count();
    }

private:
    Allowance Left() const
    {
        auto left = std::chrono::ceil<Allowance>(deadline_ - Clock::now());
        return left.count() > 0 ? left : Allowance(0);
    }

    std::string Seconds() const { return std::to_string(timeoutSeconds_) + " s"; }

    std::string CallFailure(const ProcessError& error) const
    {
        std::string seen = "the provider process " + error.seen;
        switch (error.fault) {
            case ProcessFault::TimedOut:
                return "no answer in " + Seconds() + "; every call must return";
            case ProcessFault::Crashed:
            case ProcessFault::Ended:
                return seen + "; answer every request, and end only at the end of the input";
            case ProcessFault::Malformed:
            case ProcessFault::LineTooLong:
                return seen + "; answer each request with one line, " + ReplyShape();
            case ProcessFault::Stray:
                return seen + "; answer each request with one line, " + ReplyShape() +
                       ", and write nothing unasked";
            default:
                return seen;
        }
    }

    std::string ReplyShape() const
    {
        return process_.Version() == 1 ? "RESULT \"REPLY\""
                                       : "ID RESULT \"REPLY\" with its request's ID";
    }

    int timeoutSeconds_;
    Clock::time_point deadline_;
    nvx::ProviderProcess process_;
    std::string reply_;
    Clock::duration lastCall_{};
};

}  // namespace

std::unique_ptr<Session> OpenProcessSession(const std::string& command, int timeoutSeconds,
                                            int& version)
{
    auto session = std::make_unique<ProcessSession>(timeoutSeconds);
    session->Start(command);
    version = session->Version();
    return session;
}

}  // namespace nvx
