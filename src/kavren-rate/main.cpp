// kavren-rate: rates a CDR file of any length through KAVREN.so, calling the
// module through the GnuCOBOL runtime exactly as a COBOL batch job would.
//
// The input is never held in memory. The first pass checks all of it
// (nothing is rated if anything is wrong) and spools every record, in the
// block's fixed-length row form, to an unlinked temporary file; the second
// pass hands the spooled rows to the module eight at a time. So the rows
// rated are exactly the rows checked, standard input works like a file,
// and the second pass costs a read of 53 bytes a record, not a parse. Bills and rejects are written as CSV from the
// module's own report lines; with a journal the run can be restarted after
// a crash and carries on where its last journal entry left it.
//
// Where each part lives: options.cpp (the command line), first_pass.cpp
// (checking the input and the spool), worker.cpp (the walk through the
// records and the capture of the module's report), writer.cpp (the bills
// and rejects files and the journal entries), journal.cpp (the journal's
// file).
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "first_pass.h"
#include "journal.h"
#include "options.h"
#include "worker.h"
#include "writer.h"

namespace {

using namespace kavren_rate;

// Opens the journal, when there is one: a fresh run, or where to resume.
// Returns -1 to go on, else the exit status.
int open_run_journal(const options& opts, const input_digest& digest, kavren_rate::journal& journal, run_outputs& out,
                     bool& resume) {
    resume = false;
    if (opts.journal_path.empty()) return -1;
    journal.path = opts.journal_path.c_str();
    const journal_state state = open_journal(journal, digest);
    if (state == journal_state::unusable) return exit_unusable;
    if (state == journal_state::finished) {
        const int status = static_cast<int>(journal.last.finished - 1);
        std::fprintf(stderr, "kavren-rate: %s: this run has finished (exit status %d); nothing rated\n", journal.path,
                     status);
        return status;
    }
    resume = state == journal_state::resume;
    if (resume) out.done = journal.last;
    out.journal = &journal;
    out.journal_interval = opts.journal_interval_ms / 1000.0;
    return -1;
}

int run(const options& opts) {
    if (!opts.journal_path.empty() && opts.cdrs_path == "-") {
        std::fprintf(stderr, "kavren-rate: --journal needs a CDR file: standard input cannot be read again\n");
        return exit_unusable;
    }

    // First pass: check everything, count and spool the records, and, for
    // a journal, digest the input.
    input_digest digest;
    std::vector<tariff_bytes> tariffs;
    check_pass checked;
    if (const int status = check_input(opts, opts.journal_path.empty() ? nullptr : &digest, tariffs, checked);
        status >= 0) {
        return status;
    }
    digest_options(digest, opts);

    run_outputs out;
    kavren_rate::journal journal;
    bool resume = false;
    if (const int status = open_run_journal(opts, digest, journal, out, resume); status >= 0) return status;

    rating_run run;
    run.out = &out;
    if (!start_module(opts, tariffs, resume ? out.done.posted_count : opts.posted, run)) return exit_unusable;

    if (!opts.bills_path.empty()) out.bills.path = opts.bills_path.c_str();
    if (!opts.rejects_path.empty()) out.rejects.path = opts.rejects_path.c_str();
    if (!open_output(out.bills, bills_header, resume, out.done.bills_length) ||
        !open_output(out.rejects, rejects_header, resume, out.done.rejects_length)) {
        return exit_unusable;
    }
    if (!resume) {
        out.done.posted_count = opts.posted;
        if (out.journal != nullptr && !record_point(out, false, 0)) {
            report_point_failure(out);
            return exit_unusable;
        }
    }

    if (!open_capture(run)) return exit_unusable;
    run.skip = out.done.records_done;
    run.total_records = checked.records;
    run.progress = isatty(STDERR_FILENO) == 1;
    clock_gettime(CLOCK_MONOTONIC, &out.last_entry);

    // Second pass: the checked records, read back from the spool.
    const bool rated = rate_spooled_rows(run, checked.spool.fd);
    close_capture(run);
    if (run.progress) {
        show_progress(run);
        std::fputc('\n', stderr);
    }
    if (!rated) return exit_unusable;

    // With a journal, the finished entry follows the files onto the disk;
    // without one, closing them is enough.
    const int status = out.done.failed == 0 ? exit_all_billed : exit_some_failed;
    if (!record_point(out, true, status)) {
        report_point_failure(out);
        return exit_unusable;
    }
    if (!close_output(out.bills) || !close_output(out.rejects)) {
        report_write_failure(out.bills);
        report_write_failure(out.rejects);
        return exit_unusable;
    }
    std::printf("kavren-rate: read=%llu billed=%llu failed=%llu calls=%llu posted=%08u\n",
                static_cast<unsigned long long>(checked.records), static_cast<unsigned long long>(out.done.billed),
                static_cast<unsigned long long>(out.done.failed), static_cast<unsigned long long>(out.done.calls),
                posted_count(run.block));
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    kavren_rate::options opts;
    if (const int status = kavren_rate::parse_options(argc, argv, opts); status >= 0) return status;
    try {
        return run(opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavren-rate: %s\n", e.what());
        return kavren_rate::exit_unusable;
    }
}
