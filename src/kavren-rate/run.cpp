#include "run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

#include "closing_line.h"
#include "console.h"
#include "file_guard.h"
#include "first_pass.h"
#include "journal.h"
#include "module_choice.h"
#include "ordered_writer.h"
#include "output_files.h"
#include "pass_tasks.h"
#include "record_facts.h"
#include "replaced_outputs.h"
#include "run_binding.h"
#include "shard_plan.h"
#include "shard_run.h"
#include "second_pass.h"
#include "spool.h"
#include "stop_signals.h"
#include "task_table.h"
#include "worker_pool.h"

namespace kavren_rate {

namespace {

// A run refused before it wrote anything: the files it created go again,
// so that every file is as it was.
int refused(std::span<guarded_file> files, int status) {
    remove_created(files);
    return status;
}

// How the first pass reads the CDR file: the one checked and locked
// (`locked`), or standard input. A regular file whose size tells its
// content is read up to that size, by the workers in pieces when there are
// any, and refused if it changes meanwhile; anything else is read in one
// stream to its end, at every --jobs. A file system that makes a file's
// content up as it is read (procfs, sysfs) gives it a size of 0 or a page
// and no blocks on disk.
void choose_cdrs_reading(const options& opts, int locked, pass_input& in) {
    const bool from_stdin = opts.cdrs_path == "-";
    const int fd = from_stdin ? STDIN_FILENO : locked;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return;
    in.cdrs_fd = from_stdin ? STDIN_FILENO : fcntl(locked, F_DUPFD_CLOEXEC, 0);
    // A shard's size is the plan's, checked to be the file's now.
    if (!from_stdin && in.cdrs_fd >= 0 && read_planned_part(opts.range, st, in)) return;
    if (in.cdrs_fd < 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_blocks == 0) return;
    const off_t at = from_stdin ? lseek(fd, 0, SEEK_CUR) : 0;
    in.cdrs_sized = true;
    in.cdrs_status = st;
    in.cdrs_size = at < 0 || at >= st.st_size ? 0 : static_cast<std::uint64_t>(st.st_size - at);
    // Read in pieces at any --jobs, so that the second pass reads them
    // again rather than a spool; standard input is read once.
    in.cdrs_in_pieces = !from_stdin;
}

// A run that stopped before its last record, by a stop signal or because
// the report failed: a journal entry for the point whose bytes are written,
// then a line that says so. A writer that does not move within a moment (a
// reader of standard output that does not read) is not waited for.
// Returns the exit status.
int stop_run(run_outputs& out, std::uint64_t records) {
    bool written = drain_unless_stopped(out.report, 1.0);
    written = drain_unless_stopped(out.bills, 1.0) && written;
    written = drain_unless_stopped(out.rejects, 1.0) && written;
    const bool journaled = out.journal != nullptr && record_written_point(out);
    // A report file that failed holds bytes no entry may cover: the last
    // entry stands, and the report's failure is told below.
    const bool report_lost = out.report.bound && out.report.failed;
    if (out.journal != nullptr && !journaled && !report_lost && say_point_failure(out) == exit_in_use) {
        return exit_in_use;
    }
    if (written) {
        close_output(out.bills);
        close_output(out.rejects);
    }
    const bool resumable = journaled || (out.journal != nullptr && report_lost);
    const char* resume = resumable ? "; the same command resumes from there" : "";
    // Where the rerun starts: the entry that stands when none was added.
    if (out.journal != nullptr && !journaled) out.done = out.journal->last;
    const auto done = static_cast<unsigned long long>(out.done.records_done);
    const auto total = static_cast<unsigned long long>(records);
    if (const int signal = stop_signal(); signal != 0) {
        std::fprintf(stderr, "kavren-rate: stopped by %s after %llu of %llu records%s\n", signal_name(signal), done,
                     total, resume);
        return 128 + signal;
    }
    if (out.report.error == EPIPE) {
        std::fprintf(stderr, "kavren-rate: %s: the reader has gone; stopped after %llu of %llu records%s\n",
                     out.report.path, done, total, resume);
        return 128 + SIGPIPE;
    }
    std::fprintf(stderr, "kavren-rate: %s: cannot write: %s; stopped after %llu of %llu records%s\n", out.report.path,
                 std::strerror(out.report.error), done, total, resume);
    return exit_unusable;
}

// Opens the outputs once every check has passed. Everything they need (the
// buffers, the writer's threads, the room for the handed points, `points`
// of them, beside the run's `workers`) is had first, so that a run refused
// for lack of it changes no file; then the journal started, the report
// (--report, cut back as the bills are; else standard output, written on
// from where it stands), bills and rejects opened, and the run's first
// journal entry. From here on a stop signal stops the run with an entry for
// what is written. Returns -1 to go on, else the exit status.
int open_outputs(const options& opts, std::span<guarded_file> files, kavren_rate::journal& journal,
                 journal_state state, std::size_t points, unsigned workers, run_outputs& out) {
    const bool resume = state == journal_state::resume;
    const bool headed = opens_with_header(opts.range);
    const bool report_named = out.report.path != nullptr;
    if (report_named) {
        out.report.fd = files[report_file].fd;
        files[report_file].fd = -1;  // the report's now
    } else {
        out.report.path = "standard output";
        out.report.fd = STDOUT_FILENO;
    }
    out.bills.fd = files[bills_file].fd;
    out.rejects.fd = files[rejects_file].fd;
    files[bills_file].fd = files[rejects_file].fd = -1;  // the outputs' now
    try {
        for (output_file* file : {&out.report, &out.bills, &out.rejects}) {
            if (file->fd < 0) continue;
            buffer_output(*file);
            // The writer's threads write the outputs while the run goes on.
            if (!write_in_background(*file)) {
                std::fprintf(stderr, "kavren-rate: cannot start a thread to write %s: %s%s; nothing changed\n",
                             file->path, std::strerror(errno), lower_jobs_hint(errno, workers));
                return refused(files, exit_unusable);
            }
        }
        out.handed.resize(points);
    } catch (const std::bad_alloc&) {
        // Under a memory limit: refused like any want of a resource here.
        std::fprintf(stderr, "kavren-rate: cannot set up the outputs' buffers: %s%s; nothing changed\n",
                     std::strerror(ENOMEM), lower_jobs_hint(ENOMEM, workers));
        return refused(files, exit_unusable);
    }

    stop_keeping_what_is_written();
    if (out.journal != nullptr && !start_journal(journal, state)) return exit_unusable;
    if (!open_output(out.bills, headed ? bills_header : "", resume, out.done.bills_length) ||
        !open_output(out.rejects, headed ? rejects_header : "", resume, out.done.rejects_length) ||
        (report_named && !open_output(out.report, "", resume, out.done.report_length))) {
        return exit_unusable;
    }
    if (!resume) out.done.posted_count = opts.rating.posted;
    note_handed_point(out);
    // The run's first entry, a resumed run's too: it tells a run that has
    // started from the one before it.
    if (out.journal != nullptr && !record_point(out, false, 0)) return say_point_failure(out);
    clock_gettime(CLOCK_MONOTONIC, &out.last_entry);
    return -1;
}

// Says why the bills, the rejects and, `with_report`, the report failed,
// for each that did.
void say_output_failures(const run_outputs& out, bool with_report) {
    say_write_failure(out.bills);
    say_write_failure(out.rejects);
    if (with_report) say_write_failure(out.report);
}

// The bills, the rejects and, `with_report`, the report closed; false,
// with each failure said, when any failed.
bool close_outputs(run_outputs& out, bool with_report) {
    if (close_output(out.bills) && close_output(out.rejects) && (!with_report || close_output(out.report))) return true;
    say_output_failures(out, with_report);
    return false;
}

// The closing line's counts at the run's end: `records` read.
closing_counts closing_counts_of(const run_point& done, std::uint64_t records) {
    return {.read = records, .billed = done.billed, .failed = done.failed, .calls = done.calls, .posted_count = done.posted_count};
}

// A journaled run's standard output that is a regular file holds the
// closing line on disk before the journal says the run has finished (a
// report file is made durable with every entry).
bool standard_output_durable(run_outputs& out) {
    return out.journal == nullptr || out.report.bound || make_durable_if_regular(out.report);
}

// The end of a run that rated its last record: the closing line, which
// counts the whole job, written after the report; only once it is written
// does the run count as finished, and with a journal the finished entry
// follows the files onto the disk. A run that stops before (a stop signal,
// its reader gone, its disk full) is not finished: its rerun writes what
// is missing. Returns the exit status.
int finish_run(const options& opts, run_outputs& out, std::uint64_t records) {
    if (!drain_unless_stopped(out.report, 0) || !drain_unless_stopped(out.bills, 0) ||
        !drain_unless_stopped(out.rejects, 0)) {
        if (stop_signal() != 0 || out.report.failed) return stop_run(out, records);
    }
    if (stop_signal() != 0) return stop_run(out, records);
    // Every record's report and rows written and, with a journal, an entry
    // for them all: a rerun from here writes the closing line alone.
    const int status = out.done.failed == 0 ? exit_all_billed : exit_some_failed;
    // A shard's report part holds no closing line: the merge writes the
    // whole job's. It has finished once its parts are whole and on disk.
    if (!opts.range.whole) {
        if (!record_point(out, true, status)) return say_point_failure(out);
        if (!close_outputs(out, true)) return exit_unusable;
        say_record_facts(out.done);
        return say_shard_finished(opts.range, out.done, records);
    }
    if (!record_point(out, false, 0)) return say_point_failure(out);
    static char closing[closing_line_room];  // written in the background; one a process, not reentrant
    const std::size_t size = format_closing_line(closing, closing_counts_of(out.done, records));
    write_out(out.report, closing, size);
    const bool written = drain_unless_stopped(out.report, 1.0) && standard_output_durable(out);
    if (const int signal = stop_signal(); signal != 0) {
        // Every record is rated and its files are whole, but the run has not
        // finished: its rerun writes the closing line.
        std::fprintf(stderr, "kavren-rate: stopped by %s at the end of the run, every record rated%s\n",
                     signal_name(signal),
                     out.journal != nullptr ? "; the same command writes the closing line" : "");
        return 128 + signal;
    }
    if (!written) return stop_run(out, records);
    if (!record_point(out, true, status)) return say_point_failure(out);
    const bool report_named = out.report.fd != STDOUT_FILENO;
    if (!close_outputs(out, report_named)) return exit_unusable;
    say_closing_line(out.report.fd, closing, size);
    say_record_facts(out.done);
    return status;
}

// The first pass, refused like any want of a resource when its buffers
// cannot be had (under a memory limit): nothing is written before it ends.
// Returns check_input's status.
int check_input_or_refuse(crew& c, const pass_input& in, input_digests* digests, std::uint64_t& records,
                          input_findings& findings) {
    try {
        return check_input(c, in, digests, records, findings);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kavren-rate: cannot set up the first pass's buffers: %s%s; nothing changed\n",
                     std::strerror(ENOMEM), lower_jobs_hint(ENOMEM, c.size));
        return exit_unusable;
    }
}

// A run in one pass: its outputs, each written where it can be taken back.
struct one_pass_outputs {
    replaced_output report, bills, rejects;
};

// Every file as it was: for a run in one pass refused or stopped before its
// outputs are in place. Returns `status`.
int undo_one_pass(one_pass_outputs& replaced, run_outputs& out, std::span<guarded_file> files, int status) {
    // The writers are given a moment: a file still written to is not cut.
    for (output_file* file : {&out.report, &out.bills, &out.rejects}) drain_unless_stopped(*file, 1.0);
    replaced_output* all[] = {&replaced.report, &replaced.bills, &replaced.rejects};
    for (replaced_output* r : all) undo_replacement(*r);
    const int result = refused(files, status);
    stop_keeping_what_is_written();  // the files to remove are gone
    return result;
}

// Opens a run's outputs in one pass, once the tariffs and the header have
// passed and the module is started: each regular file under a name of its
// own, standard output in place; their writer threads; then a stop signal
// stops the run with every file as it was. -1 to go on, else the exit status.
int open_one_pass_outputs(std::span<guarded_file> files, unsigned workers, one_pass_outputs& replaced,
                          run_outputs& out) {
    const bool report_named = out.report.path != nullptr;
    if (!report_named) out.report.path = "standard output";
    struct {
        output_file* file;
        replaced_output* replaced;
        std::size_t guard;
        const char* header;
    } outputs[] = {{&out.report, &replaced.report, report_file, ""},
                   {&out.bills, &replaced.bills, bills_file, bills_header},
                   {&out.rejects, &replaced.rejects, rejects_file, rejects_header}};
    for (const auto& o : outputs) {
        if (o.file->path == nullptr) continue;
        const bool standard_output = o.guard == report_file && !report_named;
        if (!open_replacement(files[o.guard], standard_output, *o.file, *o.replaced)) {
            return undo_one_pass(replaced, out, files, exit_unusable);
        }
        o.file->beside_old = !o.replaced->temporary.path.empty();
    }
    try {
        for (const auto& o : outputs) {
            if (o.file->fd < 0) continue;
            buffer_output(*o.file);
            write_out(*o.file, o.header, std::strlen(o.header));
            if (!write_in_background(*o.file)) {
                std::fprintf(stderr, "kavren-rate: cannot start a thread to write %s: %s%s; nothing changed\n",
                             o.file->path, std::strerror(errno), lower_jobs_hint(errno, workers));
                return undo_one_pass(replaced, out, files, exit_unusable);
            }
        }
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kavren-rate: cannot set up the outputs' buffers: %s%s; nothing changed\n",
                     std::strerror(ENOMEM), lower_jobs_hint(ENOMEM, workers));
        return undo_one_pass(replaced, out, files, exit_unusable);
    }
    stop_with_nothing_changed(replaced.report.cut, replaced.report.began_at);
    return -1;
}

