#include "plan_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "input_readers.h"
#include "io.h"
#include "record_edges.h"
#include "stream_digest.h"

namespace kavren_rate {

namespace {

// A count task's piece: the lines before its first byte, whether its first
// and end bytes are inside quotes, and the record to stop after.
struct count_detail {
    std::uint64_t lines_before = 0;
    std::uint64_t inside = 0;  // bit 0: at its first byte, bit 1: at its end
    std::uint64_t target = every_record;
};

// A count's reply: where the piece's records begin (and on which line), how
// many it holds, and, with a target, where that record ends.
struct count_values {
    std::uint64_t begin = 0;
    std::uint64_t lines_at_begin = 0;
    std::uint64_t records = 0;
    std::uint64_t stop = 0;
    std::uint64_t lines_at_stop = 0;
};

// A digest task's: the end of the CSV header, which every shard's digest
// covers before its own part.
struct digest_detail {
    std::uint64_t header_end = 0;
};

struct digest_values {
    std::uint64_t digest[2] = {};
};

struct walk {
    crew* c = nullptr;
    const pass_input* in = nullptr;
    shard_plan* plan = nullptr;
    std::uint64_t size = 0;
    std::uint64_t start = 0;  // after the header
    std::uint64_t piece = 0;
    std::uint64_t lines_before = 0;  // the header's lines
    std::vector<std::uint64_t> quotes, line_ends;
    std::vector<piece_edge> edges;  // each piece's, from those
    std::vector<count_values> counts;
    std::vector<std::uint64_t> records_before;  // each piece's, in the whole file
    // The shards whose first byte is inside a piece: their pieces and targets.
    std::vector<unsigned> sought;
    std::vector<std::uint64_t> sought_piece;
};

std::uint64_t piece_count(const walk& w) { return w.piece == 0 ? 0 : (w.size - w.start + w.piece - 1) / w.piece; }

task piece_task(const walk& w, std::uint64_t index, task_kind kind) {
    task t;
    t.kind = static_cast<std::uint32_t>(kind);
    t.first = w.start + index * w.piece;
    t.end = std::min(w.size, t.first + w.piece);
    return t;
}

count_detail detail_at(const walk& w, std::uint64_t index) {
    count_detail d;
    const piece_edge& e = w.edges[index];
    d.lines_before = e.lines_before;
    d.inside = (e.starts_inside_quotes ? 1 : 0) | (e.ends_inside_quotes ? 2 : 0);
    return d;
}


void count_header_row(const cdr_bytes&, void* context) { ++*static_cast<std::uint64_t*>(context); }

// The CSV file's pieces: their quotes and line ends, then their records.
bool walk_pieces(walk& w) {
    const std::uint64_t count = piece_count(w);
    w.quotes.resize(count);
    w.line_ends.resize(count);
    w.counts.resize(count);
    task_list tasks{count,
                    [](std::uint64_t index, void* context) {
                        return piece_task(*static_cast<walk*>(context), index, task_kind::scan);
                    },
                    [](std::uint64_t index, const task&, const task_reply& reply, void* context) {
                        auto& w = *static_cast<walk*>(context);
                        const auto values = values_of<scan_values>(reply);
                        w.quotes[index] = values.quotes;
                        w.line_ends[index] = values.line_ends;
                        return true;
                    },
                    nullptr, &w};
    if (run_tasks(*w.c, tasks) != tasks_end::done) return false;
    w.edges = piece_edges(w.quotes, w.line_ends, w.lines_before);
    tasks.make = [](std::uint64_t index, void* context) {
        const auto& w = *static_cast<walk*>(context);
        task t = piece_task(w, index, task_kind::count);
        put_detail(t, detail_at(w, index));
        return t;
    };
    tasks.take = [](std::uint64_t index, const task&, const task_reply& reply, void* context) {
        static_cast<walk*>(context)->counts[index] = values_of<count_values>(reply);
        return true;
    };
    return run_tasks(*w.c, tasks) == tasks_end::done;
}

// Where each shard after the first begins: in the piece that holds its
// first record, found by count tasks that stop after the records before it.
bool find_shard_starts(walk& w) {
    shard_plan& plan = *w.plan;
    std::uint64_t lines = w.lines_before;
    for (const std::uint64_t l : w.line_ends) lines += l;
    for (cdr_range& s : plan.shards) {
        if (s.shard == 0 || s.first_record < plan.records) continue;
        s.begin = w.size;  // past the last record: an empty part
        s.first_line = lines + 1;
    }
    // The shards in file order, the pieces too: one walk through both.
    std::uint64_t i = 0;
    for (cdr_range& s : plan.shards) {
        if (s.shard == 0 || s.first_record >= plan.records) continue;
        while (i + 1 < w.counts.size() && w.records_before[i + 1] <= s.first_record) ++i;
        if (s.first_record == w.records_before[i]) {
            s.begin = w.counts[i].begin;
            s.first_line = w.counts[i].lines_at_begin + 1;
        } else {
            w.sought.push_back(s.shard);
            w.sought_piece.push_back(i);
        }
    }
    task_list tasks{w.sought.size(),
                    [](std::uint64_t index, void* context) {
                        const auto& w = *static_cast<walk*>(context);
                        const std::uint64_t piece = w.sought_piece[index];
                        task t = piece_task(w, piece, task_kind::count);
                        count_detail d = detail_at(w, piece);
                        d.target = w.plan->shards[w.sought[index]].first_record - w.records_before[piece];
                        put_detail(t, d);
                        return t;
                    },
                    [](std::uint64_t index, const task&, const task_reply& reply, void* context) {
                        auto& w = *static_cast<walk*>(context);
                        const auto values = values_of<count_values>(reply);
                        cdr_range& s = w.plan->shards[w.sought[index]];
                        s.begin = values.stop;
                        s.first_line = values.lines_at_stop + 1;
                        return true;
                    },
                    nullptr, &w};
    return run_tasks(*w.c, tasks) == tasks_end::done;
}

bool digest_parts(walk& w) {
    task_list tasks{w.plan->shards.size(),
                    [](std::uint64_t index, void* context) {
                        const cdr_range& s = static_cast<walk*>(context)->plan->shards[index];
                        task t;
                        t.kind = static_cast<std::uint32_t>(task_kind::digest);
                        t.first = s.begin;
                        t.end = s.end;
                        put_detail(t, digest_detail{s.header_end});
                        return t;
                    },
                    [](std::uint64_t index, const task&, const task_reply& reply, void* context) {
                        const auto values = values_of<digest_values>(reply);
                        cdr_range& s = static_cast<walk*>(context)->plan->shards[index];
                        s.cdrs_digest[0] = values.digest[0];
                        s.cdrs_digest[1] = values.digest[1];
                        return true;
                    },
                    nullptr, &w};
    return run_tasks(*w.c, tasks) == tasks_end::done;
}

}  // namespace

bool walk_plan(crew& c, const pass_input& in, shard_plan& plan) {
    walk w;
    w.c = &c;
    w.in = &in;
    w.plan = &plan;
    // The size the file had when the plan took its status: what is appended
    // meanwhile is no shard's, and the plan is refused for it after.
    w.size = in.cdrs_size;
    plan.cdrs_size = w.size;
    const bool csv = plan.rating.format == input_format::csv;
    std::uint64_t header_records = 0;
    if (csv) {
        // The header as the first pass reads it; its problems are the first
        // shard's to report.
        input_source source{nullptr, nullptr, plan.rating.delimiter};
        source.fd = in.cdrs_fd;
        source.end = w.size;
        csv_header header;
        input_problems problems;
        bool whole_file = false;
        std::size_t lines = 0;
        w.start = read_cdr_header(in.opts->cdrs_path, source, header, count_header_row, &header_records, problems,
                                  whole_file, lines);
        if (source.read_failed) {
            cannot_read(in, source.read_errno);
            return false;
        }
        w.lines_before = lines;
        if (whole_file) w.start = w.size;  // nothing after the header's walk: all the first shard's
        // Pieces small enough that finding a shard's start (a walk from its
        // piece's first record) reads little, and few enough that their
        // tasks cost little beside it: sixteen a worker, of a MiB at least,
        // and one a shard, of 64 KiB at least, so that the walks to the
        // shards' starts read about half the file at most, however many
        // shards (a task's round trip costs about as much as a walk through
        // 50 KiB).
        const std::uint64_t rest = w.size - w.start;
        const std::uint64_t for_workers =
            std::max<std::uint64_t>(std::uint64_t{1} << 20, rest / (16 * std::max(c.size, 1u)) + 1);
        const std::uint64_t for_shards = std::max<std::uint64_t>(std::uint64_t{1} << 16, rest / plan.shards.size() + 1);
        w.piece = std::min(for_workers, for_shards);
        if (!walk_pieces(w)) return false;
        plan.records = header_records;
        for (const count_values& v : w.counts) {
            w.records_before.push_back(plan.records);
            plan.records += v.records;
        }
    } else {
        plan.records = (w.size + kavren::cdr_row::size - 1) / kavren::cdr_row::size;
    }
    // Whole groups, shared out as evenly as they go, the first shards taking
    // one more where they do not divide; shards past the last group are
    // empty.
    const std::uint64_t groups = (plan.records + plan.rating.batch - 1) / plan.rating.batch;
    const std::uint64_t first_group = (header_records + plan.rating.batch - 1) / plan.rating.batch;  // rows on the header's lines
    const auto shards = static_cast<unsigned>(plan.shards.size());
    for (unsigned k = 0; k < shards; ++k) {
        cdr_range& s = plan.shards[k];
        s.shard = k;
        s.shards = shards;
        s.whole = false;
        s.header_end = w.start;
        const std::uint64_t group =
            k == 0 ? 0 : std::max(first_group, k * (groups / shards) + std::min<std::uint64_t>(k, groups % shards));
        s.first_record = std::min(plan.records, group * plan.rating.batch);
        if (!csv) {
            s.header_end = 0;
            s.begin = std::min(w.size, s.first_record * kavren::cdr_row::size);
            s.first_line = s.first_record + 1;
        }
    }
    plan.header_end = w.start;
    if (!csv) plan.header_end = 0;
    if (input_digest header; digest_file(in.cdrs_fd, plan.header_end, header)) {
        plan.header_digest[0] = header.value(0);
        plan.header_digest[1] = header.value(1);
    } else {
        cannot_read(in, errno != 0 ? errno : EIO);
        return false;
    }
    plan.shards[0].begin = 0;
    plan.shards[0].first_line = 1;
    if (csv && !find_shard_starts(w)) return false;
    for (unsigned k = 0; k < shards; ++k) {
        cdr_range& s = plan.shards[k];
        const bool last = k + 1 == shards;
        s.end = last ? w.size : plan.shards[k + 1].begin;
        s.records = (last ? plan.records : plan.shards[k + 1].first_record) - s.first_record;
    }
    return digest_parts(w);
}

task_reply count_piece_records(const pass_input& in, const task& t) {
    const auto d = detail_of<count_detail>(t);
    const std::uint64_t size = in.cdrs_size;
    count_values values;
    std::uint64_t skipped = 0, unused = 0, end = size;
    if (!record_start(in.cdrs_fd, t.first, size, (d.inside & 1) != 0, values.begin, skipped) ||
        (t.end < size && !record_start(in.cdrs_fd, t.end, size, (d.inside & 2) != 0, end, unused))) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", in.opts->cdrs_path.c_str(), std::strerror(errno));
        return {};
    }
    values.lines_at_begin = d.lines_before + skipped;
    record_count count;
    if (values.begin < end &&
        !count_records(in.cdrs_fd, values.begin, end, size, in.opts->rating.delimiter, d.target, count)) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", in.opts->cdrs_path.c_str(), std::strerror(errno));
        return {};
    }
    values.records = count.records;
    values.stop = count.stop;
    values.lines_at_stop = values.lines_at_begin + count.line_ends;
    return good_reply(values);
}

task_reply digest_part(const pass_input& in, const task& t) {
    input_digest digest;
    const std::uint64_t header_end = detail_of<digest_detail>(t).header_end;
    const std::uint64_t from = std::max(t.first, header_end);
    static char bytes[1 << 20];  // one a process, for one call at a time: not reentrant
    const auto add = [&](std::uint64_t at, std::uint64_t end) {
        for (; at < end;) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof bytes, end - at));
            if (!read_at(in.cdrs_fd, bytes, size, at)) return false;
            digest.add(bytes, size);
            at += size;
        }
        return true;
    };
    if (!add(0, header_end) || !add(from, t.end)) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", in.opts->cdrs_path.c_str(), std::strerror(errno));
        return {};
    }
    return good_reply(digest_values{{digest.value(0), digest.value(1)}});
}

}  // namespace kavren_rate
