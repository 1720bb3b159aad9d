#include "worker.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "console.h"
#include "module/cob_runtime.h"
#include "stop_signals.h"

namespace kavren_rate {

namespace shared_block = kavren::shared_block;

namespace {

// The module is found the way the runtime finds any module: on
// COB_LIBRARY_PATH. --module-dir names the folder; with neither, the
// KAVREN.so built beside this program, or else the installed one in the
// runtime's module folder.
void point_runtime_at_module(const std::string& module_dir) {
    std::string dir = module_dir;
    const char* library_path = std::getenv("COB_LIBRARY_PATH");
    if (dir.empty() && library_path != nullptr && *library_path != '\0') return;
    if (dir.empty()) {
        std::error_code error;
        const std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
        dir = std::filesystem::exists(beside / "KAVREN.so", error) ? beside.string() : KAVREN_MODULE_DIR;
    }
    setenv("COB_LIBRARY_PATH", dir.c_str(), 1);
}


}  // namespace

std::uint32_t posted_count(const std::uint8_t* block) {
    return static_cast<std::uint32_t>(kavren::read_number(block, shared_block::posted_count));
}

namespace {

// Where the module's report of one call lands before it is copied to the
// console and read for the bills and rejects. A call reports at most a
// start line, eight bill and eight checkpoint lines, an error line and the
// summary: well under this.
char call_report[8192];

}  // namespace

void show_progress(const rating_run& run) {
    std::fprintf(stderr, "\rkavren-rate: %llu of %llu records", static_cast<unsigned long long>(run.out->done.records_done),
                 static_cast<unsigned long long>(run.total_records));
}

namespace {

// Copies the module's report of one call to the console and turns its bill
// lines, and the error line of the record it stopped at, into rows of the
// bills and rejects files. False, with a message, when the report does not
// agree with the growth of posted_count.
bool read_bills_and_rejects(rating_run& run, unsigned posted, unsigned count) {
    const auto report_size = static_cast<std::size_t>(std::ftell(run.capture));
    const std::uint64_t first_record = run.out->done.records_done + 1;  // the call's first record
    std::fwrite(call_report, 1, report_size, run.console);
    unsigned bills = 0;
    bool failed = false;
    for (std::size_t at = 0; at < report_size;) {
        const char* line = call_report + at;
        std::size_t size;
        if (std::strncmp(line, bill_prefix, sizeof bill_prefix - 1) == 0) {
            size = bill_line_size;
            if (bills < posted && run.out->bills.fd >= 0) write_bill(run.out->bills, first_record + bills, line);
            ++bills;
        } else {
            const char* end = static_cast<const char*>(std::memchr(line, '\n', report_size - at));
            size = end == nullptr ? report_size - at : static_cast<std::size_t>(end - line) + 1;
            if (std::strncmp(line, unknown_type_prefix, sizeof unknown_type_prefix - 1) == 0) size = unknown_type_line_size;
            if (std::strncmp(line, error_prefix, sizeof error_prefix - 1) == 0 && !failed && posted < count) {
                if (run.out->rejects.fd >= 0) write_reject(run.out->rejects, first_record + posted, run.pending[posted], line, size);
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
void call_module(rating_run& run) {
    if ((run.stop_signal = kavren_rate::stop_signal()) != 0) {
        run.stopped = true;
        return;
    }
    const unsigned count = run.pending_count;
    for (unsigned i = 0; i < count; ++i) {
        std::memcpy(kavren::cdr_row_at(run.block, i + 1), run.pending[i].data(), kavren::cdr_row::size);
    }
    kavren::store_number(run.block, shared_block::cdr_count, count);
    const std::uint32_t before = posted_count(run.block);

    // For bills and rejects the module's report is caught on its way to the
    // console (glibc lets a program point stdout elsewhere); otherwise it
    // goes straight there.
    const bool read_report = run.out->bills.fd >= 0 || run.out->rejects.fd >= 0;
    std::uint8_t status[4];
    int result;
    if (read_report) {
        std::rewind(run.capture);
        stdout = run.capture;
        result = run.kavren(status);
        std::fflush(run.capture);
        stdout = run.console;
    } else {
        result = run.kavren(status);
    }
    if (result != 0) {
        std::fprintf(stderr, "kavren-rate: the runtime refused to enter KAVREN after %llu calls\n",
                     static_cast<unsigned long long>(run.out->done.calls));
        run.stopped = true;
        return;
    }
    constexpr std::uint32_t posted_limit = kavren::powers_of_ten[shared_block::posted_count.digits];
    const unsigned posted = static_cast<unsigned>((posted_count(run.block) + posted_limit - before) % posted_limit);
    const bool failed = posted < count;
    if (read_report && !read_bills_and_rejects(run, posted, count)) {
        run.stopped = true;
        return;
    }

    const unsigned consumed = posted + (failed ? 1 : 0);
    std::memmove(run.pending, run.pending + consumed, (count - consumed) * sizeof run.pending[0]);
    run.pending_count = count - consumed;
    run.out->done.records_done += consumed;
    run.out->done.billed += posted;
    run.out->done.failed += failed ? 1 : 0;
    run.out->done.calls += 1;
    run.out->done.posted_count = posted_count(run.block);
    if (report_write_failure(run.out->bills) || report_write_failure(run.out->rejects)) {
        run.stopped = true;
        return;
    }
    if (std::ferror(run.console) && (run.console_error = console_error()) != 0) {
        run.stopped = true;
        return;
    }
    if (run.out->journal != nullptr && seconds_since(run.out->last_entry) >= run.out->journal_interval) {
        if (!record_point(*run.out, false, 0)) {
            report_point_failure(*run.out);
            run.stopped = true;
            return;
        }
    }
    if (run.progress && run.out->done.calls % 4096 == 0) show_progress(run);
}

void rate_row(const cdr_bytes& row, void* context) {
    auto* run = static_cast<rating_run*>(context);
    if (run->stopped || ++run->seen <= run->skip) return;
    run->pending[run->pending_count++] = row;
    if (run->pending_count == run->batch) call_module(*run);
}

}  // namespace

// Reads the spool back a large block of whole rows at a time.
bool rate_spooled_rows(rating_run& run, int spool) {
    static cdr_bytes rows[(1 << 20) / sizeof(cdr_bytes)];
    if (lseek(spool, 0, SEEK_SET) != 0) return false;
    std::size_t held = 0;  // bytes in `rows`
    for (;;) {
        const ssize_t got = read(spool, reinterpret_cast<char*>(rows) + held, sizeof rows - held);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::fprintf(stderr, "kavren-rate: cannot read the spool file back: %s\n", std::strerror(errno));
            return false;
        }
        held += static_cast<std::size_t>(got);
        const std::size_t whole = held / sizeof(cdr_bytes);
        for (std::size_t i = 0; i < whole && !run.stopped; ++i) rate_row(rows[i], &run);
        if (run.stopped) return false;
        const std::size_t rest = held - whole * sizeof(cdr_bytes);
        std::memmove(rows, reinterpret_cast<char*>(rows) + whole * sizeof(cdr_bytes), rest);
        held = rest;
        if (got == 0) break;
    }
    if (held != 0 || run.seen != run.total_records) {
        std::fprintf(stderr, "kavren-rate: the spool file does not hold the records checked\n");
        return false;
    }
    close(spool);
    while (run.pending_count > 0 && !run.stopped) call_module(run);
    return !run.stopped;
}

bool start_module(const options& opts, const std::vector<tariff_bytes>& tariffs, std::uint32_t posted,
                  rating_run& run) {
    point_runtime_at_module(opts.module_dir);
    cob_init(0, nullptr);
    auto* block = static_cast<std::uint8_t*>(cob_external_addr(kavren::shared_block_name,
                                                               static_cast<int>(kavren::shared_block_size)));
    run.kavren = reinterpret_cast<int (*)(void*)>(cob_resolve("KAVREN"));
    if (run.kavren == nullptr) {
        std::fprintf(stderr, "kavren-rate: cannot load KAVREN: %s\n", cob_resolve_error());
        return false;
    }
    std::memset(block, 0, kavren::shared_block_size);
    for (std::size_t t = 0; t < tariffs.size(); ++t) {
        std::memcpy(kavren::tariff_row_at(block, static_cast<unsigned>(t + 1)), tariffs[t].data(), kavren::tariff_row::size);
    }
    kavren::store_number(block, shared_block::tariff_count, tariffs.size());
    kavren::store_number(block, shared_block::checkpoint_interval, opts.checkpoint);
    kavren::store_number(block, shared_block::posted_count, posted);
    run.block = block;
    run.batch = opts.batch;
    return true;
}

bool open_capture(rating_run& run) {
    run.console = stdout;
    run.capture = fmemopen(call_report, sizeof call_report, "w");
    if (run.capture == nullptr) {
        std::fprintf(stderr, "kavren-rate: cannot capture the module's report: %s\n", std::strerror(errno));
        return false;
    }
    static char capture_buffer[sizeof call_report];
    std::setvbuf(run.capture, capture_buffer, _IOFBF, sizeof capture_buffer);
    return true;
}

void close_capture(rating_run& run) { std::fclose(run.capture); }


}  // namespace kavren_rate
