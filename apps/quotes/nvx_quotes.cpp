// nvx-quotes: quotes for any symbols from any provider, through the TNalvex
// client: one snapshot or several as a table, CSV or JSON Lines, or a live
// full-screen view.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "QuoteFeed.h"
#include "QuoteFormats.h"
#include "StandardOutput.h"
#include "Terminal.h"
#include "Tnalvex.h"
#include "WatchView.h"

namespace {

using nvx::Field;
using nvx::Quote;
using nvx::Snapshot;

// A day: longer waits are a mistake, and the milliseconds must fit an int.
constexpr double MaxInterval = 86400.0;
// Faster than this the live view would only burn the processor.
constexpr double MinWatchInterval = 0.1;
constexpr double FlashSeconds = 0.4;

// The texts here describe behaviour kept elsewhere: the exit statuses come from main,
// WriteSnapshots and PrintAndExit, and the keys from the switch in Watch. A change there needs one
// here.
const char Footer[] =
    "Formats:\n"
    "  table  a header and one aligned row per symbol: symbol, value, change since the\n"
    "         previous snapshot, and the provider's message when the quote failed\n"
    "  csv    RFC 4180 with the header time,symbol,value,status, one row per quote\n"
    "  json   JSON Lines, one object per quote: {\"time\": ..., \"symbol\": ...,\n"
    "         \"value\": ..., \"status\": null}; \"value\": null and the message as\n"
    "         \"status\" when the quote failed\n"
    "Each --field adds a column (a key in JSON), a number or empty (null).\n"
    "Keys in the live view: q quits, space pauses and resumes, r refreshes now.\n"
    "NO_COLOR (when set and not empty) or --no-color turns colour off.\n"
    "Exit status: 0 every call succeeded, 1 a call failed (after printing everything),\n"
    "2 a wrong command line or a provider that cannot be bound.";

// Why the symbol arguments cannot all reach the provider as given, or empty.
// The client cuts a longer symbol and drops the ones past its table; here
// either is a mistake worth stopping for.
std::string SymbolProblem(const std::vector<std::string>& arguments)
{
    // Counts symbols over all arguments together. A symbol given twice counts twice.
    int count = 0;
    for (const std::string& argument : arguments) {
        std::size_t start = 0;
        // The comparison is <= so that an empty piece at the end is still visited: "IBM," gives
        // "IBM" at 0 and an empty piece at 4, then start becomes 5 and the loop ends. When no
        // comma is left, find returns npos and min turns it into the argument's size.
        while (start <= argument.size()) {
            std::size_t end = std::min(argument.find(',', start), argument.size());
            std::size_t length = end - start;
            if (length > static_cast<std::size_t>(SymbolChars))
                return "symbol \"" + nvx::Printable(argument.substr(start, length)) +
                       "\" is longer than " + std::to_string(SymbolChars) + " characters";
            // Empty pieces are passed over without complaint, so "IBM,,CSCO" counts 2, while ","
            // alone counts 0 and ends as "no symbols given".
            if (length > 0) ++count;
            start = end + 1;
        }
    }
    if (count == 0) return "no symbols given";
    if (count > MaxSymbols)
        return std::to_string(count) + " symbols given; the client holds at most " +
               std::to_string(MaxSymbols);
    return "";
}

// Decides the exit status of a data run. A refresh failure, a failed quote or a single NaN among
// the requested fields is enough to make it false, even when the prices themselves arrived.
bool AllSucceeded(const Snapshot& snapshot)
{
    if (!snapshot.refreshFailure.empty()) return false;
    for (const Quote& quote : snapshot.quotes) {
        if (!quote.ok) return false;
        for (double field : quote.fields)
            if (std::isnan(field)) return false;
    }
    return true;
}

// Takes and writes `count` snapshots in turn and returns the process's exit status. A failed call
// doesn't stop the run, it only turns the final status to 1; output that cannot be written ends
// the run at once.
int WriteSnapshots(TNalvex& client, const std::vector<Field>& fields, const std::string& format,
                   int count, double interval)
{
    nvx::UseExactOutput();
    bool succeeded = true;
    std::vector<Quote> previous;
    // The CSV header waits in `text` and goes out with the first snapshot's rows, so it appears
    // once however many snapshots follow.
    std::string text = format == "csv" ? nvx::CsvHeader(fields) : "";
    for (int i = 0; i < count; ++i) {
        // The pause lies between snapshots, not after the last, and the time the calls take comes
        // on top of it: a count of 3 with an interval of 2 sleeps twice, so it lasts at least 4
        // seconds.
        if (i > 0) nvx::SleepSeconds(interval);
        Snapshot snapshot = nvx::TakeSnapshot(client, fields);
        if (!snapshot.refreshFailure.empty())
            std::fprintf(stderr, "nvx-quotes: refresh failed: %s\n",
                         nvx::Printable(snapshot.refreshFailure).c_str());
        // Once false this stays false, so a later good snapshot cannot hide an earlier failure.
        succeeded = succeeded && AllSucceeded(snapshot);
        if (format == "table") {
            text += (i > 0 ? "\n" : "") + nvx::TableText(snapshot.quotes, previous, fields);
        } else if (format == "csv") {
            nvx::AppendCsvRows(text, snapshot);
        } else {
            text += nvx::JsonLines(snapshot, fields);
        }
        // Each snapshot as soon as it is taken, for a reader at a pipe's end.
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (!nvx::FinishStandardOutput("nvx-quotes")) return 1;
        text.clear();
        // Moved only after the table text was made from both sets, since TableText compares the
        // new quotes with the previous ones. On the first pass `previous` is empty. The other
        // formats show no change, so they keep nothing.
        if (format == "table") previous = std::move(snapshot.quotes);
    }
    return succeeded ? 0 : 1;
}

// The time is eight characters and a terminator, which fit the buffer. If the local time cannot be
// had, the text stays empty.
std::string LocalClockText()
{
    std::time_t now = std::time(nullptr);
    char text[16] = "";
    if (const std::tm* local = std::localtime(&now))
        std::strftime(text, sizeof text, "%H:%M:%S", local);
    return text;
}

// Restores the terminal and ends the process at once.
[[noreturn]] void Leave(nvx::QuoteFeed& feed, std::unique_ptr<nvx::Screen> screen)
{
    // The order matters: the feed's callback holds a plain pointer to the screen, so the feed must
    // be silenced before the screen is destroyed.
    feed.Silence();
    screen.reset();
    // _Exit runs no destructors or exit handlers and need not flush the streams, so anything still
    // buffered has to be written here.
    std::fflush(stdout);
    std::_Exit(0);
}

// The live view: this thread draws and takes the keys and the clock, the
// feed's thread makes the calls. It never returns: the feed may be in a call
// that never does, so leaving restores the terminal and ends the process.
[[noreturn]] void Watch(TNalvex& client, const std::string& providerLabel,
                        const std::vector<Field>& fields, double interval, bool colour)
{
    std::string problem;
    std::unique_ptr<nvx::Screen> screen = nvx::OpenScreen(colour, problem);
    if (!screen) {
        std::fprintf(stderr, "nvx-quotes: --watch: %s\n", problem.c_str());
        std::exit(2);
    }
    // The rows come from the client's own table rather than from the arguments, so that row
    // numbers and the client's symbol indexes agree. It is read before the feed exists, because
    // selecting a symbol changes the client that the feed's thread will use.
    std::vector<std::string> symbols;
    for (int i = 0; i < client.SymbolCount(); ++i) {
        client.SelectSymbol(i);
        symbols.push_back(client.CurrentSymbol());
    }
    nvx::WatchView view(symbols, providerLabel, 1000, fields);
    nvx::Screen* drawing = screen.get();
    // The callback wakes this thread from its wait when the feed has something. It captures the
    // bare pointer, which stays valid when the unique_ptr is later moved into Leave.
    nvx::QuoteFeed feed(client, fields, [drawing] { drawing->Wake(); });

    using Clock = nvx::QuoteFeed::Clock;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    const auto flashTime = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(FlashSeconds, interval / 2)));
    Clock::time_point nextRefresh, flashEnd;
    bool paused = false, flashing = false;

    // Milliseconds until `when`, rounded up: a wait that ended early would
    // come straight back with a zero timeout.
    auto waitFor = [](Clock::time_point when) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    };
    auto draw = [&] {
        nvx::QuoteFeed::Call call = feed.CallUnderWay();
        auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - call.since);
        view.SetPending({call.kind, call.row, static_cast<int>(age.count())});
        // The size is asked for at each draw, so a resized terminal needs no handling beyond
        // another pass of the loop.
        int width = 0, height = 0;
        screen->Size(width, height);
        screen->Draw(view.Frame(width, height, screen->Utf8(), flashing));
    };

    // The first frame at once, every row waiting for its first quote.
    draw();
    feed.Request();
    for (;;) {
        // Each pass takes what the feed has delivered, updates the view, draws, then sleeps until
        // the nearest deadline, a key or a wake from the feed. Quotes are stored before the
        // refresh is closed, since both can come in one delivery.
        nvx::QuoteFeed::Delivery delivery = feed.Collect();
        for (const auto& arrived : delivery.quotes) view.SetQuote(arrived.first, arrived.second);
        Clock::time_point now = Clock::now();
        if (delivery.finished) {
            view.FinishRefresh(delivery.refreshFailure, LocalClockText());
            // Counted from the end of the refresh, not its start, so slow calls don't pile up:
            // with an interval of 2, a refresh that takes 3 seconds is repeated about every 5.
            nextRefresh = now + period;
            flashing = true;
            flashEnd = now + flashTime;
        }
        // Cleared before the draw below, so that the pass woken by flashEnd paints the prices
        // unmarked.
        if (flashing && now >= flashEnd) flashing = false;
        // Stays true from the moment the period runs out until a finished refresh moves
        // nextRefresh on, so several passes may make this request for the same refresh.
        if (!paused && now >= nextRefresh) feed.Request();
        draw();

        // Negative means no deadline yet; atMost replaces it with the first wait and afterwards
        // keeps the shortest. Paused, with no flash and no call under way, it stays -1 and only an
        // event ends the wait.
        int timeout = -1;
        auto atMost = [&timeout, &waitFor](Clock::time_point when) {
            int wait = waitFor(when);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        };
        if (flashing) atMost(flashEnd);
        // Asked again after the draw, since the feed's thread has gone on meanwhile. A call that
        // began after `now` gives a slightly negative age, which the cast truncates to 0.
        nvx::QuoteFeed::Call call = feed.CallUnderWay();
        if (call.kind != nvx::PendingCall::None) {
            // A slow call's age, shown in whole seconds, moves on.
            auto age = std::chrono::duration_cast<std::chrono::seconds>(now - call.since);
            // Wakes when the shown age next changes: a call started 2.3 seconds ago has age 2, so
            // the deadline is its third second, 0.7 seconds away.
            atMost(call.since + age + std::chrono::seconds(1));
        } else if (feed.Busy()) {
            atMost(now + std::chrono::seconds(1));  // its first call is about to start
        } else if (!paused) {
            atMost(nextRefresh);
        }
        switch (screen->Wait(timeout)) {
            case nvx::Key::Quit:
                // Leave doesn't return, so control cannot fall into the next case.
                Leave(feed, std::move(screen));
            case nvx::Key::Pause:
                paused = !paused;
                view.SetPaused(paused);
                // Resuming refreshes at once rather than waiting for the period. The refresh key
                // works during a pause too, as it doesn't look at `paused`.
                if (!paused) feed.Request();
                break;
            case nvx::Key::Refresh:
                feed.Request();
                break;
            case nvx::Key::Resize:
            case nvx::Key::None:
                break;
        }
    }
}

