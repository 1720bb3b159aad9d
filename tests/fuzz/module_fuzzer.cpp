// Drives the module with arbitrary blocks: 577 bytes of COMMONMEMORY, then
// one byte per operation (call, call without status, cancel, -10, -20).
// For every operation it checks the result, the status item, that no byte
// of the block but posted_count changes, that posted_count grows by one per
// bill line under the 8-digit rule, and that the output consists of the
// module's own kinds of line, with a summary that agrees with them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module/entry.h"

namespace {

constexpr std::size_t block_size = 577;
// Storage the runtime keeps under the name COMMONMEMORY. It is looked up once at start-up and then
// overwritten by every input, so nothing here allocates or frees it.
std::uint8_t* block = nullptr;
int captured_output = -1;

// Aborting makes the fuzzer keep the input as a failure, and unlike assert the check stays in
// builds with NDEBUG.
#define CHECK(condition)                                                           \
    do {                                                                           \
        if (!(condition)) {                                                        \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__); \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

// Returns what was printed since the last call and empties the file. The flush comes first because
// stdio may still hold part of the report. Standard output shares this descriptor's file offset,
// and truncating does not move it: without the last lseek the next report would start after a gap
// of zero bytes.
std::string take_output() {
    std::fflush(stdout);
    std::string out;
    char buffer[4096];
    lseek(captured_output, 0, SEEK_SET);
    for (ssize_t n; (n = read(captured_output, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    CHECK(ftruncate(captured_output, 0) == 0);
    lseek(captured_output, 0, SEEK_SET);
    return out;
}

std::uint64_t be(const std::uint8_t* at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | at[i];
    return v;
}

// A reader of one call's report that accepts only the module's line kinds.
struct report_reader {
    // Held by reference, so the string must outlive the reader.
    const std::string& text;
    std::size_t at = 0;

    // Moves `at` only on a match, which lets check_report try one line kind after another from the
    // same place.
    bool literal(const char* s) {
        const std::size_t n = std::strlen(s);
        if (text.compare(at, n, s) != 0) return false;
        at += n;
        return true;
    }
    // Takes exactly n digits, leading zeros included: "012" with n = 3 gives 12. On failure
    // neither `at` nor *value changes.
    bool digits(int n, std::uint64_t* value = nullptr) {
        if (at + static_cast<std::size_t>(n) > text.size()) return false;
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            const char c = text[at + static_cast<std::size_t>(i)];
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        at += static_cast<std::size_t>(n);
        if (value != nullptr) *value = v;
        return true;
    }
    // Skips n bytes unseen. Identifiers and call types can hold any byte of a fuzzed block, even a
    // newline, so lines are parsed by width and not split at newlines.
    bool any(std::size_t n) {
        if (at + n > text.size()) return false;
        at += n;
        return true;
    }
};

struct report_counts {
    std::uint64_t bills = 0, errors = 0, total = 0;
};

// Parses one call's report; aborts on anything that is not one of its lines.
report_counts check_report(const std::string& out) {
    report_reader r{out};
    report_counts seen;
    CHECK(r.literal("KAVREN: tariff=") && r.digits(2) && r.literal(" cdrs=") && r.digits(2) &&
          r.literal(" processing...\n"));
    // Lines may come in any order and number. The first text that starts none of these kinds ends
    // the loop and must be the summary.
    for (;;) {
        const std::size_t line_start = r.at;
        std::uint64_t value = 0;
        if (r.literal("BILL: ")) {
            CHECK(r.any(10) && r.literal(" TYPE:") && r.any(2) && r.literal(" DUR:") && r.digits(9) &&
                  r.literal(" TOTAL:") && r.digits(9, &value) && r.literal("\n"));
            ++seen.bills;
            seen.total += value;
        } else if (r.literal("ERROR: type=")) {
            CHECK(r.any(2) && r.literal("\n"));
            ++seen.errors;
        } else if (r.literal("ERROR: tariff=")) {
            // Three digits, as a one-byte count can reach 255.
            CHECK(r.digits(3) && r.literal(" exceeds 05\n"));
            ++seen.errors;
        } else if (r.literal("ERROR: cdrs=")) {
            CHECK(r.digits(3) && r.literal(" exceeds 08\n"));
            ++seen.errors;
        } else if (r.literal("COMMIT: ")) {
            CHECK(r.digits(8) && r.literal(" recs\n"));
        } else {
            CHECK(r.at == line_start);
            break;
        }
    }
    std::uint64_t billed = 0, errors = 0, total = 0;
    CHECK(r.literal("KAVREN: billed=") && r.digits(9, &billed) && r.literal(" errors=") && r.digits(9, &errors) &&
          r.literal(" total=") && r.digits(15, &total) && r.literal("\n"));
    CHECK(r.at == out.size());
    // The three kinds of error line share one count in the summary.
    CHECK(billed == seen.bills && errors == seen.errors && total == seen.total % 1000000000000000u);
    return seen;
}

void call_and_check(bool with_status) {
    std::uint8_t before[block_size];
    std::memcpy(before, block, block_size);
    // Preset to non-zero bytes, so that four zeros afterwards prove that the call wrote the
    // status.
    std::uint8_t status[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    CHECK(KAVREN(with_status ? status : nullptr) == 0);
    if (with_status) CHECK(std::memcmp(status, "\0\0\0\0", 4) == 0);
    CHECK(std::memcmp(before, block, 573) == 0);
    const report_counts seen = check_report(take_output());
    const std::uint64_t posted_before = be(before + 573, 4);
    // Without a bill the count must stay as it was, even above eight digits. The sum is taken in
    // 64 bits before the reduction: 4294967295 and 2 bills give 4294967297, hence 94967297, where
    // a 32-bit sum would wrap to 1.
    const std::uint64_t expected = seen.bills == 0 ? posted_before : (posted_before + seen.bills) % 100000000u;
    CHECK(be(block + 573, 4) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The runtime must be initialised before it is asked for the external block.
    cob_init(0, nullptr);
    block = static_cast<std::uint8_t*>(cob_external_addr("COMMONMEMORY", block_size));
    captured_output = memfd_create("kavren-output", 0);
    if (captured_output < 0 || dup2(captured_output, STDOUT_FILENO) < 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < block_size) return -1;  // not a block: keep it out of the corpus
    // Each input starts from its own block, but its operations run in sequence on it, so
    // posted_count carries over from one call to the next.
    std::memcpy(block, data, block_size);
    // At most 16 operations run, so bytes after the first 593 have no effect.
    const std::size_t operations = size - block_size > 16 ? 16 : size - block_size;
    if (operations == 0) call_and_check(true);
    for (std::size_t i = 0; i < operations; ++i) {
        // 0 calls with a status, 1 without, and 2 to 4 select codes[0] to codes[2]; a byte of 13
        // gives 3, the no-operation code.
        const int operation = data[block_size + i] % 5;
        if (operation <= 1) {
            call_and_check(operation == 0);
            continue;
        }
        const int codes[] = {kavren::code_cancel, kavren::code_no_operation, kavren::code_release};
        std::uint8_t before[block_size];
        std::memcpy(before, block, block_size);
        CHECK(kavren::inner_entry(codes[operation - 2], nullptr) == 0);
        // Unlike a call, these codes must leave all 577 bytes alone, posted_count included, and
        // print nothing.
        CHECK(std::memcmp(before, block, block_size) == 0);
        CHECK(take_output().empty());
    }
    return 0;
}
