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
// journal's file).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "first_pass.h"
#include "journal.h"
#include "options.h"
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

// The CDR file, when workers can read it at any offset: then they check it
// in pieces. -1 for standard input, a pipe, or one process.
int cdrs_for_workers(const options& opts, unsigned jobs) {
    if (jobs < 2 || opts.cdrs_path == "-") return -1;
    const int fd = open(opts.cdrs_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Opens the journal, when there is one: a fresh run, or where to resume.
// Returns -1 to go on, else the exit status.
int open_run_journal(const options& opts, const input_digest& digest, kavren_rate::journal& journal,
                     run_outputs& out, bool& resume) {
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

// The second pass, as tasks: chunks of whole groups of records, from where
// the run starts to the last record, taken in order by the writer.
struct rating_plan {
    crew* c;
    run_outputs* out;
    std::uint64_t first = 0;    // records done before this run
    std::uint64_t records = 0;  // all of them
    std::uint64_t chunk = 0;    // records a chunk: a multiple of --batch
    bool progress = false;
    bool failed = false;  // the writer failed, and said why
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

bool take_chunk(std::uint64_t index, const task& t, const task_reply& reply, void* context) {
    auto* plan = static_cast<rating_plan*>(context);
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
        plan->failed = true;
        return false;
    }
    if (plan->progress && index % 64 == 63) show_progress(*plan);
    return true;
}

int rate_input(crew& c, const options& opts) {
    // First pass: check everything, count and spool the records, and, for
    // a journal, digest the input.
    input_digest digest;
    std::uint64_t records = 0;
    if (const int status = check_input(c, opts, opts.journal_path.empty() ? nullptr : &digest, records); status >= 0) {
        return status;
    }
    digest_options(digest, opts);

    run_outputs out;
    kavren_rate::journal journal;
    bool resume = false;
    if (const int status = open_run_journal(opts, digest, journal, out, resume); status >= 0) return status;

    out.report.path = "standard output";
    out.report.fd = STDOUT_FILENO;
    give_buffer(out.report);
    if (!opts.bills_path.empty()) out.bills.path = opts.bills_path.c_str();
    if (!opts.rejects_path.empty()) out.rejects.path = opts.rejects_path.c_str();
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
    if (out.done.records_done > records) {
        std::fprintf(stderr, "kavren-rate: %s: records past the end of the input; cannot resume\n", journal.path);
        return exit_unusable;
    }
    clock_gettime(CLOCK_MONOTONIC, &out.last_entry);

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
    if (end != tasks_end::done) {
        // What was written so far stays resumable.
        if (!plan.failed && !record_point(out, false, 0)) report_point_failure(out);
        return exit_unusable;
    }

    // With a journal, the finished entry follows the files onto the disk;
    // without one, closing them is enough.
    const int status = out.done.failed == 0 ? exit_all_billed : exit_some_failed;
    if (!drain(out.report)) {
        report_write_failure(out.report);
        return exit_unusable;
    }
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
        return exit_unusable;
    }
    return status;
}

int run(const options& opts) {
    if (!opts.journal_path.empty() && opts.cdrs_path == "-") {
        std::fprintf(stderr, "kavren-rate: --journal needs a CDR file: standard input cannot be read again\n");
        return exit_unusable;
    }
    const unsigned jobs = opts.jobs != 0 ? opts.jobs : usable_cpus();
    crew c;
    if (!start_crew(c, opts, jobs, cdrs_for_workers(opts, jobs))) {
        stop_crew(c, true);
        return exit_unusable;
    }
    const int status = rate_input(c, opts);
    stop_crew(c, status > exit_some_failed);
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
