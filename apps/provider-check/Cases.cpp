#include "Cases.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "CheckOptions.h"
#include "CheckPlatform.h"
#include "ProviderContract.h"
#include "TextEscape.h"

namespace nvx {

const char* LevelWord(Verdict::Level level)
{
    return level == Verdict::Pass ? "PASS" : level == Verdict::Warn ? "WARN" : "FAIL";
}

namespace {

std::string ListOf(const std::vector<std::string>& symbols)
{
    std::string list;
    for (const std::string& symbol : symbols) list += symbol + "+";
    return list;
}

// 300 symbols of 10 characters, nvx::ListTextLimit characters in all. A
// symbol may hold "+" (the client keeps "A+B" as one), so a third are plain,
// a third hold "+" between digits and a third are nothing but "+": the text
// splits into far more than 300 pieces, empty ones included.
std::string FullList()
{
    std::string list;
    char symbol[16];
    for (int i = 0; i < MaxSymbols; ++i) {
        if (i % 3 == 0) std::snprintf(symbol, sizeof symbol, "Q%09d", i);
        if (i % 3 == 1) std::snprintf(symbol, sizeof symbol, "%04d+%05d", i, i);
        if (i % 3 == 2) std::snprintf(symbol, sizeof symbol, "++++++++++");
        list += std::string(symbol) + "+";
    }
    return list;
}

std::string UnlistedSymbol()
{
    for (int i = 0;; ++i) {
        std::string symbol = "UNLISTED" + std::to_string(i);
        if (std::find(options.symbols.begin(), options.symbols.end(), symbol) ==
            options.symbols.end())
            return symbol;
    }
}

// The client reads the reply with this same function; "inf" and "nan" read
// as numbers there, but are no decimal value.
bool StartsWithDecimalNumber(const std::string& text)
{
    std::size_t used = 0;
    double value = nvx::ParseQuoteNumber(text.data(), text.size(), &used);
    return used > 0 && !std::isnan(value) && text.find_first_of("0123456789") < used;
}

// "12,5": a number formatted where the locale's decimal point is a comma.
// The client reads the 12 and stops at the comma. Where that comma is, 0
// when there is none.
std::size_t DecimalComma(const std::string& text)
{
    std::size_t used = 0;
    nvx::ParseQuoteNumber(text.data(), text.size(), &used);
    bool comma = used > 0 && used + 1 < text.size() && text[used] == ',' && text[used + 1] >= '0' &&
                 text[used + 1] <= '9';
    return comma ? used : 0;
}

// Fails the verdict when the reply has no terminator within its limit.
bool Terminated(const Reply& reply, std::int32_t code, const std::string& input, Verdict& verdict)
{
    if (reply.terminated) return true;
    std::size_t limit = ReplyLimit(code);
    verdict.Set(Verdict::Fail, Describe(code, input) + ": no terminator within the " +
                                   std::to_string(limit) + "-byte reply limit; end the reply " +
                                   "with a NUL within " + std::to_string(limit) + " bytes");
    return false;
}

// A call that only has to return and stay within its limit.
void Survives(Session& session, std::int32_t code, const std::string& input, Verdict& verdict)
{
    Terminated(session.Call(code, input), code, input, verdict);
}

void QuoteEach(Session& session, Verdict& verdict)
{
    for (const std::string& symbol : options.symbols) {
        Reply reply = session.Call(RequestQuoteValue, symbol);
        if (!Terminated(reply, RequestQuoteValue, symbol, verdict)) return;
        if (!StartsWithDecimalNumber(reply.text)) {
            verdict.Set(Verdict::Fail, Describe(RequestQuoteValue, symbol) + ": the reply " +
                                           Shown(reply.text) +
                                           " does not start with a decimal number; start a " +
                                           "listed symbol's reply with its value, e.g. \"12.50\"");
            return;
        }
        if (std::size_t comma = DecimalComma(reply.text))
            verdict.Set(Verdict::Warn,
                        Describe(RequestQuoteValue, symbol) + ": the reply " + Shown(reply.text) +
                            " has a decimal comma: the client reads " +
                            Shown(reply.text.substr(0, comma)) +
                            "; write the value with a decimal point, whatever the locale " +
                            "(printf follows LC_NUMERIC)");
        if (reply.result != 0)
            verdict.Set(Verdict::Warn, Describe(RequestQuoteValue, symbol) + " returned " +
                                           std::to_string(reply.result) +
                                           "; the client keeps the reply of a non-zero result as " +
                                           "its status message");
    }
}

// The client reads a reply after the call, as long as it likes: a provider
// that goes on writing into it (a feed's thread keeping the last buffer) is
// read differently a moment later, or half a second later.
void ReplyKept(Session& session, Verdict& verdict)
{
    const int laterMilliseconds = 100;
    const int lingerMilliseconds = 400;
    std::string list = ListOf(options.symbols);
    const struct {
        std::int32_t code;
        const std::string& input;
    } calls[] = {{RequestSymbolList, list}, {RequestQuoteValue, options.symbols[0]}};
    for (const auto& call : calls) {
        Reply reply = session.Call(call.code, call.input);
        if (!Terminated(reply, call.code, call.input, verdict)) return;
        std::string before = session.LastReplyBytes();
        SleepMilliseconds(laterMilliseconds);
        std::string after = session.LastReplyBytes();
        if (before == after) continue;
        std::size_t byte = 0;
        while (before[byte] == after[byte]) ++byte;
        auto text = [](const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); };
        verdict.Set(
            Verdict::Fail,
            Describe(call.code, call.input) + ": the reply changed after the call returned (byte " +
                std::to_string(byte) + "): " + Shown(text(before)) + " read " + Shown(text(after)) +
                " " + std::to_string(laterMilliseconds) +
                " ms later; finish the reply before returning and write " + "no more into it");
        return;
    }
    // Left alone for a while longer: the session reads both replies again as
    // the case ends.
    SleepMilliseconds(lingerMilliseconds);
}

// A process that writes unasked (a log line on the wrong stream, a timer's
// line) may do it too seldom for the other cases, which keep it busy; a
// line found before the next request fails the call (ProcessSession.cpp).
void IdleBetweenCalls(Session& session, Verdict& verdict)
{
    // Well within the case's deadline, whatever --timeout gives it.
    const int idleMilliseconds = std::min(1000, options.timeoutSeconds * 1000 / 4);
    std::string list = ListOf(options.symbols);
    Survives(session, RequestSymbolList, list, verdict);
    Survives(session, RequestQuoteValue, options.symbols[0], verdict);
    SleepMilliseconds(idleMilliseconds);
    Survives(session, RequestQuoteValue, options.symbols[0], verdict);
}

void Stress(Session& session, Verdict& verdict)
{
    std::string list = ListOf(options.symbols);
    std::vector<std::string> reversed(options.symbols.rbegin(), options.symbols.rend());
    std::string otherList = ListOf(reversed);
    std::vector<double> nanoseconds;
    nanoseconds.reserve(static_cast<std::size_t>(options.calls));
    for (long call = 0; call < options.calls; ++call) {
        bool refresh = call % 11 == 0;
        std::int32_t code = refresh ? RequestSymbolList : RequestQuoteValue;
        const std::string& input =
            refresh ? (call % 22 == 0 ? list : otherList)
                    : options.symbols[static_cast<std::size_t>(call) % options.symbols.size()];
        Reply reply = session.Call(code, input);
        nanoseconds.push_back(session.LastCallNanoseconds());
        if (!Terminated(reply, code, input, verdict)) return;
    }
    std::sort(nanoseconds.begin(), nanoseconds.end());
    auto at = [&](double fraction) {
        return static_cast<long long>(
            nanoseconds[static_cast<std::size_t>(fraction * (nanoseconds.size() - 1))]);
    };
    verdict.Set(Verdict::Pass, std::to_string(options.calls) + " calls; one call: median " +
                                   std::to_string(at(0.5)) + " ns, 99th percentile " +
                                   std::to_string(at(0.99)) + " ns");
}

}  // namespace

