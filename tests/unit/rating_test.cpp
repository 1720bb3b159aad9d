/*
 * Rates single records against small in-memory tables and checks the charges, the outcome and the
 * tariff row chosen. Each case gets a fresh block holding tariff rows, a row count and, where a
 * record is rated, the record itself, so nothing carries over between cases. Charges are compared
 * field by field against literal figures, not recomputed here, so a change of formula or
 * truncation shows as a changed number. The row search is also tested without any record, from the
 * id bytes alone.
 */
#include "rating/rating.h"

#include <gtest/gtest.h>

#include "test_block.h"

namespace {

using kavren::charge_breakdown;
using kavren::rating_outcome;
using kavren_test::cdr;
using kavren_test::tariff;

// Fields that a case leaves out of `row` or `record` keep their defaults. `expected` is
// positional: included seconds, overage seconds, base, usage, extra, total.
struct rating_case {
    const char* name;
    tariff row;
    cdr record;
    charge_breakdown expected;
};

// Rates `record` against a one-row table holding `row` under the record's prefix.
charge_breakdown rate(tariff row, cdr record) {
    kavren_test::test_block b;
    // Overwrites whatever code the case gave. `row` is a copy, so the case table stays as it was.
    row.code = record.id.substr(0, 3);
    b.set_tariff(1, row);
    b.set_tariff_count(1);
    b.set_cdr(1, record);
    charge_breakdown out{};
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot stand in a function that returns one.
    EXPECT_EQ(kavren::rate_record(b.bytes.data(), b.cdr_at(1), out), rating_outcome::rated) << record.call_type;
    return out;
}

// All six fields are compared even after a mismatch, so one failure shows the whole breakdown;
// `name` tells which case of a table it came from.
void expect_breakdown(const charge_breakdown& got, const charge_breakdown& want, const char* name) {
    EXPECT_EQ(got.included_seconds, want.included_seconds) << name;
    EXPECT_EQ(got.overage_seconds, want.overage_seconds) << name;
    EXPECT_EQ(got.base_charge, want.base_charge) << name;
    EXPECT_EQ(got.usage_charge, want.usage_charge) << name;
    EXPECT_EQ(got.extra_charge, want.extra_charge) << name;
    EXPECT_EQ(got.total_charge, want.total_charge) << name;
}

TEST(Rating, ChargeModels) {
    // Amounts keep nine digits: 16666667 minutes are 1000000020 seconds, kept as 20, so a 30
    // second call has 10 over. Likewise 999999960 + 78 = 1000000038 gives a total of 38. The base
    // charge covers the whole allowance, not the seconds used: 5 minutes at 2 is 600 for a 100
    // second call. Volume multiplies before it divides: 2500 * 3 / 1000 is 7, where dividing first
    // would give 6. The largest product, 4294967295 * 65535, needs more than 32 bits; divided by
    // 1000 it is 281470681677, kept as 470681677.
    const rating_case cases[] = {
        // The worked examples.
        {"allowance with overage and surcharge",
         {.base_rate = 1, .included_minutes = 2, .overage_rate = 3, .surcharge_rate = 2},
         {.id = "ABC0000001", .duration = 150, .call_type = "01", .surcharge_flag = 'Y'},
         {120, 30, 120, 90, 300, 510}},
        {"allowance longer than the call",
         {.base_rate = 2, .included_minutes = 5, .overage_rate = 9, .surcharge_rate = 4},
         {.id = "ABC0000001", .duration = 100, .call_type = "01"},
         {300, 0, 600, 0, 0, 600}},
        {"flat", {.flat_charge = 250}, {.id = "ABC0000001", .duration = 150, .call_type = "02", .surcharge_flag = 'Y'},
         {0, 0, 0, 0, 250, 250}},
        {"volume drops the fraction", {.volume_rate = 3}, {.id = "ABC0000001", .duration = 2500, .call_type = "03"},
         {0, 0, 0, 7, 0, 7}},
        {"allowance truncated before the comparison",
         {.base_rate = 1, .included_minutes = 16666667, .overage_rate = 1},
         {.id = "ABC0000001", .duration = 30, .call_type = "01"},
         {20, 10, 20, 10, 0, 30}},
        {"total truncated", {.base_rate = 1, .included_minutes = 16666666, .overage_rate = 2},
         {.id = "ABC0000001", .duration = 999999999, .call_type = "01"},
         {999999960, 39, 999999960, 78, 0, 38}},
        // Edges of the allowance.
        {"duration equal to allowance", {.base_rate = 1, .included_minutes = 1, .overage_rate = 5},
         {.id = "ABC", .duration = 60, .call_type = "01"}, {60, 0, 60, 0, 0, 60}},
        {"one second over", {.base_rate = 1, .included_minutes = 1, .overage_rate = 5},
         {.id = "ABC", .duration = 61, .call_type = "01"}, {60, 1, 60, 5, 0, 65}},
        {"no allowance", {.base_rate = 7, .overage_rate = 2}, {.id = "ABC", .duration = 10, .call_type = "01"},
         {0, 10, 0, 20, 0, 20}},
        {"zero duration with surcharge flag", {.base_rate = 2, .included_minutes = 1, .surcharge_rate = 9},
         {.id = "ABC", .duration = 0, .call_type = "01", .surcharge_flag = 'Y'}, {60, 0, 120, 0, 0, 120}},
        {"lower-case y is no surcharge", {.surcharge_rate = 9}, {.id = "ABC", .duration = 10, .call_type = "01", .surcharge_flag = 'y'},
         {0, 10, 0, 0, 0, 0}},
        {"overage truncated", {.overage_rate = 1}, {.id = "ABC", .duration = 1234567890, .call_type = "01"},
         {0, 234567890, 0, 234567890, 0, 234567890}},
        // Volume and flat limits.
        {"volume below one step", {.volume_rate = 1}, {.id = "ABC", .duration = 999, .call_type = "03"}, {0, 0, 0, 0, 0, 0}},
        {"volume one step", {.volume_rate = 1}, {.id = "ABC", .duration = 1999, .call_type = "03"}, {0, 0, 0, 1, 0, 1}},
        {"largest volume product", {.volume_rate = 65535},
         {.id = "ABC", .duration = 4294967295, .call_type = "03", .surcharge_flag = 'Y'},
         {0, 0, 0, 470681677, 0, 470681677}},
        {"flat charge above its digits", {.flat_charge = 65535}, {.id = "ABC", .duration = 4000000000, .call_type = "02"},
         {0, 0, 0, 0, 65535, 65535}},
        {"zero rates", {}, {.id = "ABC", .duration = 500, .call_type = "01", .surcharge_flag = 'Y'}, {0, 500, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) expect_breakdown(rate(c.row, c.record), c.expected, c.name);
}

TEST(Rating, UnknownCallTypeLeavesBreakdownAlone) {
    for (const char* type : {"10", "1 ", " 1", "04", "  ", "07"}) {
        kavren_test::test_block b;
        // The code matches the record's prefix, so the call type alone decides the outcome.
        b.set_tariff(1, {.code = "ABC", .flat_charge = 5});
        b.set_tariff_count(1);
        b.set_cdr(1, {.id = "ABC", .duration = 5, .call_type = type});
        // Distinct nonzero values, so that a field cleared, written or swapped before the type is
        // refused shows up.
        charge_breakdown out{1, 2, 3, 4, 5, 6};
        EXPECT_EQ(kavren::rate_record(b.bytes.data(), b.cdr_at(1), out), rating_outcome::unknown_call_type) << type;
        expect_breakdown(out, {1, 2, 3, 4, 5, 6}, type);
    }
}

TEST(Rating, FindTariff) {
    struct search_case {
        const char* name;
        const char* codes[5];
        unsigned tariff_count;
        const char* id;
        // Counted from 1. Row 1 is also the answer when nothing matches, so a result of 1 alone
        // does not tell a match from the fallback.
        unsigned row;
    };
    const search_case cases[] = {
        {"first match wins", {"AAA", "ABC", "BBB", "ABC", "CCC"}, 5, "ABC0000001", 2},
        {"no match falls back to row 1", {"AAA", "BBB"}, 2, "ZZZ0000001", 1},
        {"rows past the count are not searched", {"AAA", "BBB", "ABC"}, 2, "ABC0000001", 1},
        {"empty table", {"ABC"}, 0, "ABC0000001", 1},
        {"case matters", {"AAA", "ABC"}, 2, "abc0000001", 1},
        {"a space in the code matches only a space", {"AAA", "AB "}, 2, "AB 0000001", 2},
        {"a space in the code against a digit", {"AAA", "AB "}, 2, "AB10000001", 1},
        {"last valid row", {"AAA", "BBB", "CCC", "DDD", "EEE"}, 5, "EEE", 5},
    };
    for (const auto& c : cases) {
        kavren_test::test_block b;
        for (unsigned i = 0; i < 5; ++i) {
            // Codes a case does not list are null and their rows are left unset. Listed rows are
            // written even past the count, so a search that overran it would find "ABC" in row 3
            // and fail the case.
            if (c.codes[i] != nullptr) b.set_tariff(i + 1, {.code = c.codes[i]});
        }
        b.set_tariff_count(c.tariff_count);
        std::uint8_t id[10];
        kavren_test::put_text(id, c.id, 10);
        EXPECT_EQ(kavren::find_tariff(b.bytes.data(), id), c.row) << c.name;
    }
}

}  // namespace