// The end of a run in one pass whose every record was checked and rated:
// the closing line, every output on disk, then each put in place. Returns
// the exit status; on any failure before the outputs are in place, every
// file is as it was.
int finish_one_pass(one_pass_outputs& replaced, run_outputs& out, std::span<guarded_file> files, std::uint64_t records) {
    const int status = out.done.failed == 0 ? exit_all_billed : exit_some_failed;
    static char closing[closing_line_room];  // written in the background; one a process, not reentrant
    const std::size_t size = format_closing_line(closing, closing_counts_of(out.done, records));
    // A report file takes its closing line before it is put in place;
    // standard output, written in place, only once the others are.
    const bool report_named = out.report.fd != STDOUT_FILENO;
    if (report_named) write_out(out.report, closing, size);
    bool whole = true;
    for (output_file* file : {&out.bills, &out.rejects, &out.report}) {
        const bool beside = file->beside_old;
        whole = drain_unless_stopped(*file, 1.0) && whole;
        if (whole && beside && !make_durable(*file)) whole = false;
    }
    if (const int signal = stop_signal(); signal != 0) {
        std::fprintf(stderr, "kavren-rate: stopped by %s at the end of the run, every record rated; nothing changed\n",
                     signal_name(signal));
        return undo_one_pass(replaced, out, files, 128 + signal);
    }
    if (!whole) {
        say_output_failures(out, true);
        return undo_one_pass(replaced, out, files, exit_unusable);
    }
    if (!close_outputs(out, report_named)) return undo_one_pass(replaced, out, files, exit_unusable);
    // From here the run cannot be taken back: a stop signal is held back
    // to its end, which is near.
    hold_stop_signals();
    if (!put_in_place(replaced.report, replaced.bills, replaced.rejects)) return exit_unusable;
    if (!report_named) {
        write_out(out.report, closing, size);
        if (!drain(out.report)) {
            say_write_failure(out.report);
            return exit_unusable;
        }
    }
    say_closing_line(out.report.fd, closing, size);
    say_record_facts(out.done);
    return status;
}

