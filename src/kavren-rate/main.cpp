// kavren-rate: rates a CDR file of any length through KAVREN.so, calling the
// module through the GnuCOBOL runtime exactly as a COBOL batch job would.
//
// The input is never held in memory. The first pass checks all of it
// (nothing is rated if anything is wrong) and spools every record, in the
// block's fixed-length row form, to unlinked temporary files; the second
// pass hands the spooled rows to the module in calls of aligned groups. So
// the rows rated are exactly the rows checked, standard input works like a
// file, and the second pass costs a read of 53 bytes a record, not a parse.
// Both passes are split into tasks (pieces of the file, chunks of records)
// that worker processes do side by side, each with its own runtime and
// block; the parent alone writes the outputs, in record order, so they are
// the same bytes whatever the number of workers. Bills and rejects are
// written as CSV from the module's own report lines; with a journal the run
// can be restarted after a crash and carries on where its last journal
// entry left it.
//
// Where each part lives: options.cpp (the command line), first_pass.cpp
// (checking the input and the spool), workers.cpp (the worker processes and
// the handing out of tasks), worker.cpp (a worker's walk through its
// records and the capture of the module's report), writer.cpp (the ordered
// writer of the outputs and the journal entries), journal.cpp (the
// journal's file), file_guard.cpp (paths that must not collide, and the
// locks), output_check.cpp (a resume checks the outputs it resumes),
// stop_signals.cpp (the parent stops a run at its next chunk),
// console.cpp (messages on a line of their own).
//
// The guards come first: every file is checked and locked before the
// workers are forked and before anything is opened to write, and a run
// refused before it writes leaves every file as it was.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <span>

#include "console.h"
#include "file_guard.h"
#include "first_pass.h"
#include "journal.h"
#include "options.h"
#include "output_check.h"
#include "stop_signals.h"
#include "workers.h"
#include "writer.h"

