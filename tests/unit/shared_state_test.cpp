// Whether a record is priced by tariff row 1 for want of its own, from
// the codes compared at once, must be what comparing its id with each
// tariff's code in turn says: tables of one to five codes, and ids equal
// to each code, or one byte off it, in each of the three bytes and the
// fourth, for each call type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared_state.h"

namespace {

using namespace kavren_rate;

bool by_each_code(const std::vector<tariff_bytes>& tariffs, const cdr_bytes& row) {
    if (!kavren::call_type_priced(row.data())) return false;
    for (const tariff_bytes& tariff : tariffs) {
        if (kavren::tariff_code_matches(tariff.data(), row.data() + kavren::cdr_row::id_offset)) return false;
    }
    return true;
}

TEST(SharedState, RowOneIsTakenAsComparingEachCodeSays) {
    const char* const codes[] = {"MOB", "FIX", "INT", "DAT", "\xff\x00\x01", "ROA"};
    std::size_t unmatched = 0;
    for (std::size_t count = 0; count <= kavren::shared_block::tariff_capacity; ++count) {
        std::vector<tariff_bytes> tariffs(count);
        for (std::size_t t = 0; t < count; ++t) {
            tariffs[t].fill('t');
            std::memcpy(tariffs[t].data() + kavren::tariff_row::code_offset, codes[t], 3);
        }
        const tariff_codes table = codes_of(tariffs.data(), static_cast<std::uint32_t>(count));
        for (const char* code : codes) {
            for (std::size_t place = 0; place <= 4; ++place) {
                for (const char* type : {"01", "02", "03", "04", "1 "}) {
                    cdr_bytes row;
                    kavren::clear_cdr_row(row.data());
                    std::memcpy(row.data() + kavren::cdr_row::id_offset, code, 3);
                    row[3] = 'X';
                    if (place < 4) row[place] = static_cast<std::uint8_t>(row[place] + 1);
                    std::memcpy(row.data() + kavren::cdr_row::call_type_offset, type, 2);
                    const bool expected = by_each_code(tariffs, row);
                    unmatched += expected;
                    ASSERT_EQ(priced_by_row_one(table, row), expected)
                        << count << " codes, id " << std::string(reinterpret_cast<const char*>(row.data()), 4)
                        << ", type " << type;
                }
            }
        }
    }
    EXPECT_GT(unmatched, 0u);
}

}  // namespace
