// The module's persistent working state: it lives from the first call until
// a cancel and survives between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rating/rating.h"
#include "shared/shared_block.h"

namespace kavren {

// Digit capacities of the working items.
inline constexpr unsigned checkpoint_counter_digits = 8;
inline constexpr unsigned billed_count_digits = 9;
inline constexpr unsigned error_count_digits = 9;
inline constexpr unsigned grand_total_digits = 15;

struct run_state {
    std::int32_t return_code;
    std::uint8_t status_value[4];  // copied into the caller's status item
    bool stop_requested;           // a record has ended the walk
    bool record_failed;            // the record being processed failed
    std::uint64_t checkpoint_counter;
    unsigned cdr_index;  // from 1
    std::uint8_t current_cdr[cdr_row::size];
    std::uint64_t billed_count;
    std::uint64_t error_count;
    std::uint64_t grand_total;
    charge_breakdown breakdown;  // of the record rated last
};

// Gives every item its initial value: numbers 0, text all spaces.
void reset_run_state(run_state& state);

// Room for the longest report of one call: the start line (40 bytes), a
// bill line (55) and a checkpoint line (22) for each of eight records, both
// refusal lines (29 and 27), the summary (64), and the three bytes that
// showing a number may overwrite past it.
inline constexpr std::size_t report_capacity = 1024;
static_assert(report_capacity >= 40 + 8 * (55 + 22) + 29 + 27 + 64 + 3);

// Module-wide state shared by the entry and the batch run.
extern run_state working_state;
extern std::uint8_t* common_memory;  // COMMONMEMORY, attached at set-up
// Everything one call prints, written to standard output in one piece when
// the call ends, so that a call costs a single write.
extern char call_report[report_capacity];

// Walks the batch of COMMONMEMORY, posts rated records and prints the report.
void run_batch();

}  // namespace kavren
