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
#include "cdr_pieces.h"
#include "console.h"
#include "file_guard.h"
#include "first_pass.h"
#include "io.h"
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

// A run in one pass: its outputs, each written where it can be taken back.
// With a journal, its temporaries have one name each and outlive a stop,
// and a refusal puts the journal back as the run found it.
struct one_pass_outputs {
    replaced_output report, bills, rejects;
    temporary_name naming = temporary_name::new_each_run;
    kavren_rate::journal* journal = nullptr;  // none: no --journal
    journal_state state = journal_state::fresh;
    std::uint64_t journal_end = 0;  // its size as the run found it (a resume)
    run_point found;                // and its last entry
    std::uint64_t start_end = 0;    // its size after this run's first entry
    run_point start;                // and that entry
};

// A journaled run's outputs put in place once its finished entry is on
// disk, stop signals held off: near the end, and a rerun would finish it.
// True too when there is nothing to put (`replaced` null).
bool put_journaled_outputs_in_place(one_pass_outputs* replaced) {
    if (replaced == nullptr) return true;
    hold_stop_signals();
    return put_in_place(replaced->report, replaced->bills, replaced->rejects, true);
}

// The end of a run that rated its last record: the closing line, which
// counts the whole job, written after the report; only once it is written
// does the run count as finished, and with a journal the finished entry
// follows the files onto the disk. A run that stops before (a stop signal,
// its reader gone, its disk full) is not finished: its rerun writes what
// is missing. A journaled run in one pass puts its outputs in place once
// the finished entry is on disk (`replaced`); a rerun after a crash before
// that puts them there. Returns the exit status.
int finish_run(const options& opts, run_outputs& out, std::uint64_t records, one_pass_outputs* replaced = nullptr) {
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
        if (!put_journaled_outputs_in_place(replaced)) return exit_unusable;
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
    if (!put_journaled_outputs_in_place(replaced)) return exit_unusable;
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

// Every file as it was: for a run in one pass refused or stopped before its
// outputs are in place. A journaled run's refusal (a problem in its input)
// takes back its journal too: a fresh journal cut to nothing (or removed,
// when the run made it), a resumed one cut back to its last entry, and the
// temporaries that entry covers cut back to it. Returns `status`.
int undo_one_pass(one_pass_outputs& replaced, run_outputs& out, std::span<guarded_file> files, int status) {
    // The writers are given a moment: a file still written to is not cut.
    for (output_file* file : {&out.report, &out.bills, &out.rejects}) drain_unless_stopped(*file, 1.0);
    const bool resumed = replaced.journal != nullptr && replaced.state == journal_state::resume;
    const std::uint64_t lengths[] = {replaced.found.report_length, replaced.found.bills_length,
                                     replaced.found.rejects_length};
    replaced_output* all[] = {&replaced.report, &replaced.bills, &replaced.rejects};
    for (std::size_t i = 0; i < 3; ++i) {
        if (resumed) {
            cut_back_replacement(*all[i], lengths[i]);
        } else {
            undo_replacement(*all[i]);
        }
    }
    if (const kavren_rate::journal* j = replaced.journal; j != nullptr && j->fd >= 0 && !files[journal_file].created) {
        const off_t to = resumed ? static_cast<off_t>(replaced.journal_end) : 0;
        if (ftruncate(j->fd, to) != 0 || fdatasync(j->fd) != 0) {
            std::fprintf(stderr, "kavren-rate: %s: cannot cut back: %s\n", j->path, std::strerror(errno));
        }
    }
    const int result = refused(files, status);
    stop_keeping_what_is_written();  // the files to remove are gone
    return result;
}

// A run in one pass refused before it wrote anything: the temporaries a
// journal's run left, opened to resume into, are left as they are.
int refused_before_writing(one_pass_outputs& replaced, std::span<guarded_file> files, int status) {
    for (replaced_output* r : {&replaced.report, &replaced.bills, &replaced.rejects}) let_go_of_temporary(r->temporary);
    return refused(files, status);
}

// Opens a run's outputs in one pass, once the tariffs and the header have
// passed and the module is started: each regular file under a name of its
// own (a resumed journaled run's, opened already, cut back to the journal's
// last entry), standard output in place; their writer threads, and room
// for `points` handed points; then a stop signal stops the run with every
// file as it was, or, with a journal, with an entry for what is written.
// -1 to go on, else the exit status.
int open_one_pass_outputs(const options& opts, std::span<guarded_file> files, unsigned workers, std::size_t points,
                          one_pass_outputs& replaced, run_outputs& out) {
    const bool report_named = out.report.path != nullptr;
    const bool resume = replaced.journal != nullptr && replaced.state == journal_state::resume;
    const bool headed = opens_with_header(opts.range);
    if (!report_named) out.report.path = "standard output";
    struct {
        output_file* file;
        replaced_output* replaced;
        std::size_t guard;
        const char* header;
        std::uint64_t resume_length;
    } outputs[] = {{&out.report, &replaced.report, report_file, "", out.done.report_length},
                   {&out.bills, &replaced.bills, bills_file, headed ? bills_header : "", out.done.bills_length},
                   {&out.rejects, &replaced.rejects, rejects_file, headed ? rejects_header : "", out.done.rejects_length}};
    for (const auto& o : outputs) {
        if (o.file->path == nullptr || o.file->fd >= 0) continue;
        const bool standard_output = o.guard == report_file && !report_named;
        const temporary_name naming = standard_output ? temporary_name::new_each_run : replaced.naming;
        if (!open_replacement(files[o.guard], standard_output, *o.file, *o.replaced, naming)) {
            return undo_one_pass(replaced, out, files, exit_unusable);
        }
        o.file->beside_old = !o.replaced->temporary.path.empty();
        // A part written in place is cut back to where the run found it.
        if (naming == temporary_name::in_place) o.replaced->began_at = resume ? static_cast<off_t>(o.resume_length) : 0;
    }
    try {
        for (const auto& o : outputs) {
            if (o.file->fd < 0) continue;
            // A temporary resumed into goes on where the last entry left it;
            // standard output, from where it stands.
            if (resume && (o.guard != report_file || report_named)) {
                if (!open_output(*o.file, "", true, o.resume_length)) return undo_one_pass(replaced, out, files, exit_unusable);
            } else if (replaced.naming == temporary_name::in_place) {
                if (!open_output(*o.file, o.header, false, 0)) return undo_one_pass(replaced, out, files, exit_unusable);
            } else {
                buffer_output(*o.file);
                if (!resume) write_out(*o.file, o.header, std::strlen(o.header));
            }
            if (!write_in_background(*o.file)) {
                std::fprintf(stderr, "kavren-rate: cannot start a thread to write %s: %s%s; nothing changed\n",
                             o.file->path, std::strerror(errno), lower_jobs_hint(errno, workers));
                return undo_one_pass(replaced, out, files, exit_unusable);
            }
        }
        out.handed.resize(points);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kavren-rate: cannot set up the outputs' buffers: %s%s; nothing changed\n",
                     std::strerror(ENOMEM), lower_jobs_hint(ENOMEM, workers));
        return undo_one_pass(replaced, out, files, exit_unusable);
    }
    if (replaced.journal == nullptr) {
        stop_with_nothing_changed(replaced.report.cut, replaced.report.began_at);
        return -1;
    }
    stop_keeping_what_is_written();
    replaced.journal->in_temporaries = true;
    if (!start_journal(*replaced.journal, replaced.state)) return exit_unusable;
    if (!resume) out.done.posted_count = opts.rating.posted;
    note_handed_point(out);
    if (!record_point(out, false, 0)) return say_point_failure(out);
    clock_gettime(CLOCK_MONOTONIC, &out.last_entry);
    replaced.start_end = replaced.journal->end;
    replaced.start = out.done;
    return -1;
}

