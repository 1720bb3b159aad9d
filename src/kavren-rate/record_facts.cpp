#include "record_facts.h"

#include <cstdio>

namespace kavren_rate {

// The module reads the duration whole and keeps each charge's low nine
// digits, as it always does; only the duration a bill row and a report line
// show is cut, to its low nine digits.
void say_record_facts(const run_point& counts) {
    if (const std::uint64_t records = counts.long_durations; records != 0) {
        const bool one = records == 1;
        std::fprintf(stderr,
                     "kavren-rate: %llu record%s had a duration past nine digits: rated whole, but %s show the "
                     "duration%s low nine digits\n",
                     static_cast<unsigned long long>(records), one ? "" : "s",
                     one ? "its bill row and report line" : "their bill rows and report lines", one ? "'s" : "s'");
    }
    // The module's rule: the first row whose code is the id's first three
    // bytes, row 1 when there is none.
    if (const std::uint64_t records = counts.unmatched_ids; records != 0) {
        const bool one = records == 1;
        std::fprintf(stderr, "kavren-rate: %llu record%s billed with row 1's tariff: %s begin%s with no tariff's code\n",
                     static_cast<unsigned long long>(records), one ? "" : "s", one ? "its id" : "their ids",
                     one ? "s" : "");
    }
}

}  // namespace kavren_rate
