/*
 * Checks the shared block's byte layout and the arithmetic of its posted count. Row starts and
 * most field offsets are written here as literal numbers, so a change to the layout constants
 * fails a test instead of moving both sides together. One test goes through the block's own
 * setter, so there writer and reader must agree.
 */
#include "shared/shared_block.h"

#include <gtest/gtest.h>

#include "test_block.h"

namespace {

using namespace kavren;

TEST(SharedBlock, RowsStartAtTheirOffsets) {
    std::uint8_t block[shared_block_size] = {};
    // Tariff rows are 29 bytes apart and records 53, and row numbers start at 1: record 3 starts
    // at 147 + 2 * 53 = 253.
    const std::size_t tariff_starts[] = {0, 29, 58, 87, 116};
    const std::size_t cdr_starts[] = {147, 200, 253, 306, 359, 412, 465, 518};
    for (unsigned row = 1; row <= 5; ++row) EXPECT_EQ(tariff_row_at(block, row) - block, tariff_starts[row - 1]);
    for (unsigned row = 1; row <= 8; ++row) EXPECT_EQ(cdr_row_at(block, row) - block, cdr_starts[row - 1]);
}

TEST(SharedBlock, FieldsDecodeBigEndianAtPackedOffsets) {
    kavren_test::test_block b;
    // duration of record 1 lies at 193: 147 + 46.
    b.bytes[193] = 0x00, b.bytes[194] = 0x00, b.bytes[195] = 0x01, b.bytes[196] = 0x2C;
    // The interval follows the last record, at 147 + 8 * 53 = 571. The count after it is
    // 0x05F5E0FF, or 99999999, the largest eight-digit value.
    b.bytes[571] = 0x00, b.bytes[572] = 0x03;
    b.bytes[573] = 0x05, b.bytes[574] = 0xF5, b.bytes[575] = 0xE0, b.bytes[576] = 0xFF;
    // One byte each, between the last tariff row's end (5 * 29 = 145) and the first record at 147.
    b.bytes[145] = 3, b.bytes[146] = 8;
    const std::uint8_t* block = b.bytes.data();
    EXPECT_EQ(read_unsigned(cdr_row_at(block, 1), cdr_row::duration), 300u);
    EXPECT_EQ(read_unsigned(block, shared_block::checkpoint_interval), 3u);
    EXPECT_EQ(read_unsigned(block, shared_block::posted_count), 99999999u);
    EXPECT_EQ(read_unsigned(block, shared_block::tariff_count), 3u);
    EXPECT_EQ(read_unsigned(block, shared_block::cdr_count), 8u);
}

TEST(SharedBlock, TariffFieldsAtTheirOffsets) {
    kavren_test::test_block b;
    // Values differ so that swapped fields show; 70000 does not fit in 16 bits, while 65535 just
    // does.
    b.set_tariff(2, {.code = "ABC", .base_rate = 11, .included_minutes = 70000, .overage_rate = 13,
                     .surcharge_rate = 14, .flat_charge = 65535, .volume_rate = 16});
    const std::uint8_t* row = tariff_row_at(b.bytes.data(), 2);
    EXPECT_EQ(read_unsigned(row, tariff_row::base_rate), 11u);
    EXPECT_EQ(read_unsigned(row, tariff_row::included_minutes), 70000u);
    EXPECT_EQ(read_unsigned(row, tariff_row::overage_rate), 13u);
    EXPECT_EQ(read_unsigned(row, tariff_row::surcharge_rate), 14u);
    EXPECT_EQ(read_unsigned(row, tariff_row::flat_charge), 65535u);
    EXPECT_EQ(read_unsigned(row, tariff_row::volume_rate), 16u);
}

// The posted count keeps eight digits: its growth, and the postings read
// from two readings of it, run on across the wrap.
TEST(SharedBlock, PostedCountWrapsAtEightDigits) {
    struct wrap_case {
        std::uint32_t before;
        std::uint64_t added;
        std::uint32_t after;
    };
    const wrap_case cases[] = {
        {0, 0, 0},
        {0, 8, 8},
        {99999990, 9, 99999999},
        {99999990, 10, 0},
        {99999999, 3, 2},
        {5, 300000000, 5},
    };
    for (const wrap_case& c : cases) {
        EXPECT_EQ(posted_count_after(c.before, c.added), c.after) << c.before << " + " << c.added;
        // Two readings give the growth only modulo 100000000: 99999999 to 2 is 3, but 5 to 5
        // cannot tell 300000000 from 0.
        if (c.added < 100000000) {
            EXPECT_EQ(postings_between(c.before, c.after), c.added) << c.before << " to " << c.after;
        }
    }
}

}  // namespace
