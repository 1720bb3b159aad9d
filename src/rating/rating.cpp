#include "rating/rating.h"

#include <cstring>

#include "shared/shared_block.h"

namespace kavren {

namespace {

// Fixed values, so that nothing has to be prepared before rating or can be
// missing after the runtime asks the module to release its constants.
constexpr std::uint64_t seconds_per_minute = 60;
constexpr std::uint64_t units_per_volume_step = 1000;

void store_charge(std::uint64_t& field, std::uint64_t exact) { store_number(field, charge_digits, exact); }

// "01": the allowance is charged whole, the seconds beyond it at the overage
// rate, and with the flag "Y" every second of the call at the surcharge rate.
void rate_allowance(const std::uint8_t* tariff, const std::uint8_t* cdr, charge_breakdown& b) {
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
void rate_flat(const std::uint8_t* tariff, charge_breakdown& b) {
    b.included_seconds = b.overage_seconds = b.base_charge = b.usage_charge = 0;
    store_charge(b.extra_charge, read_unsigned(tariff, tariff_row::flat_charge));
    store_charge(b.total_charge, b.extra_charge);
}

// "03": volume_rate per thousand units; the product first, the fraction of
// the quotient dropped.
void rate_volume(const std::uint8_t* tariff, const std::uint8_t* cdr, charge_breakdown& b) {
    b.included_seconds = b.overage_seconds = b.base_charge = b.extra_charge = 0;
    const std::uint64_t product = read_unsigned(cdr, cdr_row::duration) * read_unsigned(tariff, tariff_row::volume_rate);
    store_charge(b.usage_charge, product / units_per_volume_step);
    store_charge(b.total_charge, b.usage_charge);
}

bool call_type_is(const std::uint8_t* cdr, const char (&code)[3]) {
    return std::memcmp(cdr + cdr_row::call_type_offset, code, cdr_row::call_type_width) == 0;
}

}  // namespace

unsigned find_tariff(const std::uint8_t* block, const std::uint8_t* cdr_id) {
    std::uint64_t searched = read_unsigned(block, shared_block::tariff_count);
    if (searched > shared_block::tariff_capacity) searched = shared_block::tariff_capacity;
    for (unsigned row = 1; row <= searched; ++row) {
        if (std::memcmp(tariff_row_at(block, row) + tariff_row::code_offset, cdr_id, tariff_row::code_width) == 0) {
            return row;
        }
    }
    return 1;
}

rating_outcome rate_record(const std::uint8_t* block, const std::uint8_t* cdr, charge_breakdown& breakdown) {
    const std::uint8_t* tariff = tariff_row_at(block, find_tariff(block, cdr + cdr_row::id_offset));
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
