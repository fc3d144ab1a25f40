// nvx-quotes: quotes for any symbols from any provider, through the TNalvex
// client: one snapshot or several as a table, CSV or JSON Lines, or a live
// full-screen view.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "QuoteFormats.h"
#include "Terminal.h"
#include "Tnalvex.h"
#include "WatchView.h"

namespace {

using nvx::Quote;
using nvx::Snapshot;

// A day: longer waits are a mistake, and the milliseconds must fit an int.
constexpr double MaxInterval = 86400.0;
// Faster than this the live view would only burn the processor.
constexpr double MinWatchInterval = 0.1;
constexpr double FlashSeconds = 0.4;

const char Footer[] =
    "Formats:\n"
    "  table  a header and one aligned row per symbol: symbol, value, change since the\n"
    "         previous snapshot, and the provider's message when the quote failed\n"
    "  csv    RFC 4180 with the header time,symbol,value,status, one row per quote\n"
    "  json   JSON Lines, one object per quote: {\"time\": ..., \"symbol\": ...,\n"
    "         \"value\": ...}; \"value\": null and a \"status\" when the quote failed\n"
    "Keys in the live view: q quits, space pauses and resumes, r refreshes now.\n"
    "NO_COLOR (when set and not empty) or --no-color turns colour off.\n"
    "Exit status: 0 every call succeeded, 1 a call failed (after printing everything),\n"
    "2 a wrong command line or a provider that cannot be bound.";

// Why the symbol arguments cannot all reach the provider as given, or empty.
// The client cuts a longer symbol and drops the ones past its table; here
// either is a mistake worth stopping for.
std::string SymbolProblem(const std::vector<std::string>& arguments)
{
    int count = 0;
    for (const std::string& argument : arguments) {
        std::size_t start = 0;
        while (start <= argument.size()) {
            std::size_t end = std::min(argument.find(',', start), argument.size());
            std::size_t length = end - start;
            if (length > static_cast<std::size_t>(SymbolChars))
                return "symbol \"" + nvx::Printable(argument.substr(start, length)) +
                       "\" is longer than " + std::to_string(SymbolChars) + " characters";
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

Snapshot TakeSnapshot(TNalvex& client)
{
    Snapshot snapshot;
    snapshot.time = nvx::UtcTimeText(std::chrono::system_clock::now());
    client.Refresh();
    if (client.LastCallFailed()) snapshot.refreshFailure = std::string(client.StatusMessage());
    for (int i = 0; i < client.SymbolCount(); ++i) {
        client.SelectSymbol(i);
        Quote quote;
        quote.symbol = client.CurrentSymbol();
        const char* reply = client.GetField(RequestQuoteValue);
        if (client.LastCallFailed()) {
            quote.status = std::string(client.StatusMessage());
        } else {
            // The contract puts a number at the start of every reply; read as
            // the client reads it, a reply without one would be 0.
            std::size_t used = 0;
            double value = nvx::ParseQuoteNumber(reply, nvx::FieldReplyLimit, &used);
            if (used > 0 && std::isfinite(value)) {
                quote.ok = true;
                quote.value = value;
            } else {
                quote.status =
                    "not a number: " + std::string(reply, strnlen(reply, nvx::FieldReplyLimit));
            }
        }
        snapshot.quotes.push_back(quote);
    }
    return snapshot;
}

bool AllSucceeded(const Snapshot& snapshot)
{
    if (!snapshot.refreshFailure.empty()) return false;
    for (const Quote& quote : snapshot.quotes)
        if (!quote.ok) return false;
    return true;
}

int WriteSnapshots(TNalvex& client, const std::string& format, int count, double interval)
{
    nvx::UseExactOutput();
    bool succeeded = true;
    std::vector<Quote> previous;
    std::string text = format == "csv" ? nvx::CsvHeader() : "";
    for (int i = 0; i < count; ++i) {
        if (i > 0) nvx::SleepSeconds(interval);
        Snapshot snapshot = TakeSnapshot(client);
        if (!snapshot.refreshFailure.empty())
            std::fprintf(stderr, "nvx-quotes: refresh failed: %s\n",
                         nvx::Printable(snapshot.refreshFailure).c_str());
        succeeded = succeeded && AllSucceeded(snapshot);
        if (format == "table") {
            text += (i > 0 ? "\n" : "") + nvx::TableText(snapshot.quotes, previous);
        } else if (format == "csv") {
            text += nvx::CsvRows(snapshot);
        } else {
            text += nvx::JsonLines(snapshot);
        }
        // Each snapshot as soon as it is taken, for a reader at a pipe's end.
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "nvx-quotes: cannot write the output: %s\n", std::strerror(errno));
            return 1;
        }
        text.clear();
        previous = snapshot.quotes;
    }
    return succeeded ? 0 : 1;
}

std::string LocalClockText()
{
    std::time_t now = std::time(nullptr);
    char text[16] = "";
    if (const std::tm* local = std::localtime(&now))
        std::strftime(text, sizeof text, "%H:%M:%S", local);
    return text;
}

int Watch(TNalvex& client, const std::string& providerLabel, double interval, bool colour)
{
    std::string problem;
    std::unique_ptr<nvx::Screen> screen = nvx::OpenScreen(colour, problem);
    if (!screen) {
        std::fprintf(stderr, "nvx-quotes: --watch: %s\n", problem.c_str());
        return 2;
    }
    std::vector<std::string> symbols;
    for (int i = 0; i < client.SymbolCount(); ++i) {
        client.SelectSymbol(i);
        symbols.push_back(client.CurrentSymbol());
    }
    nvx::WatchView view(symbols, providerLabel);

    using Clock = std::chrono::steady_clock;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    const auto flashTime = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(FlashSeconds, interval / 2)));
    Clock::time_point nextRefresh, flashEnd;
    bool paused = false, flashing = false;