// A run in one pass: the tariffs and the header read, the CDR file's
// pieces noted (their records counted, not read), the module started and
// the outputs opened beside the files they replace; then each chunk of
// records read once, checked and rated by the same task, written in order;
// and only once the whole input has passed, the outputs put in place.
int run_in_one_pass(crew& c, const pass_input& in, std::span<guarded_file> files) {
    const options& opts = *in.opts;
    std::uint64_t records = 0;
    input_findings findings;
    if (const int status = check_input_or_refuse(c, in, nullptr, records, findings); status >= 0) {
        return refused(files, status);
    }
    sweep_findings found;
    found.problems = findings.problems;
    run_outputs out;
    out.bills.path = files[bills_file].path;
    out.rejects.path = files[rejects_file].path;
    if (!opts.report_path.empty()) out.report.path = files[report_file].path;
    out.done.posted_count = opts.rating.posted;
    one_pass_outputs replaced;
    // Problems in the tariffs or the header already refuse the run: its
    // records are only checked, and nothing is opened to write.
    if (found.problems.count == 0) {
        if (!start_modules(c)) return refused(files, exit_unusable);
        if (!take_console()) {
            std::fprintf(stderr, "kavren-rate: cannot set up the console: %s\n", std::strerror(errno));
            return refused(files, exit_unusable);
        }
        if (const int status = open_one_pass_outputs(files, c.size, replaced, out); status >= 0) return status;
    }
    // Those already said are not looked at again.
    if (found.problems.count != 0) out.done.records_done = findings.checked;
    bool output_failed = false;
    const tasks_end end = rate_records(c, out, records, opts.rating.batch, output_failed, &found);
    if (const int signal = stop_signal(); signal != 0) {
        std::fprintf(stderr, "kavren-rate: stopped by %s after %llu of %llu records; nothing changed\n",
                     signal_name(signal), static_cast<unsigned long long>(out.done.records_done),
                     static_cast<unsigned long long>(records));
        return undo_one_pass(replaced, out, files, 128 + signal);
    }
    if (end == tasks_end::done || found.walk_ended) {
        // What was read is the file as it was only if it is so still.
        if (say_if_changed(in)) return undo_one_pass(replaced, out, files, exit_unusable);
        if (found.problems.count != 0) {
            say_problem_count(found.problems);
            return undo_one_pass(replaced, out, files, exit_unusable);
        }
    }
    if (end != tasks_end::done) {
        // An output that failed is said here (the bills and rejects by the writer).
        if (out.report.failed) say_write_failure(out.report);
        return undo_one_pass(replaced, out, files, exit_unusable);
    }
    out.done.long_durations = found.long_durations;
    out.done.unmatched_ids = found.unmatched_ids;
    return finish_one_pass(replaced, out, files, records);
}

