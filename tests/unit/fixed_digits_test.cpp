/*
 * Checks numbers held as big-endian bytes with a fixed count of decimal digits, from reading and
 * storing to adding and showing them as text. A binary_item tells the functions where the bytes
 * lie and how many digits count. Reading ignores the digit count, while storing, adding and
 * showing keep only the low-order digits. Stored and added values are mostly checked by reading
 * them back, so those tests lean on the reading test; shown digits are compared with literals and
 * with snprintf.
 */
#include "shared/fixed_digits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using kavren::binary_item;

struct read_case {
    std::uint8_t bytes[4];
    // The initializers give, in order, the offset of the first byte, the number of bytes, the
    // decimal digits and whether the value is signed. {2, 2, 4, false} thus reads bytes 2 and 3,
    // and 0x01 0x2C is 300.
    binary_item item;
    std::int64_t value;
};

// The same kind of bytes reads differently by sign: 0xFF 0xFE is -2 when signed, whereas unsigned
// 0xFF 0xFF is 65535 even though the item has four digits.
TEST(FixedDigits, ReadsWholeValueOfBigEndianBytes) {
    const read_case cases[] = {
        {{0x08}, {0, 1, 2, false}, 8},
        {{0x01, 0x2C}, {0, 2, 4, false}, 300},
        {{0x00, 0x00, 0x01, 0x2C}, {0, 4, 9, false}, 300},
        {{0x3B, 0x9A, 0xCA, 0x00}, {0, 4, 9, false}, 1000000000},
        {{0xFF, 0xFF}, {0, 2, 4, false}, 65535},  // beyond capacity: read whole
        {{0xFF, 0xFF, 0xFF, 0xFF}, {0, 4, 8, false}, 4294967295},
        {{0xFF, 0xFE}, {0, 2, 4, true}, -2},
        {{0x00, 0x00, 0x01, 0x2C}, {2, 2, 4, false}, 300},  // at an offset
    };
    for (const auto& c : cases) EXPECT_EQ(kavren::read_number(c.bytes, c.item), c.value);
}

struct store_case {
    binary_item item;
    std::uint64_t value;
    // This is the value modulo ten to the item's digit count: 2500000000 with nine digits keeps
    // 500000000.
    std::uint64_t kept;
};

// The digits must be dropped before the value is cut to four bytes. 281470681677825 modulo 10^9 is
// 681677825, but its low 32 bits are 4294901761, which would leave 294901761.
TEST(FixedDigits, StoreKeepsLowOrderDigits) {
    const store_case cases[] = {
        {{0, 4, 9, false}, 999999999, 999999999},
        {{0, 4, 9, false}, 1000000000, 0},
        {{0, 4, 9, false}, 2500000000, 500000000},
        {{0, 4, 9, false}, 281470681677825, 681677825},
        {{0, 4, 8, false}, 100000000, 0},
        {{0, 2, 4, false}, 12345, 2345},
    };
    for (const auto& c : cases) {
        // The nonzero fill makes any byte that the store fails to write show up in the value read
        // back.
        std::uint8_t bytes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        kavren::store_number(bytes, c.item, c.value);
        EXPECT_EQ(static_cast<std::uint64_t>(kavren::read_number(bytes, c.item)), c.kept) << c.value;
    }
}

TEST(FixedDigits, StoreWritesBigEndianAndTouchesOnlyItsBytes) {
    std::uint8_t bytes[6] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
    // Offset 1 leaves one guard byte on each side, and 300 must fill all four bytes of the item,
    // leading zeros included.
    kavren::store_number(bytes, {1, 4, 9, false}, 300);
    const std::uint8_t expected[6] = {0x11, 0x00, 0x00, 0x01, 0x2C, 0x11};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
}

// The sum needs more than 32 bits: 4294967295 + 1 is 4294967296, which keeps 94967296 in eight
// digits, where a 32-bit sum would have wrapped to 0.
TEST(FixedDigits, AddReadsWholeThenWraps) {
    struct add_case {
        std::uint8_t before[4];
        std::uint64_t after;
    };
    const add_case cases[] = {
        {{0x05, 0xF5, 0xE0, 0xFF}, 0},         // 99999999 + 1
        {{0xFF, 0xFF, 0xFF, 0xFF}, 94967296},  // 4294967295 + 1, read whole first
        {{0x00, 0x00, 0x00, 0x29}, 42},
    };
    const binary_item posted{0, 4, 8, false};
    for (const auto& c : cases) {
        std::uint8_t bytes[4];
        // The addition changes the bytes in place, so it works on a copy of the constant case.
        std::memcpy(bytes, c.before, 4);
        kavren::add_to_number(bytes, posted, 1);
        EXPECT_EQ(static_cast<std::uint64_t>(kavren::read_number(bytes, posted)), c.after);
    }
    // This overload takes a native integer and a digit count instead of an item; 999999999 + 1
    // reaches 10^9 and wraps to 0.
    std::uint64_t native = 999999999;
    kavren::add_to_number(native, 9, 1);
    EXPECT_EQ(native, 0u);
}

template <unsigned Digits>
std::string shown(std::uint64_t value) {
    // The widest number shown here has 15 digits, and up to three bytes past it may be written, so
    // 18 of the 20 bytes can be touched.
    char out[20];
    char* end = kavren::show_number<Digits>(out, value);
    // The returned pointer marks the end of the digits, so the text needs no terminator.
    return std::string(out, end);
}

