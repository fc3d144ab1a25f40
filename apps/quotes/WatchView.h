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
};

class WatchView {
public:
    // `provider` is shown in the header as given.
    WatchView(std::vector<std::string> symbols, std::string provider,
              std::size_t historyLimit = 1000);

    // One refresh; `clock` is the time shown in the header.
    void Add(const Snapshot& snapshot, const std::string& clock);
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
    };
    struct Cells {
        std::string value, change, percent;
        Style changeStyle = Style::Plain, percentStyle = Style::Plain;
        bool changed = false;
    };
    Cells CellsOf(const Row& row, bool utf8) const;
    Line RowLine(const Row& row, const Layout& layout, int width, bool utf8, bool flash) const;

    std::vector<Row> rows_;
    std::string provider_;
    std::size_t historyLimit_;
    long refreshes_ = 0;
    std::string clock_;
    std::string refreshFailure_;
    bool paused_ = false;
};

}  // namespace nvx

#endif
