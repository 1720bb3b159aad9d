// The closing line that ends a whole run's report: the run's counts and
// the posted count after it. One format for a run, a merge of its shards
// and the benchmark's floor, whose reports must match byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kavren_rate {

struct closing_counts {
    std::uint64_t read = 0;
    std::uint64_t billed = 0;
    std::uint64_t failed = 0;
    std::uint64_t calls = 0;  // calls of the module
    std::uint32_t posted_count = 0;  // after the run, eight digits
};

inline constexpr std::size_t closing_line_room = 160;

// The line, with its newline, into `text`; returns its length.
inline std::size_t format_closing_line(char (&text)[closing_line_room], const closing_counts& c) {
    const int size = std::snprintf(text, sizeof text, "kavren-rate: read=%llu billed=%llu failed=%llu calls=%llu posted=%08u\n",
                                   static_cast<unsigned long long>(c.read), static_cast<unsigned long long>(c.billed),
                                   static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(c.calls),
                                   static_cast<unsigned>(c.posted_count));
    return static_cast<std::size_t>(size);
}

}  // namespace kavren_rate