TEST(FixedDigits, ShowsExactlyCapacityDigits) {
    EXPECT_EQ(shown<2>(5), "05");
    EXPECT_EQ(shown<3>(255), "255");
    EXPECT_EQ(shown<8>(3), "00000003");
    EXPECT_EQ(shown<8>(99999999), "99999999");
    EXPECT_EQ(shown<9>(150), "000000150");
    EXPECT_EQ(shown<9>(0), "000000000");
    EXPECT_EQ(shown<15>(630), "000000000000630");
    EXPECT_EQ(shown<15>(123456789012345), "123456789012345");
    // Beyond the capacity only the low-order digits show.
    EXPECT_EQ(shown<9>(1000000000), "000000000");
    EXPECT_EQ(shown<9>(4294967295), "294967295");
    EXPECT_EQ(shown<2>(255), "55");
    EXPECT_EQ(shown<15>(1000000000000007), "000000000000007");
}

TEST(FixedDigits, ShowsEveryDigitOfWideNumbers) {
    // Across the whole range, digit by digit, against the C library.
    for (std::uint64_t value = 0; value < 1000000000; value += 999983) {
        // The small offsets make the last digits carry, and the step of 999983 shares no factor
        // with 10, so the low digits vary from one value to the next.
        for (std::uint64_t v : {value, value + 1, value + 9, value + 10, value + 99, value + 100}) {
            char expected[32];
            std::snprintf(expected, sizeof expected, "%09llu", static_cast<unsigned long long>(v % 1000000000));
            ASSERT_EQ(shown<9>(v), expected);
            // The width in the format is only a minimum, so the remainder is what cuts a
            // nine-digit value to eight.
            std::snprintf(expected, sizeof expected, "%08llu", static_cast<unsigned long long>(v % 100000000));
            ASSERT_EQ(shown<8>(v), expected);
            // The multiplier spreads the value over the upper digits too; the largest product
            // stays below 10^15.
            std::snprintf(expected, sizeof expected, "%015llu", static_cast<unsigned long long>(v * 1000003 % 1000000000000000));
            ASSERT_EQ(shown<15>(v * 1000003), expected);
        }
    }
}

// Digits go out four bytes at a time: nothing before the number and nothing
// beyond three bytes past it may change, whatever its width.
template <unsigned Digits>
void expect_writes_only_near(std::uint64_t value) {
    char bytes[32];
    std::memset(bytes, '#', sizeof bytes);
    char* end = kavren::show_number<Digits>(bytes + 4, value);
    // The check past the digits starts from this pointer, so a wrong end stops here.
    ASSERT_EQ(end, bytes + 4 + Digits);
    for (const char* b = bytes; b < bytes + 4; ++b) EXPECT_EQ(*b, '#') << Digits << " digits, before";
    for (const char* b = end + 3; b < bytes + sizeof bytes; ++b) EXPECT_EQ(*b, '#') << Digits << " digits, past";
}

// The widths cover each remainder by four except that of 2 beyond the first group: 4 and 8 fill
// whole groups, while 1 and 9 leave a single digit, the case that can spill three bytes.
TEST(FixedDigits, ShowWritesNothingBeforeOrFarPastTheDigits) {
    expect_writes_only_near<1>(7);
    expect_writes_only_near<2>(99);
    expect_writes_only_near<3>(999);
    expect_writes_only_near<4>(9999);
    expect_writes_only_near<8>(99999999);
    expect_writes_only_near<9>(999999999);
    expect_writes_only_near<15>(999999999999999);
}

// Every digit count up to 9, at every value where a digit turns over and
// beside it, against the C library.
template <unsigned Digits>
void expect_shown_at_turnovers() {
    for (std::uint64_t step = 1; step < kavren::powers_of_ten[Digits]; step *= 10) {
        for (std::uint64_t digit = 1; digit <= 9; ++digit) {
            // For step 10 and digit 1 this gives 9, 10 and 11. Only with one digit does a value
            // pass the capacity: 9 + 1 is 10, which shows as 0.
            for (std::uint64_t v : {digit * step - 1, digit * step, digit * step + 1}) {
                char expected[32];
                std::snprintf(expected, sizeof expected, "%0*llu", static_cast<int>(Digits),
                              static_cast<unsigned long long>(v % kavren::powers_of_ten[Digits]));
                ASSERT_EQ(shown<Digits>(v), expected) << Digits << " digits";
            }
        }
    }
}

TEST(FixedDigits, ShowsEveryDigitCountAtItsTurnovers) {
    expect_shown_at_turnovers<1>();
    expect_shown_at_turnovers<2>();
    expect_shown_at_turnovers<3>();
    expect_shown_at_turnovers<4>();
    expect_shown_at_turnovers<5>();
    expect_shown_at_turnovers<6>();
    expect_shown_at_turnovers<7>();
    expect_shown_at_turnovers<8>();
    expect_shown_at_turnovers<9>();
    expect_shown_at_turnovers<15>();
}

TEST(FixedDigits, ShowsTextWithTrailingSpaces) {
    const std::uint8_t id[10] = {'A', 'B', 'C', '1', '2', '3', '4', ' ', ' ', ' '};
    char out[10];
    char* end = kavren::show_text(out, id, sizeof id);
    EXPECT_EQ(std::string(out, end), "ABC1234   ");
}

}  // namespace
