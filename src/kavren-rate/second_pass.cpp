#include "second_pass.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "record_edges.h"
#include "shared_state.h"
#include "stop_signals.h"

namespace kavren_rate {

namespace {

// A rating task's reply: the sizes of the report, bills and rejects in the
// slot (laid out by chunk_in), and the chunk's counts (a slot holds far
// fewer than 2^32 bytes, a chunk far fewer records).
struct chunk_values {
    std::uint32_t report_size = 0;
    std::uint32_t bills_size = 0;
    std::uint32_t rejects_size = 0;
    std::uint32_t billed = 0;
    std::uint32_t failed = 0;
    std::uint32_t calls = 0;
};

chunk_values chunk_values_of(const chunk_result& chunk) {
    return {static_cast<std::uint32_t>(chunk.report.used), static_cast<std::uint32_t>(chunk.bills.used),
            static_cast<std::uint32_t>(chunk.rejects.used), static_cast<std::uint32_t>(chunk.billed),
            static_cast<std::uint32_t>(chunk.failed),       static_cast<std::uint32_t>(chunk.calls)};
}

// A sweep's reply, in one pass: a rating task's when the chunk was rated;
// else the problems its records hold, `shown` of them in the slot
// (put_shown_problems), and whether the walk goes on after them (0: a CSV
// error ended it). Either way the facts of its records the run says at
// its end.
struct sweep_values {
    chunk_values rated;
    std::uint32_t problems = 0;
    std::uint32_t long_durations = 0;
    std::uint32_t unmatched_ids = 0;
    std::uint8_t shown = 0;
    std::uint8_t flags = walk_goes_on;  // walk_goes_on, was_rated
    static constexpr std::uint8_t walk_goes_on = 1, was_rated = 2;
};

// A sweep's task: whether to rate its records, or only check them (the
// run is refused already).
struct sweep_detail {
    std::uint64_t rate = 1;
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
    sweep_findings* sweep = nullptr;  // in one pass: what the sweeps found
};

std::uint64_t chunk_start(const rating_plan& plan, std::uint64_t index) {
    return index == 0 ? plan.first : (plan.first / plan.chunk + index) * plan.chunk;
}

task make_chunk(std::uint64_t index, void* context) {
    const auto* plan = static_cast<rating_plan*>(context);
    task t;
    t.kind = static_cast<std::uint32_t>(plan->sweep != nullptr ? task_kind::sweep : task_kind::rate);
    t.first = chunk_start(*plan, index);
    t.end = std::min(plan->records, chunk_start(*plan, index + 1));
    // Once the run is refused, the chunks after only look for problems.
    if (plan->sweep != nullptr) put_detail(t, sweep_detail{plan->sweep->problems.count == 0 ? 1u : 0u});
    return t;
}

// A sweep's findings, in file order: its problems said as they come (the
// first input_problems::shown_limit of the run), and counted.
bool take_sweep_problems(sweep_findings& found, const char* at, const sweep_values& values) {
    input_problems& problems = found.problems;
    std::size_t said = problems.shown.size();
    take_shown_problems(at, values.shown, values.problems, problems);
    while (said < problems.shown.size()) std::fprintf(stderr, "%s\n", problems.shown[said++].c_str());
    found.walk_ended = (values.flags & sweep_values::walk_goes_on) == 0;
    return !found.walk_ended;
}

// How far through the input the records done reach, in percent: for a
// file, the bytes of the pieces wholly done; for a stream, the records of
// its spool.
unsigned percent_of_input(const rating_plan& plan) {
    const std::uint64_t done = plan.out->done.records_done;
    const shared_state& shared = shared_in(plan.c->shared_area);
    if (shared.piece_count == 0) {
        return plan.records == 0 ? 100 : static_cast<unsigned>(std::min(done, plan.records) * 100 / plan.records);
    }
    const cdr_piece* const first = shared.pieces;
    const cdr_piece* const last = shared.pieces + shared.piece_count;
    const cdr_piece* const undone = std::upper_bound(
        first, last, done, [](std::uint64_t r, const cdr_piece& p) { return r < p.first_record + p.count; });
    const std::uint64_t bytes = last[-1].end - first->begin;
    if (undone == last || bytes == 0) return 100;
    return static_cast<unsigned>((undone->begin - first->begin) * 100 / bytes);
}

void show_progress(const rating_plan& plan) { draw_progress(plan.out->done.records_done, percent_of_input(plan)); }

// The next chunk in record order, unless a stop signal came: then the run
// stops with the chunks before it written, as at the next call.
bool take_chunk(std::uint64_t index, const task& t, const task_reply& reply, void* context) {
    auto* plan = static_cast<rating_plan*>(context);
    if (stop_signal() != 0) return false;
    if (plan->progress && index % 64 == 0) show_progress(*plan);
    chunk_values values = values_of<chunk_values>(reply);
    if (sweep_findings* const found = plan->sweep; found != nullptr) {
        const auto swept = values_of<sweep_values>(reply);
        found->long_durations += swept.long_durations;
        found->unmatched_ids += swept.unmatched_ids;
        // A journal's entry counts them up to its point.
        plan->out->done.long_durations = found->long_durations;
        plan->out->done.unmatched_ids = found->unmatched_ids;
        if ((swept.flags & sweep_values::was_rated) == 0) return take_sweep_problems(*found, slot_at(*plan->c, t.slot), swept);
        // Rated before the run was refused: nothing of it is written.
        if (found->problems.count != 0) return true;
        values = swept.rated;
    }
    chunk_result chunk = chunk_in(slot_at(*plan->c, t.slot), values.report_size, values.bills_size, values.rejects_size);
    chunk.billed = values.billed;
    chunk.failed = values.failed;
    chunk.calls = values.calls;
    if (!write_chunk(*plan->out, chunk, t.end, use_of(plan->c->uses, t.slot))) {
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

tasks_end rate_records(crew& c, run_outputs& out, std::uint64_t records, unsigned batch, bool& output_failed,
                       sweep_findings* sweep) {
    // Large chunks cost the parent, the workers and the writers fewer
    // wakes and messages a record; small ones share a short run out evenly.
    const std::uint64_t first = out.done.records_done;
    const std::uint64_t chunk_records =
        records - std::min(first, records) >= std::uint64_t{large_chunks_from} * c.size ? max_chunk_records
                                                                                        : max_chunk_records / 2;
    rating_plan plan{&c, &out, first, records, chunk_records / batch * batch};
    plan.sweep = sweep;
    // Not beside a report that scrolls by on a terminal. A run refused by
    // its tariffs or header before the module started (in one pass, its
    // records only checked) starts no runtime, and takes the console here.
    plan.progress = isatty(STDERR_FILENO) == 1 && isatty(out.report.fd) != 1 && take_console();
    const std::uint64_t chunks =
        records == plan.first ? 0 : (records - 1) / plan.chunk - plan.first / plan.chunk + 1;
    c.uses.hurry = hurry_writers;
    c.uses.hurry_context = &out;
    const tasks_end end = run_tasks(c, {chunks, make_chunk, take_chunk, nullptr, &plan});
    c.uses.hurry = nullptr;
    if (plan.progress) {
        show_progress(plan);
        end_progress();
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
    return good_reply(chunk_values_of(chunk));
}

namespace {

// A chunk's rows as they are swept (take_swept_rows takes them at each
// group's end, in a worker): the facts of each counted, then the group
// rated by `feed`.
struct swept_rows {
    row_feed feed;
    const shared_state* shared = nullptr;  // the tariffs
    std::uint64_t long_durations = 0;
    std::uint64_t unmatched_ids = 0;
};

// The facts of the rows held since the group began.
void count_held_facts(swept_rows& swept) {
    const row_feed& feed = swept.feed;
    const shared_state& shared = *swept.shared;
    std::uint64_t long_durations = 0, unmatched_ids = 0;  // kept apart from the rows' bytes
    for (const std::uint8_t* at = feed.first; at < feed.run.next; at += kavren::cdr_row::size) {
        const auto& row = *reinterpret_cast<const cdr_bytes*>(at);
        long_durations += long_duration(row);
        unmatched_ids += priced_by_row_one(shared, row);
    }
    swept.long_durations += long_durations;
    swept.unmatched_ids += unmatched_ids;
}

void take_swept_rows(row_run& run) {
    auto& swept = *static_cast<swept_rows*>(run.owner);
    count_held_facts(swept);
    rate_held_rows(swept.feed);
}

// Where record `skip` + 1 of a piece begins (CSV), and the lines before it:
// the records before it passed over by their line ends, not read. Runs in
// a worker.
bool pass_over(const pass_input& in, const cdr_piece& piece, std::uint64_t skip, std::uint64_t& at,
               std::uint64_t& lines) {
    at = piece.begin;
    lines = piece.lines_before;
    if (skip == 0) return true;
    record_count count;
    if (!count_records(in.cdrs_fd, piece.begin, piece.end, in.cdrs_size, in.opts->rating.delimiter, skip, count)) return false;
    at = count.records == skip ? count.stop : piece.end;
    lines += count.line_ends;
    return true;
}

// The bytes of one read of a sweep: pieces that follow each other in the
// file, read as one range, so that a chunk costs a few reads, not one a
// piece (a range ends at a start of records, as each piece does).
struct sweep_range {
    std::uint64_t at = 0, stop = 0, lines = 0;  // bytes, and the lines before them
    std::uint64_t from = 0, to = 0;             // the records they hold
};

// Reads one range's rows into `swept`, its problems in `problems`. False,
// with a message, when the file cannot be read or the range's rows are not
// the records noted and no problem says why. Runs in a worker.
bool sweep_range_rows(const pass_input& in, const cdr_file& file, const sweep_range& range, std::uint64_t first,
                      swept_rows& swept, input_problems& problems, bool& walk_goes_on) {
    int read_error = 0;
    const std::size_t found = problems.count;
    const std::uint64_t taken = swept.feed.run.taken;
    walk_goes_on = read_piece(file, range.at, range.stop, range.lines, swept.feed.run, problems, read_error);
    const std::uint64_t count = swept.feed.run.taken - taken;
    if (read_error != 0) {
        cannot_read_in_sweep(in, read_error, first);
        return false;
    }
    // Fewer or more rows than records noted: the file changed, or its
    // problems say why.
    if (count != range.to - range.from && problems.count == found) {
        if (!say_if_changed_in_sweep(in)) {
            std::fprintf(stderr, "kavren-rate: %s: bytes %llu to %llu do not hold the records counted in them\n",
                         in.opts->cdrs_path.c_str(), static_cast<unsigned long long>(range.at),
                         static_cast<unsigned long long>(range.stop));
        }
        return false;
    }
    return true;
}

// Records `first` + 1 to `end` read once from the pieces that hold them,
// each record's bytes by the first pass's reader, its row handed to
// `feed` and its problems in `problems`: a chunk that starts or ends inside a piece passes over the
// records of the piece that are not its own by their line ends (the chunk
// next to it reads them), so that every byte is read by one sweep, in file
// order; pieces that follow each other are read as one range. False, with
// a message, when the file cannot be read or its records are not those
// noted and no problem says why. Runs in a worker.
bool sweep_rows(const pass_input& in, const shared_state& shared, std::uint64_t first, std::uint64_t end,
                swept_rows& swept, input_problems& problems, bool& walk_goes_on) {
    const options& opts = *in.opts;
    const cdr_file file{&opts.cdrs_path, in.cdrs_fd, opts.rating.format, opts.rating.delimiter, &shared.header, nullptr};
    const bool csv = opts.rating.format == input_format::csv;
    const cdr_piece* const begin = shared.pieces;
    const cdr_piece* const last = shared.pieces + shared.piece_count;
    const cdr_piece* piece =
        std::upper_bound(begin, last, first, [](std::uint64_t r, const cdr_piece& p) { return r < p.first_record; });
    if (piece != begin) --piece;
    std::uint64_t covered = first;  // the records of the pieces taken so far
    sweep_range range;
    bool open = false;  // `range` holds pieces not read yet
    for (; piece != last && piece->first_record < end && walk_goes_on; ++piece) {
        if (piece->first_record + piece->count <= first) continue;
        const std::uint64_t from = std::max(first, piece->first_record);
        const std::uint64_t to = std::min(end, piece->first_record + piece->count);
        if (from != covered) break;
        covered = to;
        std::uint64_t at = 0, lines = 0, stop = piece->end;
        if (csv) {
            std::uint64_t unused = 0;
            if (!pass_over(in, *piece, from - piece->first_record, at, lines) ||
                (to < piece->first_record + piece->count && !pass_over(in, *piece, to - piece->first_record, stop, unused))) {
                cannot_read_in_sweep(in, errno, first);
                return false;
            }
        } else {
            at = piece->begin + (from - piece->first_record) * kavren::cdr_row::size;
            stop = std::min(piece->end, piece->begin + (to - piece->first_record) * kavren::cdr_row::size);
        }
        if (open && at == range.stop) {
            range.stop = stop;
            range.to = to;
            continue;
        }
        if (open && !sweep_range_rows(in, file, range, first, swept, problems, walk_goes_on)) return false;
        range = {at, stop, lines, from, to};
        open = true;
    }
    if (open && walk_goes_on && !sweep_range_rows(in, file, range, first, swept, problems, walk_goes_on)) return false;
    if (covered < end && walk_goes_on) {
        std::fprintf(stderr, "kavren-rate: %s: record %llu is in no piece noted\n", opts.cdrs_path.c_str(),
                     static_cast<unsigned long long>(covered + 1));
        return false;
    }
    return true;
}

}  // namespace

task_reply sweep_chunk_task(const crew& c, const pass_input& in, const task& t, rating_process& self) {
    if (t.end - t.first > max_chunk_records) return {};
    // A file grown, cut, written to or replaced since the run took its
    // status is not the one the pieces were noted in.
    if (say_if_changed_in_sweep(in)) return {};
    input_problems problems;
    bool walk_goes_on = true;
    sweep_values values;
    // The rows are rated as they are swept, each put straight into the
    // module's block; a problem anywhere in the chunk makes its rating
    // count for nothing (the run is refused).
    const bool rate = detail_of<sweep_detail>(t).rate != 0;
    chunk_result chunk = chunk_in(slot_at(c, t.slot), 0, 0, 0);
    swept_rows swept;
    swept.shared = &shared_in(c.shared_area);
    start_feed(swept.feed, self.run, chunk, problems, t.first, t.end, rate && self.module_started);
    swept.feed.run.full = take_swept_rows;
    swept.feed.run.owner = &swept;
    const bool read = sweep_rows(in, *swept.shared, t.first, t.end, swept, problems, walk_goes_on);
    count_held_facts(swept);  // those of a group not ended
    values.long_durations = static_cast<std::uint32_t>(swept.long_durations);
    values.unmatched_ids = static_cast<std::uint32_t>(swept.unmatched_ids);
    row_feed& feed = swept.feed;
    if (!read || feed.failed) return {};
    if (problems.count == 0 && rate) {
        if (!self.module_started) {
            std::fprintf(stderr, "kavren-rate: the module was not started before rating\n");
            return {};
        }
        if (!end_feed(feed)) return {};
        values.rated = chunk_values_of(chunk);
        values.flags = sweep_values::walk_goes_on | sweep_values::was_rated;
        return good_reply(values);
    }
    put_shown_problems(slot_at(c, t.slot), problems);
    values.problems = static_cast<std::uint32_t>(problems.count);
    values.shown = static_cast<std::uint8_t>(problems.shown.size());
    values.flags = walk_goes_on ? sweep_values::walk_goes_on : 0;
    return good_reply(values);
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
