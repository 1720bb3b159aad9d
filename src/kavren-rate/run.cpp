#include "run.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "console.h"
#include "output_files.h"
#include "file_guard.h"
#include "first_pass.h"
#include "journal.h"
#include "ordered_writer.h"
#include "output_check.h"
#include "pass_tasks.h"
#include "plan_walk.h"
#include "second_pass.h"
#include "shard_plan.h"
#include "spool.h"
#include "stop_signals.h"
#include "module_caller.h"
#include "worker_pool.h"

namespace kavren_rate {

namespace {

unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

// The files a run names, in the order they are guarded: inputs, outputs,
// and the report (--report, else standard output) last.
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

// How the first pass reads the CDR file: the one checked and locked
// (`locked`), or standard input. A regular file whose size tells its
// content is read up to that size, by the workers in pieces when there are
// any, and refused if it changes meanwhile; anything else is read in one
// stream to its end, at every --jobs. A file system that makes a file's
// content up as it is read (procfs, sysfs) gives it a size of 0 or a page
// and no blocks on disk.
void choose_cdrs_reading(const options& opts, unsigned jobs, int locked, pass_input& in) {
    const bool from_stdin = opts.cdrs_path == "-";
    const int fd = from_stdin ? STDIN_FILENO : locked;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return;
    in.cdrs_fd = from_stdin ? STDIN_FILENO : fcntl(locked, F_DUPFD_CLOEXEC, 0);
    if (in.cdrs_fd < 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_blocks == 0) return;
    const off_t at = from_stdin ? lseek(fd, 0, SEEK_CUR) : 0;
    in.cdrs_sized = true;
    in.cdrs_status = st;
    in.cdrs_size = at < 0 || at >= st.st_size ? 0 : static_cast<std::uint64_t>(st.st_size - at);
    // A shard's part is read in pieces, even by one worker.
    in.cdrs_in_pieces = (jobs > 1 || !opts.range.whole) && !from_stdin;
}

// The bytes of the module at `path`, for a journal or a plan to bind; false,
// with a message, when they cannot be read.
bool digest_module_or_say(const std::string& path, input_digest& digest) {
    if (digest_module(path, digest)) return true;
    std::fprintf(stderr, "kavren-rate: %s: cannot read the module: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

// What binds a journal to its run: both inputs and the module, byte for
// byte, and every option that changes what the run writes. False, with a
// message, when the module cannot be read.
bool bind_run(const options& opts, const input_digests& inputs, run_binding& binding) {
    bind(binding, bound_tariffs, inputs.tariffs);
    bind(binding, bound_cdrs, inputs.cdrs);
    binding.module_path = module_to_load(opts);
    input_digest module;
    if (!digest_module_or_say(binding.module_path, module)) return false;
    bind(binding, bound_module, module);
    if (!opts.range.whole && (module.value(0) != opts.range.module_digest[0] || module.value(1) != opts.range.module_digest[1])) {
        std::fprintf(stderr, "kavren-rate: %s: not the module the plan in %s was made with (its bytes differ); nothing rated\n",
                     binding.module_path.c_str(), opts.parts_dir.c_str());
        return false;
    }
    bind_options(opts, binding);
    return true;
}

// Checks each output against the journal's last entry before anything
// changes, and sets its running digest to go on from. Standard output is
// bound to nothing: a report written there is the reader's.
bool check_outputs(const journal& j, std::span<guarded_file> files, run_outputs& out) {
    const bool finished = j.last.finished != 0;
    if (out.bills.path != nullptr && !check_output(out.bills.path, files[bills_file].fd, files[bills_file].created,
                                                   j.last.bills_length, j.last.bills_digest, finished, out.bills.content)) {
        return false;
    }
    if (out.report.path != nullptr &&
        !check_output(out.report.path, files[report_file].fd, files[report_file].created, j.last.report_length,
                      j.last.report_digest, finished, out.report.content)) {
        return false;
    }
    return out.rejects.path == nullptr ||
           check_output(out.rejects.path, files[rejects_file].fd, files[rejects_file].created, j.last.rejects_length,
                        j.last.rejects_digest, finished, out.rejects.content);
}

// Reads the journal, when there is one: a fresh run, where to resume, or a
// finished run, whose outputs are checked against it before anything
// changes. Returns -1 to go on, else the exit status.
int read_run_journal(const options& opts, const input_digests& inputs, std::span<guarded_file> files,
                     kavren_rate::journal& journal, journal_state& state, run_outputs& out) {
    state = journal_state::fresh;
    if (opts.journal_path.empty()) return -1;
    journal.path = opts.journal_path.c_str();
    journal.fd = files[journal_file].fd;
    files[journal_file].fd = -1;  // the journal's now
    run_binding binding;
    if (!bind_run(opts, inputs, binding)) return refused(files, exit_unusable);
    state = open_journal(journal, binding);
    if (state == journal_state::unusable) return refused(files, exit_unusable);
    if (state != journal_state::fresh && !check_outputs(journal, files, out)) return refused(files, exit_unusable);
    if (state == journal_state::finished) {
        const int status = static_cast<int>(journal.last.finished - 1);
        std::fprintf(stderr, "kavren-rate: %s: this run has finished (exit status %d); nothing rated\n", journal.path,
                     status);
        // A finished shard is done, whether or not records failed.
        return !opts.range.whole && status == exit_some_failed ? exit_all_billed : status;
    }
    if (state == journal_state::resume) out.done = journal.last;
    out.journal = &journal;
    out.journal_interval = opts.journal_interval_ms / 1000.0;
    out.bills.bound = out.rejects.bound = true;
    out.report.bound = out.report.path != nullptr;
    return -1;
}

// What a process keeps from task to task: the inputs every task reads, its
// spool for the pieces it checks (opened at its first), and its runtime.
struct process_work {
    pass_input in;
    output_file spool;
    rating_process rating;
};

// The table from task to work: runs in a worker.
task_reply do_task(const crew& c, const task& t, void* context) {
    auto& work = *static_cast<process_work*>(context);
    switch (static_cast<task_kind>(t.kind)) {
        case task_kind::start: {
            untranslated_while_runtime_starts();
            const task_reply reply = start_module_task(c, work.in, work.rating);
            untranslated_from_now_on();
            return reply;
        }
        case task_kind::scan:
            return scan_piece(c, work.in, t);
        case task_kind::check:
            if (work.spool.fd < 0) {
                work.spool.path = "the spool file";
                work.spool.fd = work.in.spools[c.self];
                buffer_output(work.spool);
            }
            return check_piece(c, work.in, t, work.spool);
        case task_kind::rate:
            return rate_chunk_task(c, work.in, t, work.rating);
        case task_kind::count:
            return count_piece_records(work.in, t);
        case task_kind::digest:
            return digest_part(work.in, t);
    }
    return {};
}

void name_held(const task& range, char* text, std::size_t size, void* context) {
    const auto& work = *static_cast<const process_work*>(context);
    if (static_cast<task_kind>(range.kind) == task_kind::rate || static_cast<task_kind>(range.kind) == task_kind::start) {
        name_chunk(range, text, size);
    } else {
        name_piece(work.in, range, text, size);
    }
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
    if (out.journal != nullptr && !journaled && !report_lost) report_point_failure(out);
    if (written) {
        close_output(out.bills);
        close_output(out.rejects);
    }
    const bool resumable = journaled || (out.journal != nullptr && report_lost);
    const char* resume = resumable ? "; the same command resumes from there" : "";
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
// from where it stands), bills and rejects opened, and a fresh run's first
// journal entry. From here on a stop signal stops the run with an entry for
// what is written. Returns -1 to go on, else the exit status.
int open_outputs(const options& opts, std::span<guarded_file> files, kavren_rate::journal& journal,
                 journal_state state, std::size_t points, unsigned workers, run_outputs& out) {
    const bool resume = state == journal_state::resume;
    // A shard's parts hold the rows after the header, which only the first
    // part has, so that the parts in order are the outputs of one run.
    const bool headed = opts.range.whole || opts.range.shard == 0;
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
    for (output_file* file : {&out.report, &out.bills, &out.rejects}) {
        if (file->fd < 0) continue;
        buffer_output(*file);
        // The writer's threads write the outputs while the run goes on.
        if (!write_in_background(*file)) {
            std::fprintf(stderr, "kavren-rate: cannot start a thread to write %s: %s%s; nothing changed\n", file->path,
                         std::strerror(errno), lower_jobs_hint(errno, workers));
            return refused(files, exit_unusable);
        }
    }
    out.handed.resize(points);

    stop_at_next_chunk();
    if (out.journal != nullptr && !start_journal(journal, state)) return exit_unusable;
    if (!open_output(out.bills, headed ? bills_header : "", resume, out.done.bills_length) ||
        !open_output(out.rejects, headed ? rejects_header : "", resume, out.done.rejects_length) ||
        (report_named && !open_output(out.report, "", resume, out.done.report_length))) {
        return exit_unusable;
    }
    if (!resume) out.done.posted_count = opts.posted;
    note_handed_point(out);
    if (!resume && out.journal != nullptr && !record_point(out, false, 0)) {
        report_point_failure(out);
        return exit_unusable;
    }
    clock_gettime(CLOCK_MONOTONIC, &out.last_entry);
    return -1;
}

// A journaled run's standard output that is a regular file holds the
// closing line on disk before the journal says the run has finished (a
// report file is made durable with every entry).
bool standard_output_durable(run_outputs& out) {
    struct stat st;
    if (out.journal == nullptr || out.report.bound || fstat(out.report.fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    return make_durable(out.report);
}

// A finished shard's line on standard output, for the operator: its
// records and counts. The closing line of the whole run is the merge's.
int finish_shard(const options& opts, const run_outputs& out, std::uint64_t records) {
    const cdr_range& s = opts.range;
    char held[64] = "no records";  // a shard past the last group
    if (records > 0) {
        std::snprintf(held, sizeof held, "records %llu to %llu", static_cast<unsigned long long>(s.first_record + 1),
                      static_cast<unsigned long long>(s.first_record + records));
    }
    std::printf("kavren-rate: shard %u of %u: %s: read=%llu billed=%llu failed=%llu calls=%llu\n", s.shard, s.shards, held,
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(out.done.billed),
                static_cast<unsigned long long>(out.done.failed), static_cast<unsigned long long>(out.done.calls));
    return std::fflush(stdout) == 0 ? exit_all_billed : exit_unusable;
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
        if (!record_point(out, true, status)) {
            report_point_failure(out);
            return exit_unusable;
        }
        if (!close_output(out.bills) || !close_output(out.rejects) || !close_output(out.report)) {
            report_write_failure(out.bills);
            report_write_failure(out.rejects);
            report_write_failure(out.report);
            return exit_unusable;
        }
        return finish_shard(opts, out, records);
    }
    if (!record_point(out, false, 0)) {
        report_point_failure(out);
        return exit_unusable;
    }
    static char closing[160];  // written in the background
    const int size = std::snprintf(closing, sizeof closing, "kavren-rate: read=%llu billed=%llu failed=%llu calls=%llu posted=%08u\n",
                                   static_cast<unsigned long long>(records), static_cast<unsigned long long>(out.done.billed),
                                   static_cast<unsigned long long>(out.done.failed),
                                   static_cast<unsigned long long>(out.done.calls), out.done.posted_count);
    write_out(out.report, closing, static_cast<std::size_t>(size));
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
    if (!record_point(out, true, status)) {
        report_point_failure(out);
        return exit_unusable;
    }
    const bool report_named = out.report.fd != STDOUT_FILENO;
    if (!close_output(out.bills) || !close_output(out.rejects) || (report_named && !close_output(out.report))) {
        report_write_failure(out.bills);
        report_write_failure(out.rejects);
        if (report_named) report_write_failure(out.report);
        return exit_unusable;
    }
    return status;
}

// A shard's inputs must be the plan's: the tariffs' bytes, and the
// header's and its part's, and the records the plan counted. False, with
// a message.
bool check_against_plan(const options& opts, const input_digests& digests, std::uint64_t records) {
    const cdr_range& s = opts.range;
    if (digests.tariffs.value(0) != s.tariffs_digest[0] || digests.tariffs.value(1) != s.tariffs_digest[1]) {
        std::fprintf(stderr, "kavren-rate: %s: not the tariff file the plan in %s was made for; nothing rated\n",
                     opts.tariffs_path.c_str(), opts.parts_dir.c_str());
        return false;
    }
    if (digests.cdrs.value(0) != s.cdrs_digest[0] || digests.cdrs.value(1) != s.cdrs_digest[1]) {
        std::fprintf(stderr,
                     "kavren-rate: %s: bytes %llu to %llu are not those the plan in %s was made for; nothing rated\n",
                     opts.cdrs_path.c_str(), static_cast<unsigned long long>(s.begin),
                     static_cast<unsigned long long>(s.end), opts.parts_dir.c_str());
        return false;
    }
    if (records != s.records) {
        std::fprintf(stderr, "kavren-rate: %s: shard %u holds %llu records, not the plan's %llu; nothing rated\n",
                     opts.cdrs_path.c_str(), s.shard, static_cast<unsigned long long>(records),
                     static_cast<unsigned long long>(s.records));
        return false;
    }
    return true;
}

// A run once its files are checked and locked and its workers started: the
// first pass, the journal, the module, the outputs, the second pass, the end.
int run_checked(crew& c, const pass_input& in, std::span<guarded_file> files) {
    const options& opts = *in.opts;
    // First pass: check everything, count and spool the records, and, for
    // a journal, digest the input.
    input_digests digests;
    std::uint64_t records = 0;
    input_findings findings;
    if (const int status = check_input(c, in, opts.journal_path.empty() ? nullptr : &digests, records, findings);
        status >= 0) {
        // A shard keeps its part's problems for the merge to report; those
        // of the tariffs and the header are the first shard's.
        if (!opts.range.whole && opts.range.shard != 0) {
            auto& shown = findings.problems.shown;
            shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(std::min(findings.tariff_shown, shown.size())));
            findings.problems.count -= findings.tariff_problems;
        }
        // Its problems are those its part has now: a rerun's replace an
        // earlier attempt's, and one refused for another cause keeps none.
        if (!opts.range.whole && (findings.problems.count != 0 || findings.tariff_problems != 0)) {
            if (!write_problems(opts.parts_dir, opts.range.shard, findings.problems, findings.walk_ended)) {
                return refused(files, exit_unusable);
            }
        } else if (!opts.range.whole && !remove_problems(opts.parts_dir, opts.range.shard)) {
            return refused(files, exit_unusable);
        }
        return refused(files, status);
    }
    // A part that reads without problems now leaves none of an earlier attempt's.
    if (!opts.range.whole && !remove_problems(opts.parts_dir, opts.range.shard)) return refused(files, exit_unusable);
    if (!opts.range.whole && !check_against_plan(opts, digests, records)) return refused(files, exit_unusable);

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
    const tasks_end end = rate_records(c, out, records, opts.batch, output_failed);
    // A stop signal after the last chunk was taken, while its writes go on,
    // still stops the run.
    if ((end == tasks_end::stopped || end == tasks_end::done) && (stop_signal() != 0 || out.report.failed)) {
        return stop_run(out, records);
    }
    if (end != tasks_end::done) {
        // What was written so far stays resumable.
        if (!output_failed) {
            drain_unless_stopped(out.report, 1.0);
            if (!record_written_point(out)) report_point_failure(out);
        }
        return exit_unusable;
    }
    return finish_run(opts, out, records);
}

}  // namespace

int run(const options& given) {
    if (given.version) return show_version(given);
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
    if (!check_files(files, !opts.journal_path.empty()) || !lock_files(files)) return exit_unusable;
    const char* created[file_count];
    std::size_t created_count = 0;
    for (const guarded_file& f : files) {
        if (f.created) created[created_count++] = f.path;
    }
    stop_at_once({created, created_count});

    const unsigned jobs = opts.jobs != 0 ? opts.jobs : usable_cpus();
    process_work work;
    work.in.opts = &opts;
    choose_cdrs_reading(opts, jobs, files[cdrs_file].fd, work.in);
    // A spool file for the parent and one for each worker that checks pieces.
    std::vector<int> spools;
    for (unsigned s = 0; s <= (work.in.cdrs_in_pieces ? jobs : 0); ++s) {
        output_file spool;
        if (!open_spool(spool, jobs)) return refused(files, exit_unusable);
        spools.push_back(spool.fd);
    }
    work.in.spools = spools.data();
    work.in.spool_count = static_cast<unsigned>(spools.size());
    crew c;
    c.call_limit = opts.call_limit;
    for (const guarded_file& f : files) {
        if (f.fd >= 0) c.parent_only.push_back(f.fd);
    }
    if (!start_crew(c, jobs, chunk_room, {do_task, name_held, &work})) {
        stop_crew(c, true);
        return refused(files, exit_unusable);
    }
    const int status = run_checked(c, work.in, files);
    stop_crew(c, status > exit_some_failed);
    return status;
}

int plan(const plan_options& given) {
    if (given.cdrs_path == "-") {
        std::fprintf(stderr, "kavren-rate: plan: --cdrs must be a file every shard can read, not standard input\n");
        return exit_unusable;
    }
    // The inputs by absolute paths, so that a shard may run in any folder.
    options opts;
    std::error_code error;
    opts.tariffs_path = std::filesystem::absolute(given.tariffs_path, error).string();
    opts.cdrs_path = std::filesystem::absolute(given.cdrs_path, error).string();
    opts.format = given.format;
    opts.delimiter = given.delimiter;
    opts.module_dir = given.module_dir;
    for (const std::string* path : {&given.tariffs_path, &given.cdrs_path, &given.parts_dir}) {
        if (path->find('\n') != std::string::npos) {
            std::fprintf(stderr, "kavren-rate: plan: a path with a line end cannot go in a plan\n");
            return exit_unusable;
        }
    }
    enum { plan_tariffs, plan_cdrs, plan_file_count };
    guarded_file files[plan_file_count];
    files[plan_tariffs] = named_file("--tariffs", opts.tariffs_path.c_str(), false);
    files[plan_cdrs] = named_file("--cdrs", opts.cdrs_path.c_str(), false);
    if (!check_files(files, false) || !lock_files(files)) return exit_unusable;
    struct stat cdrs_status;
    if (files[plan_cdrs].fd < 0 || fstat(files[plan_cdrs].fd, &cdrs_status) != 0 || !S_ISREG(cdrs_status.st_mode)) {
        std::fprintf(stderr, "kavren-rate: %s: a plan needs a regular file, read by every shard at its own offsets\n",
                     opts.cdrs_path.c_str());
        return exit_unusable;
    }
    shard_plan plan;
    plan.tariffs_path = opts.tariffs_path;
    plan.cdrs_path = opts.cdrs_path;
    plan.tariffs_named = given.tariffs_path;
    plan.cdrs_named = given.cdrs_path;
    plan.format = given.format;
    plan.delimiter = given.delimiter;
    plan.checkpoint = given.checkpoint;
    plan.batch = given.batch;
    plan.posted = given.posted;
    plan.module_path = module_to_load(opts);
    plan.shards.resize(given.shards);
    input_digest module, tariffs;
    struct stat st;
    if (!check_module(opts)) return exit_unusable;
    if (!digest_module_or_say(plan.module_path, module)) return exit_unusable;
    if (lseek(files[plan_tariffs].fd, 0, SEEK_SET) != 0 || fstat(files[plan_tariffs].fd, &st) != 0 ||
        !digest_file(files[plan_tariffs].fd, static_cast<std::uint64_t>(st.st_size), tariffs)) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", opts.tariffs_path.c_str(), std::strerror(errno));
        return exit_unusable;
    }

    // The walk, by workers that share the file's pieces.
    process_work work;
    work.in.opts = &opts;
    work.in.cdrs_fd = fcntl(files[plan_cdrs].fd, F_DUPFD_CLOEXEC, 0);
    work.in.cdrs_sized = true;
    work.in.cdrs_size = static_cast<std::uint64_t>(cdrs_status.st_size);
    work.in.cdrs_status = cdrs_status;
    crew c;
    for (const guarded_file& f : files) {
        if (f.fd >= 0) c.parent_only.push_back(f.fd);
    }
    const unsigned jobs = given.jobs != 0 ? given.jobs : usable_cpus();
    if (!start_crew(c, jobs, 64, {do_task, name_held, &work})) {
        stop_crew(c, true);
        return exit_unusable;
    }
    const bool walked = walk_plan(c, work.in, plan);
    stop_crew(c, !walked);
    if (!walked) return exit_unusable;
    for (cdr_range& s : plan.shards) {
        s.module_digest[0] = module.value(0), s.module_digest[1] = module.value(1);
        s.tariffs_digest[0] = tariffs.value(0), s.tariffs_digest[1] = tariffs.value(1);
    }
    if (!write_plan(given.parts_dir, plan)) return exit_unusable;
    std::printf("kavren-rate: plan: %llu records in %u shards of whole groups of %u; rate them as --array=0-%u\n",
                static_cast<unsigned long long>(plan.records), given.shards, given.batch, given.shards - 1);
    return std::fflush(stdout) == 0 ? exit_all_billed : exit_unusable;
}

}  // namespace kavren_rate
