#include "module_caller.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "module/cob_runtime.h"

namespace kavren_rate {

namespace shared_block = kavren::shared_block;

namespace {

std::string module_folder(const options& opts) {
    if (!opts.module_dir.empty()) return opts.module_dir;
    std::error_code error;
    if (const char* library_path = std::getenv("COB_LIBRARY_PATH"); library_path != nullptr && *library_path != '\0') {
        const std::string_view folders = library_path;
        for (std::size_t at = 0; at <= folders.size();) {
            std::size_t end = folders.find(':', at);
            if (end == std::string_view::npos) end = folders.size();
            const std::filesystem::path folder(folders.substr(at, end - at));
            if (!folder.empty() && std::filesystem::exists(folder / "KAVREN.so", error)) return folder.string();
            at = end + 1;
        }
    }
    const std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    return std::filesystem::exists(beside / "KAVREN.so", error) ? beside.string() : KAVREN_MODULE_DIR;
}

// The runtime finds the module on COB_LIBRARY_PATH: it is pointed at the
// folder that module_to_load names.
void point_runtime_at_module(const options& opts) {
    setenv("COB_LIBRARY_PATH", module_folder(opts).c_str(), 1);
}

std::uint32_t posted_count(const std::uint8_t* block) {
    return static_cast<std::uint32_t>(kavren::read_number(block, shared_block::posted_count));
}

// The capture's writes: the module's report appended to the chunk's
// report as it is written, with no buffer between (the capture is
// unbuffered). What does not fit marks the report overflowed.
ssize_t capture_report(void* cookie, const char* bytes, std::size_t size) {
    put_bytes(*static_cast<rating_run*>(cookie)->capture_into, bytes, size);
    return static_cast<ssize_t>(size);
}

// Turns the bill lines of one call's report, which starts at `call_start`
// of the chunk's report, and the error line of the record it stopped at,
// into rows of the bills and rejects. False, with a message, when the
// report does not agree with the growth of posted_count.
bool read_bills_and_rejects(rating_run& run, unsigned posted, unsigned count, std::size_t call_start, chunk_result& out) {
    if (out.report.overflow) return true;  // said by the caller
    const char* const report = out.report.data + call_start;
    const std::size_t report_size = out.report.used - call_start;
    const std::uint64_t first_record = run.next_record + 1;  // the call's first record
    const auto starts = [&](std::size_t at, const char* prefix, std::size_t prefix_size) {
        return report_size - at >= prefix_size && std::memcmp(report + at, prefix, prefix_size) == 0;
    };
    unsigned bills = 0;
    bool failed = false;
    for (std::size_t at = 0; at < report_size;) {
        const char* line = report + at;
        std::size_t size;
        if (starts(at, bill_prefix, sizeof bill_prefix - 1)) {
            size = bill_line_size;
            if (bills < posted && run.want_bills && report_size - at >= bill_line_size) {
                write_bill(out.shown, first_record + bills, out.bills, line);
            }
            ++bills;
        } else {
            const char* end = static_cast<const char*>(std::memchr(line, '\n', report_size - at));
            size = end == nullptr ? report_size - at : static_cast<std::size_t>(end - line) + 1;
            if (starts(at, unknown_type_prefix, sizeof unknown_type_prefix - 1)) size = unknown_type_line_size;
            if (starts(at, error_prefix, sizeof error_prefix - 1) && !failed && posted < count) {
                if (run.want_rejects) write_reject(out.rejects, first_record + posted, run.pending[posted], line, size);
                failed = true;
            }
        }
        at += size;
    }
    if (bills != posted || failed != (posted < count)) {
        std::fprintf(stderr, "kavren-rate: KAVREN posted %u of %u records but reported %u bills%s\n", posted, count,
                     bills, failed ? " and an error" : "");
        return false;
    }
    return true;
}

// One call of the module over the pending records. When the module stops
// at a record of unknown call type, the records after it stay pending for
// the next call, so that every record is billed or failed exactly once;
// where it stopped is read from the growth of posted_count.
bool call_module(rating_run& run, chunk_result& out) {
    const unsigned count = run.pending_count;
    for (unsigned i = 0; i < count; ++i) {
        std::memcpy(kavren::cdr_row_at(run.block, i + 1), run.pending[i].data(), kavren::cdr_row::size);
    }
    kavren::store_number(run.block, shared_block::cdr_count, count);
    const std::uint32_t before = posted_count(run.block);

    // The module's report is caught on its way to the console (glibc lets a
    // program point stdout elsewhere).
    std::uint8_t status[4];
    const std::size_t call_start = out.report.used;
    run.capture_into = &out.report;
    stdout = run.capture;
    const int result = run.kavren(status);
    stdout = run.console;
    if (result != 0) {
        std::fprintf(stderr, "kavren-rate: the runtime refused to enter KAVREN at record %llu\n",
                     static_cast<unsigned long long>(run.next_record + 1));
        return false;
    }
    constexpr std::uint32_t posted_limit = kavren::powers_of_ten[shared_block::posted_count.digits];
    const unsigned posted = static_cast<unsigned>((posted_count(run.block) + posted_limit - before) % posted_limit);
    const bool failed = posted < count;
    if (!read_bills_and_rejects(run, posted, count, call_start, out)) return false;

    const unsigned consumed = posted + (failed ? 1 : 0);
    std::memmove(run.pending, run.pending + consumed, (count - consumed) * sizeof run.pending[0]);
    run.pending_count = count - consumed;
    run.next_record += consumed;
    out.billed += posted;
    out.failed += failed ? 1 : 0;
    out.calls += 1;
    if (out.report.overflow || out.bills.overflow || out.rejects.overflow) {
        std::fprintf(stderr, "kavren-rate: the report of records %llu on does not fit its buffer\n",
                     static_cast<unsigned long long>(run.next_record + 1));
        return false;
    }
    return true;
}

}  // namespace

std::string module_to_load(const options& opts) { return (std::filesystem::path(module_folder(opts)) / "KAVREN.so").string(); }

bool start_module(const options& opts, const tariff_bytes* tariffs, unsigned tariff_count, rating_run& run) {
    point_runtime_at_module(opts);
    cob_init(0, nullptr);
    auto* block = static_cast<std::uint8_t*>(cob_external_addr(kavren::shared_block_name,
                                                               static_cast<int>(kavren::shared_block_size)));
    run.kavren = reinterpret_cast<int (*)(void*)>(cob_resolve("KAVREN"));
    if (run.kavren == nullptr) {
        std::fprintf(stderr, "kavren-rate: cannot load KAVREN: %s\n", cob_resolve_error());
        return false;
    }
    // posted_count starts at --posted in every worker: the module's report
    // never shows it, and a call's growth of it is read modulo its limit,
    // so the count that the run ends with is worked out from the bills.
    std::memset(block, 0, kavren::shared_block_size);
    for (unsigned t = 0; t < tariff_count; ++t) {
        std::memcpy(kavren::tariff_row_at(block, t + 1), tariffs[t].data(), kavren::tariff_row::size);
    }
    kavren::store_number(block, shared_block::tariff_count, tariff_count);
    kavren::store_number(block, shared_block::checkpoint_interval, opts.checkpoint);
    kavren::store_number(block, shared_block::posted_count, opts.posted);
    run.block = block;
    run.batch = opts.batch;
    run.want_bills = !opts.bills_path.empty();
    run.want_rejects = !opts.rejects_path.empty();

    run.console = stdout;
    run.capture = fopencookie(&run, "w", {nullptr, capture_report, nullptr, nullptr});
    if (run.capture == nullptr || std::setvbuf(run.capture, nullptr, _IONBF, 0) != 0) {
        std::fprintf(stderr, "kavren-rate: cannot capture the module's report: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool rate_chunk(rating_run& run, const spool_map& spool, std::uint64_t first, std::uint64_t end, chunk_result& out) {
    static cdr_bytes rows[max_chunk_records];
    if (end - first > max_chunk_records || !read_spooled_rows(spool, first, end - first, rows)) {
        std::fprintf(stderr, "kavren-rate: cannot read records %llu to %llu back from the spool\n",
                     static_cast<unsigned long long>(first + 1), static_cast<unsigned long long>(end));
        return false;
    }
    run.pending_count = 0;
    run.next_record = first;
    for (std::uint64_t record = first; record < end; ++record) {
        run.pending[run.pending_count++] = rows[record - first];
        // A call at the end of each group and at the end of the chunk; a
        // failure leaves the rest of the group for the next call.
        if ((record + 1) % run.batch == 0 || record + 1 == end) {
            while (run.pending_count > 0) {
                if (!call_module(run, out)) return false;
            }
        }
    }
    return true;
}

}  // namespace kavren_rate