// A journaled run in one pass whose CDR file changed while it was read:
// rows read from the changed bytes may be written already, so every entry
// this run made but its first is taken back, and the temporaries cut back
// to that one; the same command resumes from there once the file is as it
// was. Says so. Returns the exit status.
int take_back_changed_run(one_pass_outputs& replaced, run_outputs& out, const options& opts, const char* how) {
    for (output_file* file : {&out.report, &out.bills, &out.rejects}) drain_unless_stopped(*file, 1.0);
    const std::uint64_t lengths[] = {replaced.start.report_length, replaced.start.bills_length,
                                     replaced.start.rejects_length};
    replaced_output* all[] = {&replaced.report, &replaced.bills, &replaced.rejects};
    bool cut = true;
    for (std::size_t i = 0; i < 3; ++i) {
        const int fd = all[i]->temporary.fd >= 0 ? all[i]->temporary.fd : all[i]->cut;
        if (fd >= 0 && fd != STDOUT_FILENO && ftruncate(fd, static_cast<off_t>(lengths[i])) != 0) cut = false;
    }
    const kavren_rate::journal& j = *replaced.journal;
    if (!cut || ftruncate(j.fd, static_cast<off_t>(replaced.start_end)) != 0 || fdatasync(j.fd) != 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot take back what this run wrote: %s; remove it and its outputs\n",
                     j.path, std::strerror(errno));
    }
    std::fprintf(stderr, "kavren-rate: %s: changed while it was read (%s); rating stopped at record %llu\n",
                 opts.cdrs_path.c_str(), how, static_cast<unsigned long long>(replaced.start.records_done + 1));
    return exit_unusable;
}

