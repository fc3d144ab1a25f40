// How a library case's memory is laid out and what the checker and the
// case's process say to each other about it. The checker places every buffer
// and input in memory it shares with the case's process (SharedMemory) and
// judges what it finds there itself; the case's process only protects the
// pages, makes the calls it is asked for and says when each returned.
// Places are offsets into the memory, as the two views need not lie at the
// same address.
//
// The memory's first page holds a RequestChannel: the checker writes one
// request line there and numbers it; the case's process carries it out and
// answers with the same number, one request at a time:
//   place input|output BEGIN SIZE LOW_GUARD DATA HIGH_GUARD END
//   call CODE INPUT_PLACE OUTPUT_PLACE   (places by the order given)
//   end                                  (not answered: the process ends)
// The checker waits for an answer by watching the number for a moment,
// then by sleeping on the report channel a millisecond at a time; the
// case's process waits for a request by watching, then by sleeping on its
// standard input, where the checker rings when it sees it asleep. Beside
// that, the case's process reports on its report channel (WriteReport):
//   BOUND | UNBOUND<tab>REASON | FAIL<tab>TEXT | FAULT<tab>TEXT
// A report can only make a case fail, and an answer is believed only in
// turn: whatever the case's process says, the checker passes a call only
// when it has seen the call answered and judged the memory itself.
#ifndef NVX_CHECK_CASE_MEMORY_H
#define NVX_CHECK_CASE_MEMORY_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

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

struct RequestChannel {
    std::atomic<std::uint32_t> asked;     // the number of the request in `line`
    std::atomic<std::uint32_t> answered;  // the number of the last one carried out
    std::atomic<std::uint32_t> caseAsleep;
    // The answer to a call.
    std::int32_t result;
    std::int32_t stackLeft;
    std::int64_t nanoseconds;
    char line[160];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the two processes share the channel's numbers");

// Waits a moment for `number` to be other than `old`, and returns what it
// is then: long enough for a call that returns at once, and the other side
// of the round trip, to need no system call.
inline std::uint32_t Watch(const std::atomic<std::uint32_t>& number, std::uint32_t old)
{
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    for (unsigned spins = 1;; ++spins) {
        std::uint32_t now = number.load(std::memory_order_acquire);
        if (now != old || (spins % 64 == 0 && Clock::now() - start > std::chrono::milliseconds(2)))
            return now;
        if (spins > 4096) std::this_thread::yield();
    }
}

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