namespace {

using namespace kavren_rate;

unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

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

// The CDR file, when workers can read it at any offset: then they check it
// in pieces. It is the file that was checked and locked (`locked`, a copy
// of its descriptor). -1 for standard input, a pipe, or one process.
int cdrs_for_workers(const options& opts, unsigned jobs, int locked) {
    struct stat st;
    if (jobs < 2 || opts.cdrs_path == "-" || locked < 0 || fstat(locked, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return fcntl(locked, F_DUPFD_CLOEXEC, 0);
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

// Reads the journal, when there is one: a fresh run, where to resume, or a
// finished run, whose outputs are checked against it before anything
// changes. Returns -1 to go on, else the exit status.
int read_run_journal(const options& opts, const input_digest& digest, std::span<guarded_file> files,
                     kavren_rate::journal& journal, journal_state& state, run_outputs& out) {
    state = journal_state::fresh;
    if (opts.journal_path.empty()) return -1;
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
    return -1;
}

// The second pass, as tasks: chunks of whole groups of records, from where
// the run starts to the last record, taken in order by the writer.
struct rating_plan {
    crew* c;
    run_outputs* out;
    std::uint64_t first = 0;    // records done before this run
    std::uint64_t records = 0;  // all of them
    std::uint64_t chunk = 0;    // records a chunk: a multiple of --batch
    bool progress = false;
    bool failed = false;  // an output or the journal failed, and the writer said why
};

std::uint64_t chunk_start(const rating_plan& plan, std::uint64_t index) {
    return index == 0 ? plan.first : (plan.first / plan.chunk + index) * plan.chunk;
}

task make_chunk(std::uint64_t index, void* context) {
    const auto* plan = static_cast<rating_plan*>(context);
    task t;
    t.kind = task_kind::rate;
    t.first = chunk_start(*plan, index);
    t.end = std::min(plan->records, chunk_start(*plan, index + 1));
    return t;
}

void show_progress(const rating_plan& plan) {
    std::fprintf(stderr, "\rkavren-rate: %llu of %llu records", static_cast<unsigned long long>(plan.out->done.records_done),
                 static_cast<unsigned long long>(plan.records));
}

// The next chunk in record order, unless a stop signal came: then the run
// stops with the chunks before it written, as at the next call.
bool take_chunk(std::uint64_t index, const task& t, const task_reply& reply, void* context) {
    auto* plan = static_cast<rating_plan*>(context);
    if (stop_signal() != 0) return false;
    if (plan->progress && index % 64 == 0) show_progress(*plan);
    char* slot = slot_at(*plan->c, t.slot);
    chunk_result chunk;
    chunk.report = {slot, reply.values[0], reply.values[0]};
    chunk.bills = {slot + max_chunk_records * report_room_per_record, reply.values[1], reply.values[1]};
    chunk.rejects = {chunk.bills.data + max_chunk_records * bill_room_per_record, reply.values[2], reply.values[2]};
    chunk.billed = reply.values[3];
    chunk.failed = reply.values[4];
    chunk.calls = reply.values[5];
    writing_from_slot(static_cast<int>(t.slot));
    const bool written = write_chunk(*plan->out, chunk, t.end);
    writing_from_slot(-1);
    if (!written) {
        plan->failed = !plan->out->report.failed;
        return false;
    }
    return true;
}

// A run that stopped before its last record, by a stop signal or because
// standard output failed: a journal entry for the point reached, then a
// line that says so. Returns the exit status.
int stop_run(run_outputs& out, std::uint64_t records) {
    drain(out.report);  // the report holds the records the journal entry covers
    const bool journaled = out.journal != nullptr && record_point(out, false, 0);
    if (out.journal != nullptr && !journaled) report_point_failure(out);
    close_output(out.bills);
    close_output(out.rejects);
    const char* resume = journaled ? "; the same command resumes from there" : "";
    const auto done = static_cast<unsigned long long>(out.done.records_done);
    const auto total = static_cast<unsigned long long>(records);
    if (const int signal = stop_signal(); signal != 0) {
        std::fprintf(stderr, "kavren-rate: stopped by %s after %llu of %llu records%s\n", signal_name(signal), done,
                     total, resume);
        return 128 + signal;
    }
    if (out.report.error == EPIPE) {
        std::fprintf(stderr, "kavren-rate: standard output: the reader has gone; stopped after %llu of %llu records%s\n",
                     done, total, resume);
        return 128 + SIGPIPE;
    }
    std::fprintf(stderr, "kavren-rate: standard output: cannot write: %s; stopped after %llu of %llu records%s\n",
                 std::strerror(out.report.error), done, total, resume);
    return exit_unusable;
}

// Opens the outputs once every check has passed: the journal started, the
// report, bills and rejects handed to the writer's threads, and a fresh run's
// first journal entry. From here on a stop signal stops the run at the next
// chunk the writer takes. Returns -1 to go on, else the exit status.
int open_outputs(const options& opts, std::span<guarded_file> files, kavren_rate::journal& journal,
                 journal_state state, run_outputs& out) {
    const bool resume = state == journal_state::resume;
    stop_at_next_call();
    if (out.journal != nullptr && !start_journal(journal, state)) return exit_unusable;
    out.report.path = "standard output";
    out.report.fd = STDOUT_FILENO;
    give_buffer(out.report);
    out.bills.fd = files[bills_file].fd;
    out.rejects.fd = files[rejects_file].fd;
    files[bills_file].fd = files[rejects_file].fd = -1;  // the outputs' now
    if (!open_output(out.bills, bills_header, resume, out.done.bills_length) ||
        !open_output(out.rejects, rejects_header, resume, out.done.rejects_length)) {
        return exit_unusable;
    }
    // The writer's threads write the outputs while the run goes on.
    write_in_background(out.report);
    write_in_background(out.bills);
    write_in_background(out.rejects);
    if (!resume) {
        out.done.posted_count = opts.posted;
        if (out.journal != nullptr && !record_point(out, false, 0)) {
            report_point_failure(out);
            return exit_unusable;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &out.last_entry);
    return -1;
}

// The end of a run that rated its last record: the report reaches standard
// output before the run counts as finished; with a journal, the finished
// entry follows the files onto the disk; without one, closing them is
// enough. Then the closing line. Returns the exit status.
int finish_run(run_outputs& out, std::uint64_t records) {
    if (!drain(out.report)) return stop_run(out, records);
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
    static char closing[160];  // written in the background
    const int size = std::snprintf(closing, sizeof closing, "kavren-rate: read=%llu billed=%llu failed=%llu calls=%llu posted=%08u\n",
                                   static_cast<unsigned long long>(records), static_cast<unsigned long long>(out.done.billed),
                                   static_cast<unsigned long long>(out.done.failed),
                                   static_cast<unsigned long long>(out.done.calls), out.done.posted_count);
    write_out(out.report, closing, static_cast<std::size_t>(size));
    if (!drain(out.report)) {
        report_write_failure(out.report);
        return out.report.error == EPIPE ? 128 + SIGPIPE : exit_unusable;
    }
    return status;
}

// A run once its files are checked and locked and its workers started: the
// first pass, the journal, the module, the outputs, the second pass, the end.
int rate_input(crew& c, const options& opts, std::span<guarded_file> files) {
    // First pass: check everything, count and spool the records, and, for
    // a journal, digest the input.
    input_digest digest;
    std::uint64_t records = 0;
    if (const int status = check_input(c, opts, opts.journal_path.empty() ? nullptr : &digest, records); status >= 0) {
        return refused(files, status);
    }
    digest_options(digest, opts);

    // The journal and the outputs it binds, checked before anything changes.
    run_outputs out;
    out.bills.path = files[bills_file].path;
    out.rejects.path = files[rejects_file].path;
    kavren_rate::journal journal;
    journal_state state = journal_state::fresh;
    if (const int status = read_run_journal(opts, digest, files, journal, state, out); status >= 0) return status;
    if (out.done.records_done > records) {
        std::fprintf(stderr, "kavren-rate: %s: records past the end of the input; cannot resume\n", journal.path);
        return refused(files, exit_unusable);
    }

    // The module, in every process that rates, before anything is written
    // (the parent without workers takes the stop signals back from the
    // runtime there).
    if (!start_modules(c)) return refused(files, exit_unusable);
    if (!take_console()) {
        std::fprintf(stderr, "kavren-rate: cannot set up the console: %s\n", std::strerror(errno));
        return refused(files, exit_unusable);
    }

    if (const int status = open_outputs(opts, files, journal, state, out); status >= 0) return status;

    // Second pass: the checked records, a chunk at a time, written in order.
    rating_plan plan{&c, &out, out.done.records_done, records, max_chunk_records / opts.batch * opts.batch};
    plan.progress = isatty(STDERR_FILENO) == 1;
    const std::uint64_t chunks =
        records == plan.first ? 0 : (records - 1) / plan.chunk - plan.first / plan.chunk + 1;
    const tasks_end end = run_tasks(c, {chunks, make_chunk, take_chunk, nullptr, &plan});
    if (plan.progress) {
        show_progress(plan);
        std::fputc('\n', stderr);
    }
    // A stop signal after the last chunk was taken, while its writes go on,
    // still stops the run.
    if ((end == tasks_end::stopped || end == tasks_end::done) && (stop_signal() != 0 || out.report.failed)) {
        return stop_run(out, records);
    }
    if (end != tasks_end::done) {
        // What was written so far stays resumable.
        if (!plan.failed && !record_point(out, false, 0)) report_point_failure(out);
        return exit_unusable;
    }
    return finish_run(out, records);
}

int run(const options& opts) {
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
    files[report_file] = named_file(nullptr, "-", true);
    if (!check_files(files, !opts.journal_path.empty()) || !lock_files(files)) return exit_unusable;
    const char* created[file_count];
    std::size_t created_count = 0;
    for (const guarded_file& f : files) {
        if (f.created) created[created_count++] = f.path;
    }
    stop_at_once({created, created_count});

    const unsigned jobs = opts.jobs != 0 ? opts.jobs : usable_cpus();
    crew c;
    for (const guarded_file& f : files) {
        if (f.fd >= 0) c.parent_only.push_back(f.fd);
    }
    if (!start_crew(c, opts, jobs, cdrs_for_workers(opts, jobs, files[cdrs_file].fd))) {
        stop_crew(c, true);
        return refused(files, exit_unusable);
    }
    const int status = rate_input(c, opts, files);
    stop_crew(c, status > exit_some_failed);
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
