// The live view's model: the rows, each symbol's history, and the screen
// laid out for a size, as lines of styled text that a platform's drawing
// only has to paint. Kept apart from the drawing so that it can be tested
// without a terminal.
#ifndef NVX_TOOLS_WATCH_VIEW_H
#define NVX_TOOLS_WATCH_VIEW_H

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "QuoteFormats.h"

namespace nvx {

// How a span is drawn: Up and Down are green and red (plain without
// colour), Failed is red, Flash marks a price that just changed.
enum class Style { Plain, Title, Up, Down, Failed, Flash };

struct Span {
    std::string text;  // UTF-8, one column per code point
    Style style;
};
using Line = std::vector<Span>;

// Columns a line takes on the screen.
int Columns(const Line& line);

// The widths of a row's columns for a screen width, separators excluded; a
// row wider than the screen is cut at its right edge.
struct Layout {
    int symbol, value, change, percent, trend;
    std::vector<int> fields;  // empty when the fields do not fit
};

// The call the provider is in, and for how long: shown once it is slow.
struct PendingCall {
    enum Kind { None, Refresh, Quote } kind = None;
    std::size_t row = 0;  // the quote's row
    int seconds = 0;      // whole seconds since it started
};

class WatchView {
public:
    // `provider` is shown in the header as given; `fields` get a column
    // each when the screen is wide enough. Until its first quote a row
    // shows that it is waiting for one.
    WatchView(std::vector<std::string> symbols, std::string provider,
              std::size_t historyLimit = 1000, std::vector<Field> fields = {});

    // A refresh's quotes arrive one at a time, the others keep theirs; the
    // refresh then ends, with the provider's message when it failed, and
    // `clock` is the time shown in the header.
    void SetQuote(std::size_t row, const Quote& quote);
    void FinishRefresh(const std::string& refreshFailure, const std::string& clock);
    // A whole refresh at once.
    void Add(const Snapshot& snapshot, const std::string& clock);
    void SetPending(const PendingCall& call) { pending_ = call; }
    void SetPaused(bool paused) { paused_ = paused; }

    Layout LayoutFor(int width) const;

    // The whole screen: exactly `height` lines, none wider than `width`
    // columns. `utf8` chooses arrows and block characters over ASCII;
    // `flash` marks the prices that changed in the last refresh.
    std::vector<Line> Frame(int width, int height, bool utf8, bool flash) const;

private:
    struct Row {
        std::string symbol;          // printable
        std::deque<double> history;  // NaN where a refresh failed
        bool hasFirst = false;       // `first` is the first value received
        double first = 0.0;
        std::string status;  // printable; empty when the last quote succeeded
        std::vector<double> fields;  // the last quote's, NaN where unknown
    };
    struct Cells {
        std::string value, change, percent;
        Style changeStyle = Style::Plain, percentStyle = Style::Plain;
        bool changed = false;
    };
    Cells CellsOf(const Row& row, bool utf8) const;
    // The failed quote's message, or that its call is slow.
    std::string StatusOf(std::size_t row, bool utf8) const;
    Line RowLine(std::size_t row, const Layout& layout, int width, bool utf8, bool flash) const;

    std::vector<Row> rows_;
    std::string provider_;
    std::size_t historyLimit_;
    std::vector<std::string> fieldTitles_;
    PendingCall pending_;
    long refreshes_ = 0;
    std::string clock_;
    std::string refreshFailure_;
    bool paused_ = false;
};

}  // namespace nvx

#endif