// A run once its files are checked and locked and its workers started: the
// first pass, the journal, the module, the outputs, the second pass, the end.
int run_checked(crew& c, const pass_input& in, std::span<guarded_file> files, std::uint64_t started) {
    const options& opts = *in.opts;
    // First pass: check everything, count and spool the records, and, for
    // a journal, digest the input.
    input_digests digests;
    std::uint64_t records = 0;
    input_findings findings;
    if (const int status = check_input_or_refuse(c, in, opts.journal_path.empty() ? nullptr : &digests, records, findings);
        status >= 0) {
        // A shard's problems are those its part has now, kept for the merge.
        if (!keep_shard_problems(opts, findings)) return refused(files, exit_unusable);
        return refused(files, status);
    }
    if (!part_as_planned(opts, in.cdrs_fd, digests, records)) return refused(files, exit_unusable);

    // The journal and the outputs it binds, checked before anything changes.
    run_outputs out;
    out.bills.path = files[bills_file].path;
    out.rejects.path = files[rejects_file].path;
    if (!opts.report_path.empty()) out.report.path = files[report_file].path;
    kavren_rate::journal journal;
    journal_state state = journal_state::fresh;
    if (const int status = read_run_journal(opts, digests, files, journal, state, out); status >= 0) return status;
    if (out.done.records_done > records) {
        std::fprintf(stderr, "kavren-rate: %s: records past the end of the input; cannot resume\n", journal.path);
        return refused(files, exit_unusable);
    }
    // Every entry of this run says which run wrote it and from where.
    out.done.long_durations = findings.long_durations;
    out.done.unmatched_ids = findings.unmatched_ids;
    out.done.run_started = started;
    out.done.run_first_record = out.done.records_done;

    // The module, in every worker, before anything is written.
    if (!start_modules(c)) return refused(files, exit_unusable);
    if (!take_console()) {
        std::fprintf(stderr, "kavren-rate: cannot set up the console: %s\n", std::strerror(errno));
        return refused(files, exit_unusable);
    }

    if (const int status = open_outputs(opts, files, journal, state, c.slot_count + 2, c.size, out); status >= 0) {
        return status;
    }

    // Second pass: the checked records, a chunk at a time, written in order.
    bool output_failed = false;
    const tasks_end end = rate_records(c, out, records, opts.rating.batch, output_failed);
    // A stop signal after the last chunk was taken, while its writes go on,
    // still stops the run.
    if ((end == tasks_end::stopped || end == tasks_end::done) && (stop_signal() != 0 || out.report.failed)) {
        return stop_run(out, records);
    }
    if (end != tasks_end::done) {
        // What was written so far stays resumable.
        // A journal another run has written takes no entry from this one.
        if (out.journal != nullptr && out.journal->written_by_another) return exit_in_use;
        if (!output_failed) {
            drain_unless_stopped(out.report, 1.0);
            if (!record_written_point(out)) return say_point_failure(out);
        }
        return exit_unusable;
    }
    return finish_run(opts, out, records);
}

}  // namespace