bool NoColorSet()
{
    const char* setting = std::getenv("NO_COLOR");
    return setting && *setting;
}

// Whole decimal text from 1 up: CLI11 would take "0x10" and "1e3", and
// its own range check prints the largest double.
std::string CountProblem(const std::string& text)
{
    // Validators return an empty string for good text and the complaint otherwise. The digits test
    // refuses a sign, which from_chars would accept as "-5"; from_chars itself reports 2147483648
    // as out of range; and "0" falls to the lower bound.
    int count = 0;
    std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), count);
    bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits && read.ec == std::errc() && read.ptr == text.data() + text.size() && count >= 1)
        return "";
    return "must be a whole number from 1 to " + std::to_string(INT32_MAX);
}

// Seconds as plain decimal text ("2", "0.5"): no hex, no exponent, no "inf".
std::string IntervalProblem(const std::string& text)
{
    double seconds = -1.0;
    // At least one digit is required, so "." is refused here. "1.2.3" passes this test, but
    // from_chars stops at the second point and the check that all the text was read refuses it.
    bool decimal = text.find_first_not_of("0123456789.") == std::string::npos &&
                   text.find_first_of("0123456789") != std::string::npos;
    if (decimal) {
        std::from_chars_result read =
            std::from_chars(text.data(), text.data() + text.size(), seconds);
        decimal = read.ec == std::errc() && read.ptr == text.data() + text.size();
    }
    if (decimal && seconds <= MaxInterval) return "";
    return "must be a number of seconds from 0 to " + std::to_string(static_cast<int>(MaxInterval));
}

