// How a library case's memory is laid out and what the checker and the
// case's process say to each other about it. The checker places every buffer
// and input in memory it shares with the case's process (SharedMemory) and
// judges what it finds there itself; the case's process only protects the
// pages, makes the calls it is asked for and says when each returned.
// Places are offsets into the memory, as the two views need not lie at the
// same address.
//
// Requests, one line each on the case's standard input:
//   place input|output BEGIN SIZE LOW_GUARD DATA HIGH_GUARD END
//   call SEQUENCE CODE INPUT_PLACE OUTPUT_PLACE   (places by the order given)
//   end
// Reports, one line each on its report channel (WriteReport):
//   BOUND | UNBOUND<tab>REASON | DONE<tab>SEQUENCE RESULT STACK_LEFT NANOSECONDS
//   FAIL<tab>TEXT | FAULT<tab>TEXT
// A report can only make a case fail: whatever the case's process says, the
// checker passes a call only when it has seen the call's DONE in turn and
// judged the memory itself.
#ifndef NVX_CHECK_CASE_MEMORY_H
#define NVX_CHECK_CASE_MEMORY_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace nvx {

struct Placement {
    bool input = false;
    std::size_t begin = 0;  // the buffer, or the input text with its terminator
    std::size_t size = 0;
    std::size_t lowGuard = 0;   // no-access in the case's process from here to data
    std::size_t data = 0;       // its own pages: [data, highGuard)
    std::size_t highGuard = 0;  // no-access from here to end
    std::size_t end = 0;
};

// The most places a case may make, so that the case's process keeps them in
// a table a fault handler reads without allocating.
constexpr int MaxPlacements = 1024;

inline std::string PlaceRequest(const Placement& place)
{
    char line[160];
    std::snprintf(line, sizeof line, "place %s %zu %zu %zu %zu %zu %zu",
                  place.input ? "input" : "output", place.begin, place.size, place.lowGuard,
                  place.data, place.highGuard, place.end);
    return line;
}

inline bool ParsePlaceRequest(const std::string& line, Placement& place)
{
    char kind[8];
    int used = 0;
    if (std::sscanf(line.c_str(), "place %7s %zu %zu %zu %zu %zu %zu%n", kind, &place.begin,
                    &place.size, &place.lowGuard, &place.data, &place.highGuard, &place.end,
                    &used) != 7 ||
        static_cast<std::size_t>(used) != line.size())
        return false;
    place.input = std::string(kind) == "input";
    return place.lowGuard <= place.data && place.data <= place.begin &&
           place.begin + place.size <= place.highGuard && place.highGuard <= place.end;
}

}  // namespace nvx

#endif
