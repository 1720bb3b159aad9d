#include <cstdio>
#include <cstring>

#include "module/run_state.h"

namespace kavren {

run_state working_state;
std::uint8_t* common_memory = nullptr;
console_report report;

void reset_run_state(run_state& state) {
    std::memset(&state, 0, sizeof state);
    std::memset(state.current_cdr, ' ', sizeof state.current_cdr);
    store_number(state.current_cdr, cdr_row::duration, 0);
}

namespace {

// Appends a piece of a console line to the call's report.
void put(const char* text, std::size_t length) {
    std::memcpy(report.bytes + report.length, text, length);
    report.length += length;
}

template <std::size_t N>
void put(const char (&literal)[N]) {
    put(literal, N - 1);
}

void put_number(std::uint64_t value, unsigned digits) {
    report.length = static_cast<std::size_t>(show_number(report.bytes + report.length, value, digits) - report.bytes);
}

void put_text(const std::uint8_t* text, std::size_t width) {
    report.length = static_cast<std::size_t>(show_text(report.bytes + report.length, text, width) - report.bytes);
}

void put_call_type(const std::uint8_t* cdr) { put_text(cdr + cdr_row::call_type_offset, cdr_row::call_type_width); }

void write_report() {
    std::fwrite(report.bytes, 1, report.length, stdout);
    std::fflush(stdout);
    report.length = 0;
}

// A count beyond its table would address rows outside the block, so such a
// block is refused whole; the count is shown with all three of its digits.
bool count_fits(std::uint64_t count, unsigned capacity, const char* label) {
    if (count <= capacity) return true;
    put(label, std::strlen(label));
    put_number(count, 3);
    put(" exceeds ");
    put_number(capacity, 2);
    put("\n");
    add_to_number(working_state.error_count, error_count_digits, 1);
    return false;
}

void post_record() {
    run_state& s = working_state;
    add_to_number(s.grand_total, grand_total_digits, s.breakdown.total_charge);
    add_to_number(s.billed_count, billed_count_digits, 1);
    add_to_number(common_memory, shared_block::posted_count, 1);
    put("BILL: ");
    put_text(s.current_cdr + cdr_row::id_offset, cdr_row::id_width);
    put(" TYPE:");
    put_call_type(s.current_cdr);
    put(" DUR:");
    put_number(read_unsigned(s.current_cdr, cdr_row::duration), cdr_row::duration.digits);
    put(" TOTAL:");
    put_number(s.breakdown.total_charge, charge_digits);
    put("\n");
}

}  // namespace

void run_batch() {
    run_state& s = working_state;
    const std::uint8_t* block = common_memory;
    s.billed_count = s.error_count = s.grand_total = 0;
    s.checkpoint_counter = 0;
    s.stop_requested = false;
    s.record_failed = false;

    const std::uint64_t tariff_count = read_unsigned(block, shared_block::tariff_count);
    const std::uint64_t cdr_count = read_unsigned(block, shared_block::cdr_count);
    put("KAVREN: tariff=");
    put_number(tariff_count, shared_block::tariff_count.digits);
    put(" cdrs=");
    put_number(cdr_count, shared_block::cdr_count.digits);
    put(" processing...\n");

    const bool tariffs_fit = count_fits(tariff_count, shared_block::tariff_capacity, "ERROR: tariff=");
    const bool cdrs_fit = count_fits(cdr_count, shared_block::cdr_capacity, "ERROR: cdrs=");
    if (tariffs_fit && cdrs_fit) {
        const std::uint64_t interval = read_unsigned(block, shared_block::checkpoint_interval);
        for (s.cdr_index = 1; s.cdr_index <= cdr_count && !s.stop_requested; ++s.cdr_index) {
            std::memcpy(s.current_cdr, cdr_row_at(block, s.cdr_index), cdr_row::size);
            add_to_number(s.checkpoint_counter, checkpoint_counter_digits, 1);
            if (rate_record(block, s.current_cdr, s.breakdown) == rating_outcome::unknown_call_type) {
                put("ERROR: type=");
                put_call_type(s.current_cdr);
                put("\n");
                s.record_failed = true;
                s.stop_requested = true;
            }
            // record_failed is cleared once per call, not per record: after a
            // failure the walk stops, so no later record can be posted anyway.
            if (!s.record_failed) {
                post_record();
            } else {
                add_to_number(s.error_count, error_count_digits, 1);
            }
            if (s.checkpoint_counter >= interval) {
                put("COMMIT: ");
                put_number(s.checkpoint_counter, checkpoint_counter_digits);
                put(" recs\n");
                s.checkpoint_counter = 0;
            }
        }
    }

    put("KAVREN: billed=");
    put_number(s.billed_count, billed_count_digits);
    put(" errors=");
    put_number(s.error_count, error_count_digits);
    put(" total=");
    put_number(s.grand_total, grand_total_digits);
    put("\n");
    write_report();
}

}  // namespace kavren
