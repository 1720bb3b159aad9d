#include "ordered_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/fixed_digits.h"
#include "shared/shared_block.h"

namespace kavren_rate {

namespace {

double seconds_since(const timespec& then) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - then.tv_sec) + static_cast<double>(now.tv_nsec - then.tv_nsec) / 1e9;
}

}  // namespace

bool record_point(run_outputs& out, bool finished, int status) {
    if (out.journal == nullptr) return true;
    if (!make_durable(out.bills) || !make_durable(out.rejects) || (out.report.bound && !make_durable(out.report))) {
        return false;
    }
    out.done.bills_length = out.bills.length;
    out.done.rejects_length = out.rejects.length;
    if (out.report.bound) out.done.report_length = out.report.length;
    for (unsigned lane = 0; lane < 2; ++lane) {
        out.done.bills_digest[lane] = out.bills.content.value(lane);
        out.done.rejects_digest[lane] = out.rejects.content.value(lane);
        if (out.report.bound) out.done.report_digest[lane] = out.report.content.value(lane);
    }
    out.done.finished = finished ? 1 + static_cast<std::uint32_t>(status) : 0;
    if (!append_entry(*out.journal, out.done)) return false;
    clock_gettime(CLOCK_MONOTONIC, &out.last_entry);
    return true;
}

bool write_chunk(run_outputs& out, const chunk_result& chunk, std::uint64_t end, slot_use use) {
    write_out(out.report, chunk.report.data, chunk.report.used, use);
    if (out.bills.fd >= 0) write_out(out.bills, chunk.bills.data, chunk.bills.used, use);
    if (out.rejects.fd >= 0) write_out(out.rejects, chunk.rejects.data, chunk.rejects.used, use);
    out.done.records_done = end;
    out.done.billed += chunk.billed;
    out.done.failed += chunk.failed;
    out.done.calls += chunk.calls;
    constexpr std::uint64_t posted_limit = kavren::powers_of_ten[kavren::shared_block::posted_count.digits];
    out.done.posted_count = static_cast<std::uint32_t>((out.done.posted_count + chunk.billed) % posted_limit);
    // The report failing stops the run, which says so itself.
    if (out.report.failed || report_write_failure(out.bills) || report_write_failure(out.rejects)) return false;
    if (out.journal != nullptr && seconds_since(out.last_entry) >= out.journal_interval && !record_point(out, false, 0)) {
        report_point_failure(out);
        return false;
    }
    return true;
}

void report_point_failure(const run_outputs& out) {
    if (report_write_failure(out.bills) || report_write_failure(out.rejects)) return;
    if (out.report.bound && report_write_failure(out.report)) return;
    std::fprintf(stderr, "kavren-rate: %s: cannot write the journal: %s\n", out.journal->path, std::strerror(errno));
}

}  // namespace kavren_rate
