// Byte layout of COMMONMEMORY, the 577-byte block that the host fills before
// each call. Packed, no gaps, numbers big-endian; rows are numbered from 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shared/fixed_digits.h"

namespace kavren {

inline constexpr char shared_block_name[] = "COMMONMEMORY";
inline constexpr std::size_t shared_block_size = 577;

// tariff_row, 29 bytes; offsets from the start of the row.
namespace tariff_row {
inline constexpr std::size_t size = 29;
inline constexpr std::size_t code_offset = 0;
inline constexpr std::size_t code_width = 3;
inline constexpr std::size_t text_offset = 3;
inline constexpr std::size_t text_width = 12;
inline constexpr binary_item base_rate{15, 2, 0, false};
inline constexpr binary_item included_minutes{17, 4, 0, false};
inline constexpr binary_item overage_rate{21, 2, 0, false};
inline constexpr binary_item surcharge_rate{23, 2, 0, false};
inline constexpr binary_item flat_charge{25, 2, 4, false};
inline constexpr binary_item volume_rate{27, 2, 0, false};
}  // namespace tariff_row

// cdr_row, 53 bytes; offsets from the start of the row.
namespace cdr_row {
inline constexpr std::size_t size = 53;
inline constexpr std::size_t id_offset = 0;
inline constexpr std::size_t id_width = 10;
inline constexpr std::size_t text_b_offset = 10;
inline constexpr std::size_t text_b_width = 11;
inline constexpr std::size_t text_c_offset = 21;
inline constexpr std::size_t text_c_width = 11;
inline constexpr std::size_t text_d_offset = 32;
inline constexpr std::size_t text_d_width = 14;
inline constexpr binary_item duration{46, 4, 9, false};
inline constexpr std::size_t call_type_offset = 50;
inline constexpr std::size_t call_type_width = 2;
inline constexpr std::size_t surcharge_flag_offset = 52;
}  // namespace cdr_row

// shared_block, 577 bytes; offsets from the start of the block.
namespace shared_block {
inline constexpr std::size_t tariff_table_offset = 0;
inline constexpr unsigned tariff_capacity = 5;
inline constexpr binary_item tariff_count{145, 1, 2, false};
inline constexpr binary_item cdr_count{146, 1, 2, false};
inline constexpr std::size_t cdr_table_offset = 147;
inline constexpr unsigned cdr_capacity = 8;
inline constexpr binary_item checkpoint_interval{571, 2, 0, false};
inline constexpr binary_item posted_count{573, 4, 8, false};
}  // namespace shared_block

static_assert(shared_block::tariff_table_offset + shared_block::tariff_capacity * tariff_row::size ==
              shared_block::tariff_count.offset);
static_assert(shared_block::cdr_table_offset + shared_block::cdr_capacity * cdr_row::size ==
              shared_block::checkpoint_interval.offset);
static_assert(shared_block::posted_count.offset + shared_block::posted_count.width == shared_block_size);

// The posted count after `added` more postings: its low eight digits, as
// the module keeps them when it adds a call's postings.
inline std::uint32_t posted_count_after(std::uint32_t before, std::uint64_t added) {
    return static_cast<std::uint32_t>(keep_low_digits(before + added, shared_block::posted_count.digits));
}

// The postings between two readings of the posted count, across its wrap
// (fewer than its limit, as one call's are).
inline std::uint32_t postings_between(std::uint32_t before, std::uint32_t after) {
    constexpr std::uint64_t limit = powers_of_ten[shared_block::posted_count.digits];
    return static_cast<std::uint32_t>((after + limit - before) % limit);
}

// Start of tariff row `row` (1 to 5) of the block.
inline const std::uint8_t* tariff_row_at(const std::uint8_t* block, unsigned row) {
    return block + shared_block::tariff_table_offset + (row - 1) * tariff_row::size;
}

// Start of record `row` (1 to 8) of the block.
inline const std::uint8_t* cdr_row_at(const std::uint8_t* block, unsigned row) {
    return block + shared_block::cdr_table_offset + (row - 1) * cdr_row::size;
}

// The same rows, for the host side that fills the block.
inline std::uint8_t* tariff_row_at(std::uint8_t* block, unsigned row) {
    return block + shared_block::tariff_table_offset + (row - 1) * tariff_row::size;
}
inline std::uint8_t* cdr_row_at(std::uint8_t* block, unsigned row) {
    return block + shared_block::cdr_table_offset + (row - 1) * cdr_row::size;
}

// A record with nothing in it: every text field spaces, duration 0.
inline void clear_cdr_row(std::uint8_t* row) {
    std::memset(row, ' ', cdr_row::size);
    store_number(row, cdr_row::duration, 0);
}

inline std::uint64_t read_unsigned(const std::uint8_t* record, binary_item item) {
    return static_cast<std::uint64_t>(read_number(record, item));
}

}  // namespace kavren
