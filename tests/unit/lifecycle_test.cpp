// The entry and its control codes, driven in-process against the real runtime.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "module/entry.h"
#include "module/run_state.h"
#include "test_block.h"

namespace {

// The runtime must be initialized once before any test enters the module, and a global environment
// is set up ahead of all tests.
class RuntimeEnvironment : public testing::Environment {
public:
    void SetUp() override { cob_init(0, nullptr); }
};
// Initializing this variable is what registers the environment before the tests run; GoogleTest
// then owns the object.
const testing::Environment* const runtime_environment = testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// The block the module attaches, filled with the example batch.
std::uint8_t* filled_common_memory() {
    // The runtime hands out the same storage for the same external name, so what is written here
    // is what the module rates.
    auto* block = static_cast<std::uint8_t*>(cob_external_addr("COMMONMEMORY", 577));
    const kavren_test::test_block example = kavren_test::example_block();
    std::memcpy(block, example.bytes.data(), example.bytes.size());
    return block;
}

std::uint32_t posted_count(const std::uint8_t* block) {
    // The count is the last four bytes of the 577-byte block, big-endian.
    return static_cast<std::uint32_t>(kavren_test::get_be(block + 573, 4));
}

int call_capturing(int code, void* status, std::string& printed) {
    testing::internal::CaptureStdout();
    int result = kavren::inner_entry(code, status);
    printed = testing::internal::GetCapturedStdout();
    return result;
}

// Module state and the external block outlive a test, so each test starts from a cancelled module
// and a refilled block, whose posted count is 40.
class Lifecycle : public testing::Test {
protected:
    void SetUp() override {
        kavren::inner_entry(kavren::code_cancel, nullptr);
        block = filled_common_memory();
    }
    void TearDown() override { kavren::inner_entry(kavren::code_cancel, nullptr); }
    std::uint8_t* block = nullptr;
};

TEST_F(Lifecycle, NormalCallWritesZeroStatusAndRunsTheBatch) {
    // Nonzero bytes show that the call really writes the zero status.
    std::uint8_t status[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    std::string printed;
    EXPECT_EQ(call_capturing(0, status, printed), 0);
    EXPECT_EQ(printed, kavren_test::example_report);
    EXPECT_EQ(std::memcmp(status, "\0\0\0\0", 4), 0);
    // One run of the example batch posts two: 40 becomes 42.
    EXPECT_EQ(posted_count(block), 42u);
    EXPECT_TRUE(kavren::initialized);
    ASSERT_NE(kavren::module_record, nullptr);
    EXPECT_EQ(kavren::module_record->module_active, 0u);
    EXPECT_STREQ(kavren::module_record->module_name, "KAVREN");
}

TEST_F(Lifecycle, NullStatusIsNotWritten) {
    std::string printed;
    EXPECT_EQ(call_capturing(0, nullptr, printed), 0);
    EXPECT_EQ(printed, kavren_test::example_report);
}

TEST_F(Lifecycle, ControlCodesBesidesCancelChangeNothing) {
    std::uint8_t status[4] = {1, 2, 3, 4};
    std::string printed;
    ASSERT_EQ(call_capturing(0, status, printed), 0);
    // Comparing this pointer later shows that the record was neither dropped nor replaced.
    cob_module* record = kavren::module_record;
    for (int code : {kavren::code_no_operation, kavren::code_release}) {
        // The normal call zeroed the status, so it gets a pattern again to show that control codes
        // leave it alone.
        std::memcpy(status, "\1\2\3\4", 4);
        EXPECT_EQ(call_capturing(code, status, printed), 0);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(std::memcmp(status, "\1\2\3\4", 4), 0);
        EXPECT_TRUE(kavren::initialized);
        EXPECT_EQ(kavren::module_record, record);
    }
    // After a release the module still rates.
    EXPECT_EQ(call_capturing(0, status, printed), 0);
    EXPECT_EQ(printed, kavren_test::example_report);
    // The block is not refilled between calls, so two runs give 40 + 2 + 2.
    EXPECT_EQ(posted_count(block), 44u);
}

TEST_F(Lifecycle, CancelDropsTheStateAndTheNextCallSetsUpAgain) {
    std::string printed;
    ASSERT_EQ(call_capturing(0, nullptr, printed), 0);
    // Codes below the named cancel code must act as a cancel too.
    for (int code : {kavren::code_cancel, -2, -1000}) {
        EXPECT_EQ(kavren::inner_entry(code, nullptr), 0);
        EXPECT_FALSE(kavren::initialized);
        EXPECT_EQ(kavren::module_record, nullptr);
        EXPECT_EQ(kavren::inner_entry(code, nullptr), 0);  // a second cancel changes nothing
        EXPECT_EQ(call_capturing(0, nullptr, printed), 0);
        EXPECT_EQ(printed, kavren_test::example_report);
        EXPECT_TRUE(kavren::initialized);
    }
    // The first call and one after each of the three codes make four runs, so 48.
    EXPECT_EQ(posted_count(block), 40u + 4 * 2u);  // the block is never reset
}

TEST_F(Lifecycle, RefusedEnterReturnsMinusOneAndDoesNothing) {
    std::string printed;
    ASSERT_EQ(call_capturing(0, nullptr, printed), 0);
    // Make the call recursive, from a CALL with ON EXCEPTION: the runtime
    // refuses the enter instead of ending the run.
    cob_global* globals = nullptr;
    cob_module* record = kavren::module_record;
    // Entering by hand marks the module as active, so the enter inside the next call is a
    // recursive one.
    ASSERT_EQ(cob_module_global_enter(&record, &globals, 0, 0, nullptr), 0);
    globals->cob_stmt_exception = 1;
    std::uint8_t status[4] = {9, 9, 9, 9};
    EXPECT_EQ(call_capturing(0, status, printed), -1);
    // The flag is cleared and the enter is matched by a leave before the test ends; otherwise the
    // cancel in TearDown would meet an active module, which ends the run.
    globals->cob_stmt_exception = 0;
    cob_module_leave(record);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(std::memcmp(status, "\x09\x09\x09\x09", 4), 0);
    EXPECT_EQ(posted_count(block), 42u);
}

using LifecycleDeathTest = Lifecycle;

TEST_F(LifecycleDeathTest, CancelOfAnActiveModuleEndsTheRun) {
    std::string printed;
    ASSERT_EQ(call_capturing(0, nullptr, printed), 0);
    // The statement runs in a child process, so the active mark never reaches this process and
    // TearDown can still cancel. The text is matched against the child's stderr.
    EXPECT_DEATH(
        {
            kavren::module_record->module_active = 1;
            kavren::inner_entry(kavren::code_cancel, nullptr);
        },
        "active");
}

}  // namespace
