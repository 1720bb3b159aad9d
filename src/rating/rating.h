// Rating: choose the tariff row for a record and price it by its call type.
#pragma once

#include <cstdint>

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

// Number of the first tariff row, among rows 1 to tariff_count, whose code
// equals the first three bytes of cdr_id; row 1 when none does. Rows past
// the table's five are never examined.
unsigned find_tariff(const std::uint8_t* block, const std::uint8_t* cdr_id);

// Prices one record (a 53-byte cdr_row) against the block's tariff table.
// On unknown_call_type the breakdown is left as it was.
rating_outcome rate_record(const std::uint8_t* block, const std::uint8_t* cdr, charge_breakdown& breakdown);

}  // namespace kavren