// Whether the CDR file holds the bytes it held when its pieces were noted:
// each MiB digested again and checked against its digest then. False, with
// how it differs in `how`.
bool same_bytes_as_noted(const pass_input& in, const input_digests& digests, char* how, std::size_t size) {
    const cdr_range& range = in.opts->range;
    if (!range.whole) {
        // A shard's: the header's bytes and its part's, digested again.
        input_digest all;
        const std::uint64_t from = std::max(range.begin, range.header_end);
        const std::uint64_t to = std::min(range.end, in.cdrs_size);
        const bool same = digest_file(in.cdrs_fd, range.header_end, all) && digest_range(in.cdrs_fd, from, to, all) &&
                          all.value(0) == digests.cdrs.value(0) && all.value(1) == digests.cdrs.value(1);
        if (!same) {
            std::snprintf(how, size, "bytes %llu to %llu are not as they were checked", static_cast<unsigned long long>(from),
                          static_cast<unsigned long long>(to));
        }
        return same;
    }
    static char bytes[digest_block_size];  // one a process, for one call at a time: not reentrant
    for (std::uint64_t at = 0, block = 0; at < in.cdrs_size; at += digest_block_size, ++block) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(digest_block_size, in.cdrs_size - at));
        input_digest d;
        const bool read = read_at(in.cdrs_fd, bytes, want, at);
        if (read) d.add(bytes, want);
        if (!read || 2 * block + 1 >= digests.cdrs_blocks.size() || d.value(0) != digests.cdrs_blocks[2 * block] ||
            d.value(1) != digests.cdrs_blocks[2 * block + 1]) {
            std::snprintf(how, size, "bytes %llu to %llu are not as they were checked", static_cast<unsigned long long>(at),
                          static_cast<unsigned long long>(at + want));
            return false;
        }
    }
    return true;
}

