#include "second_pass.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "shared_state.h"
#include "stop_signals.h"

namespace kavren_rate {

namespace {

// A rating task's reply: the sizes of the report, bills and rejects in the
// slot (laid out by chunk_in), and the chunk's counts.
struct chunk_values {
    std::uint64_t report_size = 0;
    std::uint64_t bills_size = 0;
    std::uint64_t rejects_size = 0;
    std::uint64_t billed = 0;
    std::uint64_t failed = 0;
    std::uint64_t calls = 0;
};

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
    t.kind = static_cast<std::uint32_t>(task_kind::rate);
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
    const auto values = values_of<chunk_values>(reply);
    chunk_result chunk = chunk_in(slot_at(*plan->c, t.slot), values.report_size, values.bills_size, values.rejects_size);
    chunk.billed = values.billed;
    chunk.failed = values.failed;
    chunk.calls = values.calls;
    if (!write_chunk(*plan->out, chunk, t.end, {&plan->c->uses, t.slot})) {
        plan->failed = !plan->out->report.failed;
        return false;
    }
    return true;
}

}  // namespace

bool start_modules(crew& c) {
    const auto make = [](std::uint64_t, void*) {
        task t;
        t.kind = static_cast<std::uint32_t>(task_kind::start);
        return t;
    };
    const auto take = [](std::uint64_t, const task&, const task_reply&, void*) { return true; };
    // One task a worker: each goes to a worker that holds none.
    return run_tasks(c, {std::max(1u, c.size), make, take, nullptr, nullptr, true}) == tasks_end::done;
}

tasks_end rate_records(crew& c, run_outputs& out, std::uint64_t records, unsigned batch, bool& output_failed) {
    rating_plan plan{&c, &out, out.done.records_done, records, max_chunk_records / batch * batch};
    plan.progress = isatty(STDERR_FILENO) == 1;
    const std::uint64_t chunks =
        records == plan.first ? 0 : (records - 1) / plan.chunk - plan.first / plan.chunk + 1;
    const tasks_end end = run_tasks(c, {chunks, make_chunk, take_chunk, nullptr, &plan});
    if (plan.progress) {
        show_progress(plan);
        std::fputc('\n', stderr);
    }
    output_failed = plan.failed;
    return end;
}

task_reply start_module_task(const crew& c, const pass_input& in, rating_process& self) {
    if (!self.module_started) {
        // The runtime installs handlers of its own for the stop signals:
        // they are held back meanwhile, then ignored, as they are the
        // parent's.
        hold_stop_signals();
        const shared_state& shared = shared_in(c.shared_area);
        const bool started = start_module(*in.opts, shared.tariffs, shared.tariff_count, self.run);
        ignore_stop_signals();
        if (!started) return {};
        self.module_started = true;
        self.run.progress = progress_word(c);
    }
    task_reply reply;
    reply.good = 1;
    return reply;
}

task_reply rate_chunk_task(const crew& c, const pass_input& in, const task& t, rating_process& self) {
    if (!self.module_started) {
        std::fprintf(stderr, "kavren-rate: the module was not started before rating\n");
        return {};
    }
    chunk_result chunk = chunk_in(slot_at(c, t.slot), 0, 0, 0);
    const shared_state& shared = shared_in(c.shared_area);
    checked_records records;
    records.spool = {&in.spool, shared.segments, shared.segment_count};
    records.pieces.pieces = shared.pieces;
    records.pieces.count = shared.piece_count;
    records.pieces.file = {&in.opts->cdrs_path, in.cdrs_fd, in.opts->rating.format, in.opts->rating.delimiter, &shared.header,
                           progress_word(c)};
    records.pieces.status = &in.cdrs_status;
    if (!rate_chunk(self.run, records, t.first, t.end, chunk)) return {};
    return good_reply(chunk_values{chunk.report.used, chunk.bills.used, chunk.rejects.used, chunk.billed, chunk.failed,
                                   chunk.calls});
}

void name_chunk(const task& range, char* text, std::size_t size) {
    if (static_cast<task_kind>(range.kind) == task_kind::start) {
        std::snprintf(text, size, "was loading the module");
        return;
    }
    std::snprintf(text, size, "held records %llu to %llu", static_cast<unsigned long long>(range.first + 1),
                  static_cast<unsigned long long>(range.end));
}

}  // namespace kavren_rate