int run(const options& given) {
    if (given.version) return show_version(given);
    const auto started = static_cast<std::uint64_t>(std::time(nullptr));
    // A shard's inputs, options, part and outputs are its plan's.
    options opts = given;
    if (opts.shard >= 0 && !plan_shard_options(opts)) return exit_unusable;
    // The module first: a run without one touches no file.
    if (!check_module(opts)) return exit_unusable;
    if (!opts.journal_path.empty() && opts.cdrs_path == "-") {
        std::fprintf(stderr, "kavren-rate: --journal needs a CDR file: standard input cannot be read again\n");
        return exit_unusable;
    }

    // The files, checked and locked before any worker is forked and before
    // anything is opened to write.
    guarded_file files[file_count];
    files[tariffs_file] = named_file("--tariffs", opts.tariffs_path.c_str(), false);
    files[cdrs_file] = named_file("--cdrs", opts.cdrs_path.c_str(), false);
    files[bills_file] = named_file("--bills", opts.bills_path.c_str(), true);
    files[rejects_file] = named_file("--rejects", opts.rejects_path.c_str(), true);
    files[journal_file] = named_file("--journal", opts.journal_path.c_str(), true);
    files[report_file] = opts.report_path.empty() ? named_file(nullptr, "-", true)
                                                  : named_file("--report", opts.report_path.c_str(), true);
    // A shard's parts and journal are names of its own in the parts folder.
    for (guarded_file& f : std::span(files + bills_file, files + file_count)) f.own_name = opts.shard >= 0;
    if (!check_files(files, !opts.journal_path.empty())) return exit_unusable;
    if (!lock_files(files)) return refused_lock_status(opts.range, files);
    if (!cdrs_file_as_planned(opts, files[cdrs_file].fd)) return refused(files, exit_unusable);
    const char* created[file_count];
    std::size_t created_count = 0;
    for (const guarded_file& f : files) {
        if (f.created) created[created_count++] = f.path;
    }
    stop_at_once({created, created_count});

    const unsigned jobs = workers_for(opts.jobs);
    process_work work;
    work.in.opts = &opts;
    choose_cdrs_reading(opts, files[cdrs_file].fd, work.in);
    // The parent's spool file, for a stream it reads once; a file read in
    // pieces is read again instead, and needs no spool (nor TMPDIR).
    output_file spool;
    if (!work.in.cdrs_in_pieces && !open_spool(spool, jobs)) return refused(files, exit_unusable);
    work.in.spool = spool.fd;
    crew c;
    c.call_limit = opts.call_limit;
    // In one pass when every output can be taken back: a regular file, its
    // input read in pieces, without a journal (which resumes check-first).
    work.in.one_pass = work.in.cdrs_in_pieces && opts.range.whole && opts.journal_path.empty() &&
                       replaceable(files[bills_file]) && replaceable(files[rejects_file]) &&
                       replaceable(files[report_file]);
    if (!start_workers(c, jobs, chunk_room, work, files)) return refused(files, exit_unusable);
    const int status = work.in.one_pass ? run_in_one_pass(c, work.in, files) : run_checked(c, work.in, files, started);
    stop_crew(c, status > exit_some_failed);
    return status;
}

}  // namespace kavren_rate
