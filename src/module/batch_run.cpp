#include <cstdio>
#include <cstring>

#include "module/run_state.h"

namespace kavren {

run_state working_state;
std::uint8_t* common_memory = nullptr;
char call_report[report_capacity];

void reset_run_state(run_state& state) {
    std::memset(&state, 0, sizeof state);
    clear_cdr_row(state.current_cdr);
}

namespace {

// The console lines are built piece by piece at a cursor into the call's
// report; each piece returns the position after it.
template <std::size_t N>
char* put(char* at, const char (&literal)[N]) {
    std::memcpy(at, literal, N - 1);
    return at + N - 1;
}

char* put_call_type(char* at, const std::uint8_t* cdr) {
    return show_text(at, cdr + cdr_row::call_type_offset, cdr_row::call_type_width);
}

void write_report(const char* end) {
    std::fwrite(call_report, 1, static_cast<std::size_t>(end - call_report), stdout);
    std::fflush(stdout);
}

// The per-call items while the batch is walked. They live here rather than
// in working_state, which each record's copy and charges are written into,
// so that they can stay in registers through the walk; the walk leaves them
// in working_state when it ends.
struct walk_items {
    std::uint64_t billed_count;
    std::uint64_t error_count;
    std::uint64_t grand_total;
    std::uint64_t checkpoint_counter;
};

// A count beyond its table would address rows outside the block, so such a
// block is refused whole; the count is shown with all three of its digits.
template <std::size_t N>
bool count_fits(char*& at, walk_items& items, std::uint64_t count, unsigned capacity, const char (&label)[N]) {
    if (count <= capacity) return true;
    at = put(at, label);
    at = show_number<3>(at, count);
    at = put(at, " exceeds ");
    at = show_number<2>(at, capacity);
    at = put(at, "\n");
    add_to_number(items.error_count, error_count_digits, 1);
    return false;
}

// Posts the record just rated into the call's totals and prints its bill
// line. The block's posted_count gets the call's postings when the walk ends.
char* post_record(char* at, walk_items& items) {
    const run_state& s = working_state;
    add_to_number(items.grand_total, grand_total_digits, s.breakdown.total_charge);
    add_to_number(items.billed_count, billed_count_digits, 1);
    at = put(at, "BILL: ");
    at = show_text(at, s.current_cdr + cdr_row::id_offset, cdr_row::id_width);
    at = put(at, " TYPE:");
    at = put_call_type(at, s.current_cdr);
    at = put(at, " DUR:");
    at = show_number<cdr_row::duration.digits>(at, read_unsigned(s.current_cdr, cdr_row::duration));
    at = put(at, " TOTAL:");
    at = show_number<charge_digits>(at, s.breakdown.total_charge);
    return put(at, "\n");
}

}  // namespace

void run_batch() {
    run_state& s = working_state;
    std::uint8_t* const block = common_memory;
    char* at = call_report;
    walk_items items{0, 0, 0, 0};
    bool stop_requested = false;
    bool record_failed = false;
    unsigned cdr_index = 1;

    const std::uint64_t tariff_count = read_unsigned(block, shared_block::tariff_count);
    const std::uint64_t cdr_count = read_unsigned(block, shared_block::cdr_count);
    at = put(at, "KAVREN: tariff=");
    at = show_number<shared_block::tariff_count.digits>(at, tariff_count);
    at = put(at, " cdrs=");
    at = show_number<shared_block::cdr_count.digits>(at, cdr_count);
    at = put(at, " processing...\n");

    const bool tariffs_fit = count_fits(at, items, tariff_count, shared_block::tariff_capacity, "ERROR: tariff=");
    const bool cdrs_fit = count_fits(at, items, cdr_count, shared_block::cdr_capacity, "ERROR: cdrs=");
    if (tariffs_fit && cdrs_fit) {
        const std::uint64_t interval = read_unsigned(block, shared_block::checkpoint_interval);
        for (; cdr_index <= cdr_count && !stop_requested; ++cdr_index) {
            std::memcpy(s.current_cdr, cdr_row_at(block, cdr_index), cdr_row::size);
            add_to_number(items.checkpoint_counter, checkpoint_counter_digits, 1);
            if (rate_record(block, s.current_cdr, s.breakdown) == rating_outcome::unknown_call_type) {
                at = put(at, "ERROR: type=");
                at = put_call_type(at, s.current_cdr);
                at = put(at, "\n");
                record_failed = true;
                stop_requested = true;
            }
            // record_failed is cleared once per call, not per record: after a
            // failure the walk stops, so no later record can be posted anyway.
            if (!record_failed) {
                at = post_record(at, items);
            } else {
                add_to_number(items.error_count, error_count_digits, 1);
            }
            if (items.checkpoint_counter >= interval) {
                at = put(at, "COMMIT: ");
                at = show_number<checkpoint_counter_digits>(at, items.checkpoint_counter);
                at = put(at, " recs\n");
                items.checkpoint_counter = 0;
            }
        }
    }
    // One addition of the call's postings leaves the same low-order digits
    // as one per record; a call that posts nothing leaves the field as the
    // host stored it.
    if (items.billed_count != 0) add_to_number(block, shared_block::posted_count, items.billed_count);
    s.billed_count = items.billed_count;
    s.error_count = items.error_count;
    s.grand_total = items.grand_total;
    s.checkpoint_counter = items.checkpoint_counter;
    s.cdr_index = cdr_index;
    s.stop_requested = stop_requested;
    s.record_failed = record_failed;

    at = put(at, "KAVREN: billed=");
    at = show_number<billed_count_digits>(at, items.billed_count);
    at = put(at, " errors=");
    at = show_number<error_count_digits>(at, items.error_count);
    at = put(at, " total=");
    at = show_number<grand_total_digits>(at, items.grand_total);
    at = put(at, "\n");
    write_report(at);
}

}  // namespace kavren
