// Decimal whole numbers as the input's fields and the numeric options read
// them: leading zeros are decimal, and too large is told from not a number
// however many digits there are.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "decimal.h"

namespace {

using kavren_rate::decimal;
using kavren_rate::parse_decimal;

// Each row is parsed under its own limit, and text and limit together decide the outcome: "9" is
// too large for 8, though it is a good number elsewhere.
TEST(Decimal, ReadsDigitsAsDecimal) {
    struct decimal_case {
        // The characters '/' and ':' stand just before '0' and just after '9' in ASCII, so they
        // catch a digit range that is one too wide.
        const char* text;
        // The limit is inclusive: 4294967295 is good at 4294967295, and 4294967296 is too large.
        std::uint64_t largest;
        decltype(decimal::status) status;
        std::uint64_t value;
    };
    // UINT64_MAX is 1844674407370955161 * 10 + 5, so after those 19 digits a final 5 fits and a 6
    // does not, while 18446744073709551620 is over in its first 19 digits. A trailing x makes even
    // an overflowing number not_whole, so parsing must go on to the end of the text.
    const decimal_case cases[] = {
        {"0", 65535, decimal::good, 0},
        {"010", 65535, decimal::good, 10},
        {"00000035", 99999999, decimal::good, 35},
        {"00000009", 99999999, decimal::good, 9},
        {"0000000000000000000010", 4294967295u, decimal::good, 10},
        {"000000000000000000000000000004294967295", 4294967295u, decimal::good, 4294967295u},
        {"18446744073709551615", UINT64_MAX, decimal::good, UINT64_MAX},
        {"4294967296", 4294967295u, decimal::too_large, 0},
        {"18446744073709551616", 4294967295u, decimal::too_large, 0},
        {"18446744073709551616", UINT64_MAX, decimal::too_large, 0},
        {"18446744073709551610", UINT64_MAX, decimal::good, 18446744073709551610u},
        {"1844674407370955161", UINT64_MAX, decimal::good, 1844674407370955161u},
        {"18446744073709551620", UINT64_MAX, decimal::too_large, 0},
        {"184467440737095516150", UINT64_MAX, decimal::too_large, 0},
        {"18446744073709551615", UINT64_MAX - 1, decimal::too_large, 0},
        {"1844674407370955161500000000000000000000x", UINT64_MAX, decimal::not_whole, 0},
        {"/", 65535, decimal::not_whole, 0},
        {":", 65535, decimal::not_whole, 0},
        {"123456789012345678901234567890", 65535, decimal::too_large, 0},
        {"9", 8, decimal::too_large, 0},
        {"1", 0, decimal::too_large, 0},
        {"", 65535, decimal::not_whole, 0},
        {"0x10", 65535, decimal::not_whole, 0},
        {"-5", 65535, decimal::not_whole, 0},
        {"+5", 65535, decimal::not_whole, 0},
        {" 5", 65535, decimal::not_whole, 0},
        {"1.5", 65535, decimal::not_whole, 0},
        {"99999999999999999999999x", 65535, decimal::not_whole, 0},
    };
    for (const decimal_case& c : cases) {
        const decimal got = parse_decimal(c.text, c.largest);
        EXPECT_EQ(got.status, c.status) << '"' << c.text << '"';
        // Rows that are not good carry 0 as filler, which is not compared.
        if (c.status == decimal::good) {
            EXPECT_EQ(got.value, c.value) << '"' << c.text << '"';
        }
    }
}

}  // namespace