std::string Shown(const std::string& text)
{
    return "\"" + ShownText(text) + "\"";
}

std::string Describe(std::int32_t code, const std::string& input)
{
    std::string text = "code " + std::to_string(code);
    bool plain = input.size() <= 24 && std::all_of(input.begin(), input.end(), [](char c) {
                     return IsText(static_cast<unsigned char>(c));
                 });
    if (plain) return text + " \"" + Printable(input) + "\"";
    return text + " with a " + std::to_string(input.size()) + "-character input";
}

const std::int32_t OtherCodes[] = {0, 3, -1, 2147483647};

const Case cases[] = {
    {"entry", 1, [](Session&, int, Verdict&) {}},
    {"empty list", 1, [](Session& s, int, Verdict& v) { Survives(s, RequestSymbolList, "", v); }},
    {"symbol list", 1,
     [](Session& s, int, Verdict& v) {
         Survives(s, RequestSymbolList, ListOf(options.symbols), v);
     }},
    {"full list", 1,
     [](Session& s, int, Verdict& v) { Survives(s, RequestSymbolList, FullList(), v); }},
    {"quotes", 1,
     [](Session& s, int, Verdict& v) {
         if (Terminated(s.Call(RequestSymbolList, ListOf(options.symbols)), RequestSymbolList,
                        ListOf(options.symbols), v))
             QuoteEach(s, v);
     }},
    {"quote before any list", 1,
     [](Session& s, int, Verdict& v) { Survives(s, RequestQuoteValue, options.symbols[0], v); }},
    {"unlisted symbol", 1,
     [](Session& s, int, Verdict& v) {
         Survives(s, RequestSymbolList, ListOf(options.symbols), v);
         Survives(s, RequestQuoteValue, UnlistedSymbol(), v);
     }},
    {"empty and 10-character symbols", 1,
     [](Session& s, int, Verdict& v) {
         Survives(s, RequestSymbolList, ListOf(options.symbols), v);
         Survives(s, RequestQuoteValue, "", v);
         Survives(s, RequestQuoteValue, "ABCDEFGHIJ", v);
     }},
    {"other codes", 4,
     [](Session& s, int run, Verdict& v) {
         Survives(s, RequestSymbolList, ListOf(options.symbols), v);
         Survives(s, OtherCodes[run], options.symbols[0], v);
     }},
    {"reply kept after return", 1, [](Session& s, int, Verdict& v) { ReplyKept(s, v); },
     Needs::Library},
    {"calling convention", 1,
     [](Session& s, int, Verdict& v) {
         // One call says it; a call that other cases already check keeps
         // their faults out of this one.
         s.Call(RequestSymbolList, ListOf(options.symbols));
         if (s.StackLeft() == 12)
             v.Set(Verdict::Fail,
                   "the entry left its 12 bytes of arguments on the stack: it is cdecl, but the "
                   "client calls it as stdcall; declare it with NVX_PROVIDER_ENTRY "
                   "(ProviderContract.h) and export it through ProviderExport.def");
         else if (s.StackLeft() != 0)
             v.Set(Verdict::Fail, "the stack pointer moved by " + std::to_string(s.StackLeft()) +
                                      " bytes across a call; the entry must take three 4-byte " +
                                      "arguments and remove them itself (stdcall)");
     },
     Needs::CheckedConvention},
    {"idle between calls", 1, [](Session& s, int, Verdict& v) { IdleBetweenCalls(s, v); },
     Needs::Process},
    {"stress", 1, [](Session& s, int, Verdict& v) { Stress(s, v); }},
};
const int CaseCount = sizeof cases / sizeof cases[0];

bool Applies(const Case& c)
{
    switch (c.needs) {
        case Needs::Calls:
            return true;
        case Needs::Library:
            return !CheckingAProcess();
        case Needs::CheckedConvention:
            return !CheckingAProcess() && ChecksCallingConvention();
        case Needs::Process:
            return CheckingAProcess();
    }
    return false;
}

int CaseNamed(const std::string& name)
{
    for (int i = 0; i < CaseCount; ++i)
        if (Applies(cases[i]) && name == cases[i].name) return i;
    return -1;
}

}  // namespace nvx
