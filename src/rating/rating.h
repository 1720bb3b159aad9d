// Rating: choose the tariff row for a record and price it by its call type.
//
// The procedures are inline, like the fixed-digit operations they are made
// of: the batch walk compiles them into its loop, and the records' counters
// and charges stay in registers across them.
#pragma once

#include <cstdint>
#include <cstring>

#include "shared/shared_block.h"

namespace kavren {

// Each field keeps 9 digits when stored.
struct charge_breakdown {
    std::uint64_t included_seconds;
    std::uint64_t overage_seconds;
    std::uint64_t base_charge;
    std::uint64_t usage_charge;
    std::uint64_t extra_charge;
    std::uint64_t total_charge;
};

inline constexpr unsigned charge_digits = 9;

enum class rating_outcome { rated, unknown_call_type };

// The steps of rate_record, one for each call type.
namespace rating_steps {

// Fixed values, so that nothing has to be prepared before rating or can be
// missing after the runtime asks the module to release its constants.
inline constexpr std::uint64_t seconds_per_minute = 60;
inline constexpr std::uint64_t units_per_volume_step = 1000;

inline void store_charge(std::uint64_t& field, std::uint64_t exact) { store_number(field, charge_digits, exact); }

// "01": the allowance is charged whole, the seconds beyond it at the overage
// rate, and with the flag "Y" every second of the call at the surcharge rate.
inline void rate_allowance(const std::uint8_t* tariff, const std::uint8_t* cdr, charge_breakdown& b) {
    const std::uint64_t duration = read_unsigned(cdr, cdr_row::duration);
    store_charge(b.included_seconds, read_unsigned(tariff, tariff_row::included_minutes) * seconds_per_minute);
    if (duration > b.included_seconds) {
        store_charge(b.overage_seconds, duration - b.included_seconds);
        store_charge(b.usage_charge, b.overage_seconds * read_unsigned(tariff, tariff_row::overage_rate));
    } else {
        store_charge(b.overage_seconds, 0);
        store_charge(b.usage_charge, 0);
    }
    store_charge(b.base_charge, b.included_seconds * read_unsigned(tariff, tariff_row::base_rate));
    if (cdr[cdr_row::surcharge_flag_offset] == 'Y') {
        store_charge(b.extra_charge, duration * read_unsigned(tariff, tariff_row::surcharge_rate));
    } else {
        store_charge(b.extra_charge, 0);
    }
    store_charge(b.total_charge, b.base_charge + b.usage_charge + b.extra_charge);
}

// "02": the tariff's flat charge, whatever the duration.
inline void rate_flat(const std::uint8_t* tariff, charge_breakdown& b) {
    b.included_seconds = b.overage_seconds = b.base_charge = b.usage_charge = 0;
    store_charge(b.extra_charge, read_unsigned(tariff, tariff_row::flat_charge));
    store_charge(b.total_charge, b.extra_charge);
}

// "03": volume_rate per thousand units; the product first, the fraction of
// the quotient dropped.
inline void rate_volume(const std::uint8_t* tariff, const std::uint8_t* cdr, charge_breakdown& b) {
    b.included_seconds = b.overage_seconds = b.base_charge = b.extra_charge = 0;
    const std::uint64_t product = read_unsigned(cdr, cdr_row::duration) * read_unsigned(tariff, tariff_row::volume_rate);
    store_charge(b.usage_charge, product / units_per_volume_step);
    store_charge(b.total_charge, b.usage_charge);
}

inline bool call_type_is(const std::uint8_t* cdr, const char (&code)[3]) {
    return std::memcmp(cdr + cdr_row::call_type_offset, code, cdr_row::call_type_width) == 0;
}

}  // namespace rating_steps

// Whether a tariff row's code is the first three bytes of cdr_id, byte for
// byte.
inline bool tariff_code_matches(const std::uint8_t* tariff, const std::uint8_t* cdr_id) {
    return std::memcmp(tariff + tariff_row::code_offset, cdr_id, tariff_row::code_width) == 0;
}

// Number of the first tariff row, among rows 1 to tariff_count, whose code
// equals the first three bytes of cdr_id; row 1 when none does. Rows past
// the table's five are never examined.
inline unsigned find_tariff(const std::uint8_t* block, const std::uint8_t* cdr_id) {
    std::uint64_t searched = read_unsigned(block, shared_block::tariff_count);
    if (searched > shared_block::tariff_capacity) searched = shared_block::tariff_capacity;
    for (unsigned row = 1; row <= searched; ++row) {
        if (tariff_code_matches(tariff_row_at(block, row), cdr_id)) return row;
    }
    return 1;
}

// Whether rate_record prices a record of this call type (else its outcome
// is unknown_call_type).
inline bool call_type_priced(const std::uint8_t* cdr) {
    using rating_steps::call_type_is;
    return call_type_is(cdr, "01") || call_type_is(cdr, "02") || call_type_is(cdr, "03");
}

// Prices one record (a 53-byte cdr_row) against the block's tariff table.
// On unknown_call_type the breakdown is left as it was.
inline rating_outcome rate_record(const std::uint8_t* block, const std::uint8_t* cdr, charge_breakdown& breakdown) {
    const std::uint8_t* tariff = tariff_row_at(block, find_tariff(block, cdr + cdr_row::id_offset));
    using namespace rating_steps;
    if (call_type_is(cdr, "01")) {
        rate_allowance(tariff, cdr, breakdown);
    } else if (call_type_is(cdr, "02")) {
        rate_flat(tariff, breakdown);
    } else if (call_type_is(cdr, "03")) {
        rate_volume(tariff, cdr, breakdown);
    } else {
        return rating_outcome::unknown_call_type;
    }
    return rating_outcome::rated;
}

}  // namespace kavren
