/*
 * Runs the batch over small blocks built in memory and compares what it prints, line for line,
 * with text worked out by hand. Each test fills a block, points the module's global memory at it,
 * resets the working state, runs, and then also reads the posted count back from the same block.
 * The cases cover checkpoints, empty and refused batches, a stop at a failing record, and the
 * digit widths of counters and totals.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "module/run_state.h"
#include "test_block.h"

namespace {

using kavren_test::cdr;
using kavren_test::test_block;

// Runs one batch over `b` with a fresh working state, returning what it printed.
std::string run(test_block& b) {
    // The module works on the caller's bytes, not on a copy, so `b` has to outlive the call and
    // holds the new posted count afterwards. The pointer stays set after the return.
    kavren::common_memory = b.bytes.data();
    kavren::reset_run_state(kavren::working_state);
    testing::internal::CaptureStdout();
    kavren::run_batch();
    return testing::internal::GetCapturedStdout();
}

// A batch of `n` flat-rated records, each charged 7.
test_block flat_batch(unsigned n, unsigned interval) {
    test_block b;
    b.set_tariff(1, {.code = "FLT", .flat_charge = 7});
    b.set_tariff_count(1);
    // The id is ten characters wide only while `i` is a single digit; the tests build at most
    // eight records.
    for (unsigned i = 1; i <= n; ++i) b.set_cdr(i, {.id = "FLT000000" + std::to_string(i), .duration = i, .call_type = "02"});
    b.set_cdr_count(n);
    b.set_checkpoint_interval(interval);
    return b;
}

// Expected line for record `i` of flat_batch, whose duration is `i` itself. The zeros are literal,
// so `i` must be a single digit to keep the nine-digit duration.
std::string bill(unsigned i) {
    return "BILL: FLT000000" + std::to_string(i) + " TYPE:02 DUR:00000000" + std::to_string(i) + " TOTAL:000000007\n";
}

// The width of two is only a minimum here, while the batch prints a count of 255 as 55; the tests
// with such counts spell their lines out.
std::string start(unsigned tariffs, unsigned cdrs) {
    char line[64];
    std::snprintf(line, sizeof line, "KAVREN: tariff=%02u cdrs=%02u processing...\n", tariffs, cdrs);
    return line;
}

std::string summary(unsigned billed, unsigned errors, unsigned total) {
    char line[80];
    std::snprintf(line, sizeof line, "KAVREN: billed=%09u errors=%09u total=%015u\n", billed, errors, total);
    return line;
}

const std::string commit_1 = "COMMIT: 00000001 recs\n";
const std::string commit_3 = "COMMIT: 00000003 recs\n";

TEST(BatchRun, ExampleReportAndPostedCount) {
    test_block b = kavren_test::example_block();
    EXPECT_EQ(run(b), kavren_test::example_report);
    EXPECT_EQ(b.posted_count(), 42u);
}

TEST(BatchRun, CheckpointIntervals) {
    struct interval_case {
        unsigned records;
        unsigned interval;
        std::string expected_body;
    };
    // An interval of 0 commits after every record, as 1 does. With seven records and an interval
    // of 3, commits follow records 3 and 6, each showing the 3 records since the last one, and the
    // seventh gets no closing commit.
    const interval_case cases[] = {
        {2, 0, bill(1) + commit_1 + bill(2) + commit_1},
        {2, 1, bill(1) + commit_1 + bill(2) + commit_1},
        {7, 3, bill(1) + bill(2) + bill(3) + commit_3 + bill(4) + bill(5) + bill(6) + commit_3 + bill(7)},
        {2, 3, bill(1) + bill(2)},
        {2, 65535, bill(1) + bill(2)},
    };
    for (const auto& c : cases) {
        test_block b = flat_batch(c.records, c.interval);
        EXPECT_EQ(run(b), start(1, c.records) + c.expected_body + summary(c.records, 0, 7 * c.records)) << c.records << " every " << c.interval;
        // Records after the last commit are posted too: 7 records every 3 still give 7.
        EXPECT_EQ(b.posted_count(), c.records);
    }
}

TEST(BatchRun, EmptyBatchReadsNoRow) {
    test_block b;
    // The fill comes first because it overwrites the counts as well.
    b.bytes.fill(0xEE);  // whatever the rows hold
    b.set_tariff_count(3);
    b.set_cdr_count(0);
    b.set_posted_count(5);
    EXPECT_EQ(run(b), "KAVREN: tariff=03 cdrs=00 processing...\n"
                      "KAVREN: billed=000000000 errors=000000000 total=000000000000000\n");
    EXPECT_EQ(b.posted_count(), 5u);
}

TEST(BatchRun, UnknownCallTypeStopsTheWalk) {
    // The interval of 8 is never reached, so no commit line appears, and records 2 and 3 stay
    // unbilled although they are good.
    test_block first = flat_batch(3, 8);
    first.set_cdr(1, {.id = "FLT0000001", .duration = 1, .call_type = "9 "});
    EXPECT_EQ(run(first), "KAVREN: tariff=01 cdrs=03 processing...\n"
                          "ERROR: type=9 \n"
                          "KAVREN: billed=000000000 errors=000000001 total=000000000000000\n");
    EXPECT_EQ(first.posted_count(), 0u);

    // The failed record completes the interval: its checkpoint still follows.
    test_block second = flat_batch(4, 2);
    second.set_cdr(2, {.id = "FLT0000002", .duration = 2, .call_type = "04"});
    EXPECT_EQ(run(second), "KAVREN: tariff=01 cdrs=04 processing...\n" + bill(1) +
                               "ERROR: type=04\n"
                               "COMMIT: 00000002 recs\n"
                               "KAVREN: billed=000000001 errors=000000001 total=000000000000007\n");
    // The commit counts both records walked, the posted count only the one billed.
    EXPECT_EQ(second.posted_count(), 1u);
}

TEST(BatchRun, SameBlockTwicePrintsTheSameLines) {
    test_block b = kavren_test::example_block();
    kavren::common_memory = b.bytes.data();
    // Reset once, outside the loop, so the second call starts from the state the first one left.
    kavren::reset_run_state(kavren::working_state);
    for (int call = 1; call <= 2; ++call) {
        testing::internal::CaptureStdout();
        kavren::run_batch();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kavren_test::example_report) << "call " << call;
        // The block starts at 40 and each call posts 2 more: 42, then 44.
        EXPECT_EQ(b.posted_count(), 40u + 2u * call);
    }
}

TEST(BatchRun, CountersKeepTheirDigits) {
    // posted_count wraps at eight digits; the bill line shows the low-order
    // digits of a duration beyond nine.
    test_block b;
    b.set_tariff(1, {.code = "ABC", .flat_charge = 65535});
    b.set_tariff_count(1);
    b.set_cdr(1, {.id = "ABC1234", .duration = 4294967295, .call_type = "02"});
    b.set_cdr_count(1);
    b.set_checkpoint_interval(9);
    // One more record makes 100000000, whose low eight digits are all zero.
    b.set_posted_count(99999999);
    EXPECT_EQ(run(b), "KAVREN: tariff=01 cdrs=01 processing...\n"
                      "BILL: ABC1234    TYPE:02 DUR:294967295 TOTAL:000065535\n"
                      "KAVREN: billed=000000001 errors=000000000 total=000000000065535\n");
    EXPECT_EQ(b.posted_count(), 0u);
}

TEST(BatchRun, GrandTotalAddsStoredCharges) {
    test_block b;
    b.set_tariff(1, {.code = "BIG", .overage_rate = 1});
    b.set_tariff_count(1);
    // Each charge is 999999999 x 1, the largest nine-digit value; eight of them add up to
    // 7999999992, which no longer fits in 32 bits.
    for (unsigned i = 1; i <= 8; ++i) b.set_cdr(i, {.id = "BIG", .duration = 999999999, .call_type = "01"});
    b.set_cdr_count(8);
    b.set_checkpoint_interval(8);
    const std::string out = run(b);
    EXPECT_NE(out.find("COMMIT: 00000008 recs\nKAVREN: billed=000000008 errors=000000000 total=000007999999992\n"),
              std::string::npos)
        << out;
}

TEST(BatchRun, OverCapacityCountsRefuseTheBlock) {
    struct refusal_case {
        unsigned tariffs;
        unsigned cdrs;
        std::string expected;
    };
    // Both counts are checked even when the first is refused, and each refusal adds one error. The
    // opening line shows two digits of a count, the error line three, so 255 appears as 55 and
    // then as 255.
    const refusal_case cases[] = {
        {7, 1,
         "KAVREN: tariff=07 cdrs=01 processing...\n"
         "ERROR: tariff=007 exceeds 05\n"
         "KAVREN: billed=000000000 errors=000000001 total=000000000000000\n"},
        {5, 9,
         "KAVREN: tariff=05 cdrs=09 processing...\n"
         "ERROR: cdrs=009 exceeds 08\n"
         "KAVREN: billed=000000000 errors=000000001 total=000000000000000\n"},
        {255, 255,
         "KAVREN: tariff=55 cdrs=55 processing...\n"
         "ERROR: tariff=255 exceeds 05\n"
         "ERROR: cdrs=255 exceeds 08\n"
         "KAVREN: billed=000000000 errors=000000002 total=000000000000000\n"},
    };
    for (const auto& c : cases) {
        // All eight records are good and would commit one by one, so the missing bill and commit
        // lines come from the counts alone.
        test_block b = flat_batch(8, 1);
        b.set_tariff_count(c.tariffs);
        b.set_cdr_count(c.cdrs);
        b.set_posted_count(12);
        EXPECT_EQ(run(b), c.expected);
        EXPECT_EQ(b.posted_count(), 12u);
    }
}

TEST(BatchRun, FullTablesAreAccepted) {
    test_block b = flat_batch(8, 8);
    // Five tariffs and eight records are the limits themselves, which are still accepted: 8 x 7 =
    // 56.
    b.set_tariff_count(5);
    const std::string out = run(b);
    EXPECT_NE(out.find("KAVREN: billed=000000008 errors=000000000 total=000000000000056\n"), std::string::npos) << out;
}

}  // namespace