// A journaled run in one pass, once the tariffs, the header and the first
// piece have passed: the journal bound and read; for a resume or a
// finished run, the temporaries its run wrote opened again and each output
// checked against the last entry where its bytes are (in its temporary,
// or, once renamed, in place); a finished run whose temporaries a crash
// left before their renames put in place. -1 to go on, else the exit
// status.
int take_one_pass_journal(const options& opts, const input_digests& digests, std::uint64_t records,
                          std::span<guarded_file> files, kavren_rate::journal& journal, one_pass_outputs& replaced,
                          run_outputs& out) {
    journal_state state = journal_state::fresh;
    if (const int status = open_run_journal(opts, digests, files, journal, state); status >= 0) return status;
    replaced.state = state;
    replaced.journal_end = journal.end;
    replaced.found = journal.last;
    replaced.naming = !opts.range.whole              ? temporary_name::in_place
                      : state == journal_state::fresh ? temporary_name::journaled_fresh
                                                      : temporary_name::journaled_again;
    if (state != journal_state::fresh && replaced.naming == temporary_name::in_place) {
        // A shard's parts, checked where they are.
        output_at at[file_count];
        for (std::size_t f = 0; f < file_count; ++f) at[f] = {files[f].fd, files[f].created};
        if (!check_outputs_at(journal, at, out)) return refused(files, exit_unusable);
        if (state == journal_state::finished) return say_finished(opts, journal, "nothing rated");
    } else if (state != journal_state::fresh) {
        struct {
            output_file* file;
            replaced_output* replaced;
            std::size_t guard;
        } outputs[] = {{&out.report, &replaced.report, report_file},
                       {&out.bills, &replaced.bills, bills_file},
                       {&out.rejects, &replaced.rejects, rejects_file}};
        output_at at[file_count];
        bool beside = false;  // bytes in a temporary
        for (const auto& o : outputs) {
            if (o.file->path == nullptr) continue;
            at[o.guard] = {files[o.guard].fd, files[o.guard].created};
            if (open_replacement(files[o.guard], false, *o.file, *o.replaced, temporary_name::journaled_again)) {
                if (!o.replaced->temporary.path.empty()) at[o.guard] = {o.replaced->temporary.fd, false};
                beside = beside || !o.replaced->temporary.path.empty();
                o.file->beside_old = !o.replaced->temporary.path.empty();
            } else if (errno != ENOENT) {
                return refused_before_writing(replaced, files, exit_unusable);
            } else if (state == journal_state::resume) {
                // Renamed already, the entry that said the run finished lost
                // (torn): resumed in place. A file shorter than the entry
                // holds none of its bytes: they are missing.
                struct stat st;
                const std::uint64_t length = o.guard == report_file  ? journal.last.report_length
                                             : o.guard == bills_file ? journal.last.bills_length
                                                                     : journal.last.rejects_length;
                if (files[o.guard].fd < 0 || fstat(files[o.guard].fd, &st) != 0 ||
                    static_cast<std::uint64_t>(st.st_size) < length) {
                    at[o.guard] = {-1, true};
                } else {
                    o.file->fd = fcntl(files[o.guard].fd, F_DUPFD_CLOEXEC, 0);
                }
            }
        }
        if (!check_outputs_at(journal, at, out)) return refused_before_writing(replaced, files, exit_unusable);
        if (state == journal_state::finished) {
            if (!beside) return say_finished(opts, journal, "nothing rated");
            // Finished, and a stop or a crash came before every output was
            // renamed: the rest are put in place now.
            if (!put_journaled_outputs_in_place(&replaced)) return exit_unusable;
            return say_finished(opts, journal, "its outputs put in place");
        }
    }
    take_run_journal(opts, journal, state, out);
    replaced.journal = &journal;
    if (out.done.records_done > records) {
        std::fprintf(stderr, "kavren-rate: %s: records past the end of the input; cannot resume\n", journal.path);
        return refused_before_writing(replaced, files, exit_unusable);
    }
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
// pieces noted (their records counted, not read, and with a journal the
// file digested meanwhile), the journal read, the module started and the
// outputs opened beside the files they replace; then each chunk of records
// read once, checked and rated by the same task, written in order; and
// only once the whole input has passed, the outputs put in place.
int run_in_one_pass(crew& c, const pass_input& in, std::span<guarded_file> files, std::uint64_t started) {
    const options& opts = *in.opts;
    const bool journaled = !opts.journal_path.empty();
    std::uint64_t records = 0;
    input_findings findings;
    input_digests digests;
    if (const int status = check_input_or_refuse(c, in, journaled ? &digests : nullptr, records, findings); status >= 0) {
        // A shard's problems are those its part has now, kept for the merge.
        if (!keep_shard_problems(opts, findings)) return refused(files, exit_unusable);
        return refused(files, status);
    }
    sweep_findings found;
    found.problems = findings.problems;
    if (found.problems.count == 0 && !part_as_planned(opts, in.cdrs_fd, digests, records)) {
        return refused(files, exit_unusable);
    }
    run_outputs out;
    out.bills.path = files[bills_file].path;
    out.rejects.path = files[rejects_file].path;
    if (!opts.report_path.empty()) out.report.path = files[report_file].path;
    out.done.posted_count = opts.rating.posted;
    one_pass_outputs replaced;
    kavren_rate::journal journal;
    // Problems in the tariffs or the header already refuse the run: its
    // records are only checked, and nothing is opened to write (nor the
    // journal read).
    if (found.problems.count == 0) {
        if (journaled) {
            if (const int status = take_one_pass_journal(opts, digests, records, files, journal, replaced, out);
                status >= 0) {
                return status;
            }
            // What the sweeps count of the records goes on from the entry.
            found.long_durations = out.done.long_durations;
            found.unmatched_ids = out.done.unmatched_ids;
            out.done.run_started = started;
            out.done.run_first_record = out.done.records_done;
        }
        if (!start_modules(c)) return refused_before_writing(replaced, files, exit_unusable);
        if (!take_console()) {
            std::fprintf(stderr, "kavren-rate: cannot set up the console: %s\n", std::strerror(errno));
            return refused_before_writing(replaced, files, exit_unusable);
        }
        if (const int status = open_one_pass_outputs(opts, files, c.size, c.slot_count + 2, replaced, out); status >= 0) {
            return status;
        }
    }
    // Those already said are not looked at again.
    if (found.problems.count != 0) out.done.records_done = findings.checked;
    bool output_failed = false;
    const tasks_end end = rate_records(c, out, records, opts.rating.batch, output_failed, &found);
    if (journaled && found.problems.count == 0) {
        // A stop, a failed output or a changed file: what is written stays
        // resumable, as on the check-first road.
        if ((end == tasks_end::stopped || end == tasks_end::done) && (stop_signal() != 0 || out.report.failed)) {
            return stop_run(out, records);
        }
        char how[128];
        if (end != tasks_end::done && !found.walk_ended &&
            describe_change(opts.cdrs_path, in.cdrs_fd, in.cdrs_status, how, sizeof how)) {
            return take_back_changed_run(replaced, out, opts, how);
        }
        if (end != tasks_end::done && !found.walk_ended) {
            if (out.journal->written_by_another) return exit_in_use;
            if (!output_failed) {
                drain_unless_stopped(out.report, 1.0);
                if (!record_written_point(out)) return say_point_failure(out);
            }
            return exit_unusable;
        }
    }
    if (const int signal = stop_signal(); signal != 0) {
        std::fprintf(stderr, "kavren-rate: stopped by %s after %llu of %llu records; nothing changed\n",
                     signal_name(signal), static_cast<unsigned long long>(out.done.records_done),
                     static_cast<unsigned long long>(records));
        return undo_one_pass(replaced, out, files, 128 + signal);
    }
    if (end == tasks_end::done || found.walk_ended) {
        // What was read is the file as it was only if it is so still.
        if (char how[128]; journaled && found.problems.count == 0 &&
                           (describe_change(opts.cdrs_path, in.cdrs_fd, in.cdrs_status, how, sizeof how) ||
                            (end == tasks_end::done && !same_bytes_as_noted(in, digests, how, sizeof how)))) {
            return take_back_changed_run(replaced, out, opts, how);
        }
        if (say_if_changed(in)) return undo_one_pass(replaced, out, files, exit_unusable);
        if (found.problems.count != 0) {
            say_problem_count(found.problems);
            const int status = undo_one_pass(replaced, out, files, exit_unusable);
            // A shard's, kept for the merge once its journal is taken back.
            findings.problems = found.problems;
            findings.walk_ended = found.walk_ended;
            keep_shard_problems(opts, findings);
            return status;
        }
    }
    if (end != tasks_end::done) {
        // An output that failed is said here (the bills and rejects by the writer).
        if (out.report.failed) say_write_failure(out.report);
        return undo_one_pass(replaced, out, files, exit_unusable);
    }
    out.done.long_durations = found.long_durations;
    out.done.unmatched_ids = found.unmatched_ids;
    if (journaled) return finish_run(opts, out, records, &replaced);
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
    // input read in pieces (a shard's part too).
    // A journal with entries goes on as its run wrote.
    const bool replaceable_outputs =
        replaceable(files[bills_file]) && replaceable(files[rejects_file]) && replaceable(files[report_file]);
    const int road = opts.journal_path.empty() ? -1 : journal_road(files[journal_file].fd);
    // A shard's parts are written in place: no merge takes them before its
    // journal says it has finished.
    work.in.one_pass =
        work.in.cdrs_in_pieces && (!opts.range.whole || (road < 0 ? replaceable_outputs : road == 1));
    work.in.resumable = work.in.one_pass && !opts.journal_path.empty();
    if (work.in.one_pass && opts.range.whole && !replaceable_outputs) {
        std::fprintf(stderr,
                     "kavren-rate: %s: its run writes its outputs under names of their own until it ends, and this "
                     "one's cannot all be written so (a pipe, a terminal or a FIFO); nothing changed\n",
                     opts.journal_path.c_str());
        return refused(files, exit_unusable);
    }
    if (!start_workers(c, jobs, chunk_room, work, files)) return refused(files, exit_unusable);
    const int status =
        work.in.one_pass ? run_in_one_pass(c, work.in, files, started) : run_checked(c, work.in, files, started);
    stop_crew(c, status > exit_some_failed);
    return status;
}

}  // namespace kavren_rate
