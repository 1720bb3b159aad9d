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
// file), file_guard.cpp (paths that must not collide, and the locks),
// output_check.cpp (a resume checks the outputs it resumes),
// stop_signals.cpp (stopping at the next call), console.cpp (the report's
// stream and messages on a line of their own).
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <span>
#include <vector>

#include "console.h"
#include "file_guard.h"
#include "first_pass.h"
#include "journal.h"
#include "options.h"
#include "output_check.h"
#include "stop_signals.h"
#include "worker.h"
#include "writer.h"

namespace {

using namespace kavren_rate;

// The files a run names, in the order they are guarded: inputs, outputs,
// and standard output (the report) last.
enum { tariffs_file, cdrs_file, bills_file, rejects_file, journal_file, report_file, file_count };

guarded_file named_file(const char* option, const char* path, bool output) {
    guarded_file f;
    f.option = option;
    f.path = *path != '\0' ? path : nullptr;
    f.output = output;
    return f;
}

// A run refused before it wrote anything: the files it created go again,
// so that every file is as it was.
int refused(std::span<guarded_file> files, int status) {
    remove_created(files);
    return status;
}

// Checks each output against the journal's last entry before anything
// changes, and sets its running digest to go on from.
bool check_outputs(const journal& j, std::span<guarded_file> files, run_outputs& out) {
    const bool finished = j.last.finished != 0;
    if (out.bills.path != nullptr && !check_output(out.bills.path, files[bills_file].fd, files[bills_file].created,
                                                   j.last.bills_length, j.last.bills_digest, finished, out.bills.content)) {
        return false;
    }
    return out.rejects.path == nullptr ||
           check_output(out.rejects.path, files[rejects_file].fd, files[rejects_file].created, j.last.rejects_length,
                        j.last.rejects_digest, finished, out.rejects.content);
}

// A run that stopped before its last record, by a stop signal or because
// standard output failed: a journal entry for the point reached, then a
// line that says so. Returns the exit status.
int stop_run(run_outputs& out, const rating_run& run) {
    const bool journaled = out.journal != nullptr && record_point(out, false, 0);
    close_output(out.bills);
    close_output(out.rejects);
    std::fflush(stdout);
    const char* resume = journaled ? "; the same command resumes from there" : "";
    const auto done = static_cast<unsigned long long>(out.done.records_done);
    const auto total = static_cast<unsigned long long>(run.total_records);
    if (run.stop_signal != 0) {
        std::fprintf(stderr, "kavren-rate: stopped by %s after %llu of %llu records%s\n", signal_name(run.stop_signal),
                     done, total, resume);
        return 128 + run.stop_signal;
    }
    if (run.console_error == EPIPE) {
        std::fprintf(stderr, "kavren-rate: standard output: the reader has gone; stopped after %llu of %llu records%s\n",
                     done, total, resume);
        return 128 + SIGPIPE;
    }
    std::fprintf(stderr, "kavren-rate: standard output: cannot write: %s; stopped after %llu of %llu records%s\n",
                 std::strerror(run.console_error), done, total, resume);
    return exit_unusable;
}

int run(const options& opts) {
    if (!opts.journal_path.empty() && opts.cdrs_path == "-") {
        std::fprintf(stderr, "kavren-rate: --journal needs a CDR file: standard input cannot be read again\n");
        return exit_unusable;
    }

    // The files, checked and locked before anything is opened to write.
    guarded_file files[file_count];
    files[tariffs_file] = named_file("--tariffs", opts.tariffs_path.c_str(), false);
    files[cdrs_file] = named_file("--cdrs", opts.cdrs_path.c_str(), false);
    files[bills_file] = named_file("--bills", opts.bills_path.c_str(), true);
    files[rejects_file] = named_file("--rejects", opts.rejects_path.c_str(), true);
    files[journal_file] = named_file("--journal", opts.journal_path.c_str(), true);
    files[report_file] = named_file(nullptr, "-", true);
    if (!check_files(files, !opts.journal_path.empty()) || !lock_files(files)) return exit_unusable;
    const char* created[file_count];
    std::size_t created_count = 0;
    for (const guarded_file& f : files) {
        if (f.created) created[created_count++] = f.path;
    }
    stop_at_once({created, created_count});

    // First pass: check everything, count and spool the records, and, for
    // a journal, digest the input.
    input_digest digest;
    std::vector<tariff_bytes> tariffs;
    check_pass checked;
    if (const int status = check_input(opts, opts.journal_path.empty() ? nullptr : &digest, tariffs, checked);
        status >= 0) {
        return refused(files, status);
    }
    digest_options(digest, opts);

    // The journal, when there is one: a fresh run, where to resume, or a
    // finished run; the outputs are checked against it before anything
    // changes.
    run_outputs out;
    out.bills.path = files[bills_file].path;
    out.rejects.path = files[rejects_file].path;
    kavren_rate::journal journal;
    journal_state state = journal_state::fresh;
    if (!opts.journal_path.empty()) {
        journal.path = opts.journal_path.c_str();
        journal.fd = files[journal_file].fd;
        files[journal_file].fd = -1;  // the journal's now
        state = open_journal(journal, digest);
        if (state == journal_state::unusable) return refused(files, exit_unusable);
        if (state != journal_state::fresh && !check_outputs(journal, files, out)) return refused(files, exit_unusable);
        if (state == journal_state::finished) {
            const int status = static_cast<int>(journal.last.finished - 1);
            std::fprintf(stderr, "kavren-rate: %s: this run has finished (exit status %d); nothing rated\n", journal.path,
                         status);
            return status;
        }
        if (state == journal_state::resume) out.done = journal.last;
        out.journal = &journal;
        out.journal_interval = opts.journal_interval_ms / 1000.0;
        out.bills.bound = out.rejects.bound = true;
    }
    const bool resume = state == journal_state::resume;

    // The runtime takes the stop signals over when it starts: they are held
    // back meanwhile, and taken back.
    rating_run run;
    run.out = &out;
    hold_stop_signals();
    const bool started = start_module(opts, tariffs, resume ? out.done.posted_count : opts.posted, run);
    stop_at_once({created, created_count});
    if (!started) return refused(files, exit_unusable);
    if (!take_console()) {
        std::fprintf(stderr, "kavren-rate: cannot set up the console streams: %s\n", std::strerror(errno));
        return refused(files, exit_unusable);
    }

    // From here on the run writes: a stop signal now stops it at the next call.
    stop_at_next_call();
    if (out.journal != nullptr && !start_journal(journal, state)) return exit_unusable;
    out.bills.fd = files[bills_file].fd;
    out.rejects.fd = files[rejects_file].fd;
    files[bills_file].fd = files[rejects_file].fd = -1;  // the outputs' now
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
    // The report reaches standard output before the run counts as finished.
    if (rated && (std::fflush(stdout) != 0 || std::ferror(stdout)) && (run.console_error = console_error()) != 0) {
        return stop_run(out, run);
    }
    if (!rated && (run.stop_signal != 0 || run.console_error != 0)) return stop_run(out, run);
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
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kavren-rate: standard output: cannot write: %s\n", std::strerror(console_error()));
        return console_error() == EPIPE ? 128 + SIGPIPE : exit_unusable;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    kavren_rate::hold_standard_streams();
    kavren_rate::options opts;
    if (const int status = kavren_rate::parse_options(argc, argv, opts); status >= 0) return status;
    try {
        return run(opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavren-rate: %s\n", e.what());
        return kavren_rate::exit_unusable;
    }
}