    auto draw = [&] {
        int width = 0, height = 0;
        screen->Size(width, height);
        screen->Draw(view.Frame(width, height, screen->Utf8(), flashing));
    };
    auto refresh = [&] {
        view.Add(TakeSnapshot(client), LocalClockText());
        Clock::time_point now = Clock::now();
        nextRefresh = now + period;
        flashing = true;
        flashEnd = now + flashTime;
        draw();
    };
    // Milliseconds until `when`, rounded up: a wait that ended early would
    // come straight back with a zero timeout.
    auto waitFor = [](Clock::time_point when) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    };

    refresh();
    for (;;) {
        if (!paused && Clock::now() >= nextRefresh) refresh();
        if (flashing && Clock::now() >= flashEnd) {
            flashing = false;
            draw();
        }
        int timeout = paused ? -1 : waitFor(nextRefresh);
        if (flashing)
            timeout = timeout < 0 ? waitFor(flashEnd) : std::min(timeout, waitFor(flashEnd));
        switch (screen->Wait(timeout)) {
            case nvx::Key::Quit:
                return 0;
            case nvx::Key::Pause:
                paused = !paused;
                view.SetPaused(paused);
                if (paused) {
                    draw();
                } else {
                    refresh();
                }
                break;
            case nvx::Key::Refresh:
                refresh();
                break;
            case nvx::Key::Resize:
                draw();
                break;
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

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Quotes for any symbols from any quote provider: once, as data, or live.",
                 "nvx-quotes"};
    std::vector<std::string> symbols;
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
    CLI::Option* formatOption = app.add_option("--format", format, "table (default), csv or json")
                                    ->check(CLI::IsMember({"table", "csv", "json"}))
                                    ->option_text("FORMAT");
    CLI::Option* countOption = app.add_option("--count", count,
                                              "Snapshots to take (default 1); a snapshot is\n"
                                              "one refresh and one quote per symbol")
                                   ->check(CLI::PositiveNumber)
                                   ->option_text("N");
    app.add_option("--interval", interval,
                   "Seconds between snapshots or refreshes\n"
                   "(default 2); fractions allowed, 0 too for\n"
                   "snapshots, at least 0.1 with --watch")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                double seconds = std::strtod(text.c_str(), nullptr);
                if (seconds >= 0.0 && seconds <= MaxInterval) return "";
                return "must be between 0 and " + std::to_string(static_cast<int>(MaxInterval));
            },
            "SECONDS"))
        ->option_text("SECONDS");
    app.add_flag("--watch", watch,
                 "Show the quotes full-screen, refreshed every\n"
                 "--interval seconds, until q")
        ->excludes(formatOption)
        ->excludes(countOption);
    app.add_flag("--no-color", noColor, "No colour in the live view (as NO_COLOR does)");
    app.set_version_flag("--version", std::string("nvx-quotes ") + NVX_VERSION,
                         "Print the version and exit");
    app.footer(Footer);

    try {
        app.parse(argc, argv);
        if (watch && interval < MinWatchInterval)
            throw CLI::ValidationError("--interval", "must be at least 0.1 with --watch");
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "nvx-quotes: %s\nTry 'nvx-quotes --help'.\n", error.what());
        return 2;
    }
    std::string problem = SymbolProblem(symbols);
    if (!problem.empty()) {
        std::fprintf(stderr, "nvx-quotes: %s\n", problem.c_str());
        return 2;
    }
    if (watch && !nvx::StandardStreamsAreTerminal()) {
        std::fprintf(stderr,
                     "nvx-quotes: --watch needs a terminal on standard input and output; "
                     "use --format and --count to write the quotes as data\n");
        return 2;
    }

    TNalvex client = provider.empty() ? TNalvex("") : TNalvex("", provider.c_str());
    if (!client.IsBound()) {
        std::string_view reason = client.StatusMessage();
        std::fprintf(stderr, "nvx-quotes: %.*s\n", static_cast<int>(reason.size()), reason.data());
        return 2;
    }
    for (const std::string& argument : symbols) client.AddSymbols(argument.c_str());

    if (watch) {
        std::string label =
            provider.empty() ? std::string(nvx::ProviderFile) + " (the client's search)" : provider;
        return Watch(client, label, interval, !noColor && !NoColorSet());
    }
    return WriteSnapshots(client, format, count, interval);
}