// --help and --version, then whether they reached standard output.
int PrintAndExit(const CLI::App& app, const CLI::Error& request)
{
    int status = app.exit(request);
    // A failed write may show only when the buffer is emptied, so the stream is flushed before its
    // state is tested.
    std::cout.flush();
    if (std::cout.good()) return status;
    std::fprintf(stderr, "nvx-quotes: cannot write the output\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Quotes for any symbols from any quote provider: once, as data, or live.",
                 "nvx-quotes"};
    // A provider's path may start with "/" under Windows too.
    app.allow_windows_style_options(false);
    std::vector<std::string> symbols, fieldNames;
    std::string provider, format = "table";
    int count = 1;
    double interval = 2.0;
    bool watch = false, noColor = false;

    app.add_option("SYMBOL", symbols, "Symbols, or comma-separated lists of them\n(IBM,CSCO)")
        ->required();
    app.add_option("--provider", provider,
                   "Bind exactly this provider file (a bare name is\n"
                   "the file in the current directory); by default\n"
                   "the client's own search: beside the program,\n"
                   "../lib/nvx/, then the system's")
        ->option_text("FILE");
    // The option is kept in a variable, as is --count below, because --watch names both as options
    // it cannot be combined with.
    CLI::Option* formatOption = app.add_option("--format", format, "table (default), csv or json")
                                    ->check(CLI::IsMember({"table", "csv", "json"}))
                                    ->option_text("FORMAT");
    CLI::Option* countOption = app.add_option("--count", count,
                                              "Snapshots to take (default 1); a snapshot is\n"
                                              "one refresh and one quote per symbol")
                                   ->check(CLI::Validator(CountProblem, "N"))
                                   ->option_text("N");
    app.add_option("--interval", interval,
                   "Seconds between snapshots or refreshes\n"
                   "(default 2); fractions allowed, 0 too for\n"
                   "snapshots, at least 0.1 with --watch")
        ->check(CLI::Validator(IntervalProblem, "SECONDS"))
        ->option_text("SECONDS");
    // Without allow_extra_args(false) an option that fills a vector would go on taking arguments,
    // and in "--field open IBM" the symbol would be read as a second field.
    app.add_option("--field", fieldNames,
                   "Also ask each symbol for this number, in a\n"
                   "column of its own (repeatable): open, high, low,\n"
                   "close, volume, date (YYYYMMDD), adjclose, or\n"
                   "code:N for request code N")
        ->allow_extra_args(false)
        ->option_text("NAME");
    app.add_flag("--watch", watch,
                 "Show the quotes full-screen, refreshed every\n"
                 "--interval seconds, until q")
        ->excludes(formatOption)
        ->excludes(countOption);
    app.add_flag("--no-color", noColor, "No colour in the live view (as NO_COLOR does)");
    app.set_version_flag("--version", std::string("nvx-quotes ") + NVX_VERSION,
                         "Print the version and exit");
    app.footer(Footer);

    std::vector<Field> fields;
    try {
        app.parse(argc, argv);
        // This limit depends on two options, so it can only be tested after parsing. Thrown inside
        // the try, it is reported like any other mistake on the command line.
        if (watch && interval < MinWatchInterval)
            throw CLI::ValidationError("--interval", "must be at least 0.1 with --watch");
        for (const std::string& name : fieldNames) {
            Field field;
            std::string why;
            if (!nvx::FieldNamed(name, field, why)) throw CLI::ValidationError("--field", why);
            for (const Field& earlier : fields)
                if (earlier.name == name)
                    throw CLI::ValidationError("--field", name + " is given twice");
            fields.push_back(field);
        }
    } catch (const CLI::CallForHelp& help) {
        // CLI11 derives the help and version requests from ParseError, so these handlers must
        // stand before the general one, which would report them as errors with status 2.
        return PrintAndExit(app, help);
    } catch (const CLI::CallForVersion& version) {
        return PrintAndExit(app, version);
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "nvx-quotes: %s\nTry 'nvx-quotes --help'.\n", error.what());
        return 2;
    }
    std::string problem = SymbolProblem(symbols);
    if (!problem.empty()) {
        std::fprintf(stderr, "nvx-quotes: %s\n", problem.c_str());
        return 2;
    }
    // Tested before the client is made, so a live view that cannot be shown ends without binding a
    // provider.
    if (watch && !nvx::StandardStreamsAreTerminal()) {
        std::fprintf(stderr,
                     "nvx-quotes: --watch needs a terminal on standard input and output; "
                     "use --format and --count to write the quotes as data\n");
        return 2;
    }

    // An empty --provider counts as none given and leaves the choice to the client's search.
    TNalvex client = provider.empty() ? TNalvex("") : TNalvex("", provider.c_str());
    if (!client.IsBound()) {
        std::string_view reason = client.StatusMessage();
        // The length is passed explicitly because a string_view need not end in a null character.
        std::fprintf(stderr, "nvx-quotes: %.*s\n", static_cast<int>(reason.size()), reason.data());
        return 2;
    }
    // SymbolProblem has already checked these arguments for length and number, so the client is
    // not handed a list it would cut short.
    for (const std::string& argument : symbols) client.AddSymbols(argument.c_str());

    if (watch) {
        std::string label =
            provider.empty() ? std::string(nvx::ProviderFile) + " (the client's search)" : provider;
        // Watch doesn't return, so the line after this block runs only for data output. Either
        // --no-color or NO_COLOR is enough to turn colour off.
        Watch(client, label, fields, interval, !noColor && !NoColorSet());
    }
    return WriteSnapshots(client, fields, format, count, interval);
}
