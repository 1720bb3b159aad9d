#include "first_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cdr_pieces.h"
#include "console.h"
#include "input_readers.h"
#include "io.h"
#include "shared_state.h"
#include "spool.h"
#include "quote_scan.h"
#include "record_edges.h"
#include "rows.h"
#include "shared/shared_block.h"

namespace kavren_rate {

namespace {

constexpr std::uint64_t most_noted_records = 2048;

// The rows checked: spooled, or, read in pieces, only counted (the second
// pass reads them again from the file).
struct spooled {
    output_file* spool;
    const shared_state* shared;  // the tariffs, read before the CDRs
    std::uint64_t records = 0;
    std::uint64_t long_durations = 0;  // rows whose duration has more than nine digits
    std::uint64_t unmatched_ids = 0;   // rows the module prices with row 1 for want of their own
};

// Every checked row of every reader (both CSV walks, fixed-length records)
// passes here, so the count of long durations is one compare a row, and
// that of rows without a tariff of their own a few.
void spool_row(const cdr_bytes& row, void* context) {
    auto* to = static_cast<spooled*>(context);
    ++to->records;
    to->long_durations += long_duration(row);
    to->unmatched_ids += priced_by_row_one(*to->shared, row);
    if (to->spool != nullptr) write_out(*to->spool, reinterpret_cast<const char*>(row.data()), row.size());
}

// The problems found so far, and how many of them are said: each is said
// as soon as it is known to come next in file order, so that one near the
// top of a large file is seen at once; the count follows at the end.
struct found_problems {
    input_problems list;
    std::size_t said = 0;
};

void say_new_problems(found_problems& problems) {
    while (problems.said < problems.list.shown.size()) {
        std::fprintf(stderr, "%s\n", problems.list.shown[problems.said++].c_str());
    }
}

// An input read in one stream, with a buffer of its own, from the
// descriptor the run holds (standard input stays open to the end). A sized
// file is read up to the size it had, and a read that ends before it marks
// the file cut short. Each refill first says the problems found so far.
struct input_stream {
    int fd = -1;
    bool own_fd = false;
    bool sized = false;
    std::uint64_t left = 0;
    found_problems* problems = nullptr;
    // On a terminal, the records read so far drawn at a refill once they
    // reach `draw_at` (nullptr: not drawn).
    const std::uint64_t* records = nullptr;
    std::uint64_t draw_at = 0;
    std::FILE* in = nullptr;
    char buffer[1 << 16];
};

// A stream's records are counted, not known ahead: the count on a terminal
// at about every 65,536 of them.
void draw_read_count(input_stream& stream) {
    draw_records_read(*stream.records);
    stream.draw_at = *stream.records + 65536;
}

ssize_t read_stream(void* cookie, char* into, std::size_t size) {
    auto& stream = *static_cast<input_stream*>(cookie);
    if (stream.problems != nullptr) say_new_problems(*stream.problems);
    if (stream.records != nullptr && *stream.records >= stream.draw_at) draw_read_count(stream);
    if (stream.sized) {
        if (stream.left == 0) return 0;
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, stream.left));
    }
    ssize_t got;
    do {
        got = read(stream.fd, into, size);
    } while (got < 0 && errno == EINTR);
    if (got == 0 && stream.sized) {
        errno = EIO;  // fewer bytes than its size said: the caller asks why
        return -1;
    }
    if (got > 0 && stream.sized) stream.left -= static_cast<std::uint64_t>(got);
    return got;
}

// `fd` when the run holds the file, else the path opened (standard input
// for "-").
bool open_stream(const std::string& path, int fd, input_stream& stream) {
    stream.own_fd = fd < 0 && path != "-";
    stream.fd = fd >= 0 ? fd : path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (stream.fd >= 0) stream.in = fopencookie(&stream, "r", {read_stream, nullptr, nullptr, nullptr});
    if (stream.in == nullptr) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", path.c_str(), std::strerror(errno));
        if (stream.own_fd && stream.fd >= 0) close(stream.fd);
        return false;
    }
    std::setvbuf(stream.in, stream.buffer, _IOFBF, sizeof stream.buffer);
    return true;
}

void close_stream(input_stream& stream) {
    std::fclose(stream.in);
    if (stream.own_fd) close(stream.fd);
    stream.in = nullptr;
    stream.fd = -1;
}

// ---- Checking in pieces --------------------------------------------------
//
// The CDR file is cut into pieces: a small first one, then pieces of a
// fixed size. For CSV, a scan counts each piece's quote bytes and line
// ends; from those, a piece's check knows whether its first byte is inside
// a quoted field and which line it is on, and takes the records from the
// first line end outside quotes at or after its start to the first one at
// or after its end. A line end outside quotes always ends a record, so the
// pieces' records are the file's, each once, with the lines a walk through
// the whole file gives them. What a piece found is taken in file order, and
// a CSV error ends the walk there, as it does in one stream.
//
// The first piece needs no scan before it: its check counts its own quotes
// and line ends, while the workers scan the rest, so that a problem near
// the top of the file is said before the rest of it is read.

// Where a check's piece starts: the lines before its first byte, whether
// that byte is inside a quoted field, and whether the piece holds an odd
// number of quote bytes (where it ends is inside quotes then).
struct piece_start {
    std::uint64_t lines_before = 0;
    std::uint32_t inside_quotes = 0;
    std::uint32_t odd_quotes = 0;
    std::uint64_t scanned = 1;  // 0: not scanned; the check counts its quotes and line ends
};

// A check's reply. The slot holds the pieces the second pass reads again
// (`pieces` of them, their first records counted from the check's first),
// then the shown problems, each as its length (4 bytes) and its text.
struct check_values {
    std::uint64_t records = 0;
    std::uint64_t long_durations = 0;
    std::uint64_t unmatched_ids = 0;
    std::uint64_t problems = 0;
    std::uint64_t pieces = 0;
    std::uint32_t shown = 0;         // problems in the slot
    std::uint32_t walk_goes_on = 0;  // 0: a CSV error ended the walk
    scan_values counted;             // the piece's own, when it was not scanned
};

// The first piece: about the bytes one stream reads before it checks them.
constexpr std::uint64_t first_piece_bytes = 1 << 20;

struct piece_plan {
    crew* c;
    const pass_input* in;
    std::uint64_t start = 0;  // the pieces begin after the header
    std::uint64_t size = 0;   // the file's, before the first pass
    std::uint64_t first = 0;  // bytes of the first piece
    std::uint64_t piece = 0;  // bytes of each of the others
    std::uint64_t count = 0;
    std::size_t lines_before = 0;  // lines before `start`
    std::vector<std::uint64_t> quotes, line_ends;  // each piece's, from the scan
    std::vector<piece_start> starts;                // each piece's, from those
    std::uint64_t checked_before = 0;  // pieces checked before this list of checks
    bool drawn = false;  // the records checked drawn on a terminal
    task_kind check = task_kind::check;  // or note, for a run in one pass
    // In one pass: the first bytes, before any record, that go with the
    // first piece that holds one.
    bool held_back = false;
    std::uint64_t held_begin = 0, held_lines = 0;
    // The merge, in file order.
    found_problems* problems = nullptr;
    std::uint64_t records = 0;
    std::uint64_t checked = 0;  // of them, those read and checked (the others only counted)
    std::uint64_t long_durations = 0;
    std::uint64_t unmatched_ids = 0;
    bool walk_ended = false;  // a CSV error: nothing after it counts
    // The journal's digest of the whole file, worked out by the parent while
    // the workers check; of no use once a problem is found.
    input_digest* digest = nullptr;
    std::vector<std::uint64_t>* blocks = nullptr;  // and of each MiB, a whole file's
    std::uint64_t digested = 0;
    // A shard digests the header's bytes, then its part's: from
    // `skip_from` the digest goes on at `skip_to`.
    std::uint64_t skip_from = 0, skip_to = 0;
    int read_error = 0;  // the digest's read failed
};

task piece_task(const piece_plan& plan, std::uint64_t index, task_kind kind) {
    task t;
    t.kind = static_cast<std::uint32_t>(kind);
    t.first = index == 0 ? plan.start : plan.start + plan.first + (index - 1) * plan.piece;
    t.end = std::min(plan.size, t.first + (index == 0 ? plan.first : plan.piece));
    return t;
}

task make_check(std::uint64_t index, void* context) {
    const auto* plan = static_cast<piece_plan*>(context);
    const std::uint64_t piece = plan->checked_before + index;
    // The first piece is always checked, so that a problem near the top
    // of the file is said at once.
    task t = piece_task(*plan, piece, piece == 0 ? task_kind::check : plan->check);
    put_detail(t, plan->starts.empty() ? piece_start{} : plan->starts[piece]);
    return t;
}

bool take_check(std::uint64_t, const task& t, const task_reply& reply, void* context) {
    auto* plan = static_cast<piece_plan*>(context);
    const auto values = values_of<check_values>(reply);
    const char* at = slot_at(*plan->c, t.slot);
    shared_state& shared = shared_in(plan->c->shared_area);
    for (std::uint64_t i = 0; i < values.pieces; ++i, at += sizeof(cdr_piece)) {
        cdr_piece piece;
        std::memcpy(&piece, at, sizeof piece);
        // Bytes that end no record (blank lines, a quote left open) are
        // read by no sweep of their own: in one pass they go with the piece
        // before them, or the next when none is before, and are read with it.
        if (piece.count == 0 && plan->check == task_kind::note) {
            if (shared.piece_count > 0) {
                shared.pieces[shared.piece_count - 1].end = piece.end;
            } else if (!plan->held_back) {
                plan->held_back = true;
                plan->held_begin = piece.begin;
                plan->held_lines = piece.lines_before;
            }
            continue;
        }
        if (piece.count == 0) continue;
        if (plan->held_back) {
            piece.begin = plan->held_begin;
            piece.lines_before = plan->held_lines;
            plan->held_back = false;
        }
        if (shared.piece_count == max_cdr_pieces) return false;
        piece.first_record += plan->records;
        shared.pieces[shared.piece_count++] = piece;
    }
    take_shown_problems(at, values.shown, values.problems, plan->problems->list);
    say_new_problems(*plan->problems);
    plan->records += values.records;
    plan->long_durations += values.long_durations;
    plan->unmatched_ids += values.unmatched_ids;
    if (static_cast<task_kind>(t.kind) == task_kind::check) plan->checked = plan->records;
    if (plan->drawn) {
        const std::uint64_t bytes = plan->size - plan->start;
        draw_records_checked(plan->records, bytes == 0 ? 100 : static_cast<unsigned>((t.end - plan->start) * 100 / bytes));
    }
    // A CSV error ends the walk there, as in one stream: the pieces after
    // it are not looked at.
    plan->walk_ended = values.walk_goes_on == 0;
    return !plan->walk_ended;
}

// The first list of a CSV file: the first piece's check, and the scans of
// the others.
task make_check_first_scan_rest(std::uint64_t index, void* context) {
    const auto* plan = static_cast<piece_plan*>(context);
    if (index != 0) return piece_task(*plan, index, task_kind::scan);
    task t = piece_task(*plan, 0, task_kind::check);
    put_detail(t, piece_start{plan->lines_before, 0, 0, 0});
    return t;
}

bool take_check_first_scan_rest(std::uint64_t index, const task& t, const task_reply& reply, void* context) {
    auto* plan = static_cast<piece_plan*>(context);
    const scan_values values = index == 0 ? values_of<check_values>(reply).counted : values_of<scan_values>(reply);
    plan->quotes[index] = values.quotes;
    plan->line_ends[index] = values.line_ends;
    return index != 0 || take_check(index, t, reply, context);
}

bool digest_some(void* context) {
    auto* plan = static_cast<piece_plan*>(context);
    if (plan->digest == nullptr || plan->problems->list.count != 0 || plan->read_error != 0 ||
        plan->digested >= plan->size) {
        return false;
    }
    if (plan->digested == plan->skip_from) plan->digested = std::max(plan->digested, plan->skip_to);
    static char bytes[digest_block_size];  // one a process, for one call at a time: not reentrant
    const std::uint64_t upto = plan->digested < plan->skip_from ? plan->skip_from : plan->size;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof bytes, upto - plan->digested));
    if (!read_at(plan->in->cdrs_fd, bytes, size, plan->digested)) {
        plan->read_error = errno != 0 ? errno : EIO;
        return false;
    }
    plan->digest->add(bytes, size);
    if (plan->blocks != nullptr) {
        input_digest block;
        block.add(bytes, size);
        plan->blocks->push_back(block.value(0));
        plan->blocks->push_back(block.value(1));
    }
    plan->digested += size;
    return plan->digested < plan->size;
}

// The quote bytes and line ends of a piece. A CR is a line end unless an
// LF follows it, in this piece or as the next piece's first byte. Runs in
// a worker (in the parent without workers).
bool count_piece(const pass_input& in, const task& t, std::atomic<std::uint64_t>* progress, scan_values& counted) {
    static char bytes[1 << 20];  // one a process, for one call at a time: not reentrant
    quote_count count;
    for (std::uint64_t at = t.first; at < t.end;) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof bytes, t.end - at));
        if (!read_at(in.cdrs_fd, bytes, size, at)) return false;
        count_quotes_and_line_ends(count, bytes, size);
        if (progress != nullptr) progress->fetch_add(1, std::memory_order_relaxed);  // a sign of life
        at += size;
    }
    counted.quotes = count.quotes;
    counted.line_ends = count.line_ends;
    if (count.cr) {
        char next = 0;
        if (t.end < in.cdrs_size && !read_at(in.cdrs_fd, &next, 1, t.end)) return false;
        counted.line_ends += next != '\n';
    }
    return true;
}

// The rows the parent spooled from the stream: a read that failed or a
// spool that could not be written ends the first pass; else they are the
// first segment. -1 to go on, else the exit status.
int end_parent_rows(const pass_input& in, const input_source& source, output_file& spool, const spooled& to,
                    shared_state& shared) {
    if (source.read_failed) {
        cannot_read(in, source.read_errno);
        return exit_unusable;
    }
    if (!drain(spool)) {
        say_spool_failure(spool, to.records);
        return exit_unusable;
    }
    if (to.records > 0) shared.segments[shared.segment_count++] = {0, to.records, 0, 0};
    return -1;
}

// The CDR file in pieces, after its header (read here, by the parent). A
// shard's pieces are those of its part, with the lines and records before
// it; every shard reads the header, but only the first says what is wrong
// with it. -1 when checked, else the exit status.
int check_in_pieces(crew& c, const pass_input& in, input_digests* digests, found_problems& problems,
                    std::uint64_t& records, input_findings& findings, bool drawn) {
    input_digest* const digest = digests != nullptr ? &digests->cdrs : nullptr;
    const options& opts = *in.opts;
    const cdr_range& range = opts.range;
    // The first shard's alone, even where a shard after it starts at 0 too
    // (an empty file).
    const bool first_part = range.whole || range.shard == 0;
    piece_plan plan;
    plan.c = &c;
    plan.in = &in;
    plan.size = range.whole ? in.cdrs_size : std::min(range.end, in.cdrs_size);
    plan.problems = &problems;
    plan.digest = digest;
    if (digests != nullptr && in.one_pass && range.whole) plan.blocks = &digests->cdrs_blocks;
    plan.skip_from = range.header_end;
    plan.skip_to = std::max(range.begin, range.header_end);
    if (in.one_pass) plan.check = task_kind::note;
    plan.drawn = drawn;
    shared_state& shared = shared_in(c.shared_area);
    // No spool: the header's walk ends at the header's line end, before
    // any record, and the pieces are read again.
    spooled to{nullptr, &shared};
    const bool csv = opts.rating.format == input_format::csv;
    if (!csv && !first_part) plan.start = range.begin;
    if (csv) {
        input_source source{nullptr, nullptr, opts.rating.delimiter};
        source.fd = in.cdrs_fd;
        source.end = first_part ? plan.size : in.cdrs_size;
        bool whole_file = false;
        input_problems header_problems;
        const cdr_sink passed_over = [](const cdr_bytes&, void*) {};
        plan.start = read_cdr_header(opts.cdrs_path, source, shared.header, first_part ? spool_row : passed_over, &to,
                                     first_part ? problems.list : header_problems, whole_file, plan.lines_before);
        if (source.read_failed) {
            cannot_read(in, source.read_errno);
            return exit_unusable;
        }
        if (to.records != 0) {
            std::fprintf(stderr, "kavren-rate: %s: records before the header's end, with no spool to hold them\n",
                         opts.cdrs_path.c_str());
            return exit_unusable;
        }
        say_new_problems(problems);
        plan.records = to.records;
        plan.long_durations = to.long_durations;
        plan.unmatched_ids = to.unmatched_ids;
        if (whole_file) plan.start = plan.size;
        findings.walk_ended = whole_file && first_part;
        if (!first_part) {
            plan.start = range.begin;
            plan.lines_before = range.first_line - 1;
        }
    }
    // A small first piece, then four pieces a worker, so that they share
    // the work evenly, of at least a MiB (more for a very large file);
    // whole records for fixed-length ones.
    const std::uint64_t rest = plan.size - plan.start;
    plan.piece = std::max<std::uint64_t>({std::uint64_t{1} << 20, rest / (4 * std::max(c.size, 1u)) + 1,
                                          rest / (max_segments - 3) + 1});
    plan.first = std::min(plan.piece, first_piece_bytes);
    if (!csv) {
        plan.piece = (plan.piece / kavren::cdr_row::size + 1) * kavren::cdr_row::size;
        plan.first = plan.first / kavren::cdr_row::size * kavren::cdr_row::size;
    }
    plan.count = rest == 0 ? 0 : rest <= plan.first ? 1 : 1 + (rest - plan.first + plan.piece - 1) / plan.piece;

    tasks_end end = tasks_end::done;
    if (csv && plan.count > 0) {
        plan.quotes.resize(plan.count);
        plan.line_ends.resize(plan.count);
        end = run_tasks(c, {plan.count, make_check_first_scan_rest, take_check_first_scan_rest, digest_some, &plan});
        if (end == tasks_end::done) {
            for (const piece_edge& e : piece_edges(plan.quotes, plan.line_ends, plan.lines_before)) {
                plan.starts.push_back({e.lines_before, e.starts_inside_quotes ? 1u : 0u,
                                       e.starts_inside_quotes != e.ends_inside_quotes ? 1u : 0u, 1});
            }
            plan.checked_before = 1;
        }
    }
    if (end == tasks_end::done && plan.checked_before < plan.count) {
        end = run_tasks(c, {plan.count - plan.checked_before, make_check, take_check, digest_some, &plan});
    }
    if (end != tasks_end::done && !plan.walk_ended) return exit_unusable;
    while (digest_some(&plan)) {
    }
    if (plan.read_error != 0) {
        cannot_read(in, plan.read_error);
        return exit_unusable;
    }
    findings.walk_ended = findings.walk_ended || plan.walk_ended;
    records = plan.records;
    findings.long_durations = plan.long_durations;
    findings.unmatched_ids = plan.unmatched_ids;
    findings.checked = plan.checked;
    return -1;
}

// The CDRs in one stream, into the parent's spool.
int check_in_one_stream(crew& c, const pass_input& in, input_digest* digest, found_problems& problems,
                        std::uint64_t& records, input_findings& findings, bool drawn) {
    const options& opts = *in.opts;
    output_file spool;
    spool.path = "the spool file";
    spool.fd = in.spool;
    buffer_output(spool);
    static input_stream stream;
    stream.sized = in.cdrs_sized;
    stream.left = in.cdrs_size;
    stream.problems = &problems;
    if (!open_stream(opts.cdrs_path, in.cdrs_fd, stream)) return exit_unusable;
    input_source source{stream.in, digest, opts.rating.delimiter};
    spooled to{&spool, &shared_in(c.shared_area)};
    stream.records = drawn ? &to.records : nullptr;
    stream.draw_at = 0;
    read_cdrs(opts.cdrs_path, source, opts.rating.format, spool_row, &to, problems.list);
    if (drawn) draw_read_count(stream);
    stream.records = nullptr;
    close_stream(stream);
    if (const int status = end_parent_rows(in, source, spool, to, shared_in(c.shared_area)); status >= 0) return status;
    records = to.records;
    findings.long_durations = to.long_durations;
    findings.unmatched_ids = to.unmatched_ids;
    return -1;
}

}  // namespace

int check_input(crew& c, const pass_input& in, input_digests* digests, std::uint64_t& records,
                input_findings& findings) {
    const options& opts = *in.opts;
    found_problems problems;
    {
        static input_stream stream;
        stream.problems = &problems;
        if (!open_stream(opts.tariffs_path, -1, stream)) return exit_unusable;
        input_source source{stream.in, digests != nullptr ? &digests->tariffs : nullptr, opts.rating.delimiter};
        std::vector<tariff_bytes> tariffs;
        read_tariffs(opts.tariffs_path, source, opts.rating.format, tariffs, problems.list);
        close_stream(stream);
        if (source.read_failed) {
            std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", opts.tariffs_path.c_str(),
                         std::strerror(source.read_errno));
            return exit_unusable;
        }
        say_new_problems(problems);
        findings.tariff_problems = problems.list.count;
        findings.tariff_shown = problems.list.shown.size();
        shared_state& shared = shared_in(c.shared_area);
        shared.tariff_count = static_cast<std::uint32_t>(tariffs.size());
        std::copy(tariffs.begin(), tariffs.end(), shared.tariffs);
        shared.codes = codes_of(shared.tariffs, shared.tariff_count);
    }
    shared_in(c.shared_area).segment_count = 0;
    shared_in(c.shared_area).piece_count = 0;
    input_digest* const digest = digests != nullptr ? &digests->cdrs : nullptr;
    // On a terminal, the records counted as they are read or checked, on
    // the console (a message on a line of its own), given back before the
    // runtime starts. A run in one pass only notes its pieces here: its
    // sweep counts them.
    const bool drawn = !in.one_pass && isatty(STDERR_FILENO) == 1 &&
                       (!opts.report_path.empty() || isatty(STDOUT_FILENO) != 1) && take_console();
    const int status = in.cdrs_in_pieces ? check_in_pieces(c, in, digests, problems, records, findings, drawn)
                                         : check_in_one_stream(c, in, digest, problems, records, findings, drawn);
    if (drawn) {
        end_progress();
        give_console_back();
    }
    if (status >= 0) return status;
    // What was checked is the file as it was only if it is so still.
    if (say_if_changed(in)) return exit_unusable;
    say_new_problems(problems);
    findings.problems = problems.list;
    // In one pass, the problems of the tariffs and the header are only the
    // first: the sweep goes on counting those of the records, unless the
    // walk has ended.
    if (problems.list.count != 0 && (!in.one_pass || findings.walk_ended)) {
        say_problem_count(problems.list);
        return exit_unusable;
    }
    return -1;
}

task_reply scan_piece(const crew& c, const pass_input& in, const task& t) {
    scan_values counted;
    if (!count_piece(in, t, progress_word(c), counted)) {
        cannot_read(in, errno);
        return {};
    }
    return good_reply(counted);
}

task_reply check_piece(const crew& c, const pass_input& in, const task& t) {
    const options& opts = *in.opts;
    task_reply reply;
    const std::uint64_t size = in.cdrs_size;
    input_problems problems;
    std::atomic<std::uint64_t>* const progress = progress_word(c);
    const cdr_file file{&opts.cdrs_path, in.cdrs_fd, opts.rating.format, opts.rating.delimiter, &shared_in(c.shared_area).header,
                        progress};
    spooled to{nullptr, &shared_in(c.shared_area)};
    bool good = true;
    scan_values counted;
    // The piece is checked in smaller pieces, each read whole again by the
    // second pass: their bytes, records and digests go in the slot first.
    char* const slot = slot_at(c, t.slot);
    auto* const pieces = reinterpret_cast<cdr_piece*>(slot);
    std::uint64_t piece_count = 0;
    const std::uint64_t piece_room = (chunk_room - (std::size_t{128} << 10)) / sizeof(cdr_piece);
    const auto room_left = [&] {
        if (piece_count < piece_room) return true;
        std::fprintf(stderr, "kavren-rate: %s: bytes %llu to %llu hold more pieces than a reply has room for\n",
                     opts.cdrs_path.c_str(), static_cast<unsigned long long>(t.first),
                     static_cast<unsigned long long>(t.end));
        return false;
    };
    // A run in one pass only counts each piece's records here (its sweep
    // reads them once, later), from their line ends: a piece ends with the
    // first record that ends `step` bytes after its start, or with its
    // `most_noted_records`-th, so that the sweep of a chunk that starts
    // inside a piece passes over few records to reach its first.
    const bool noting = static_cast<task_kind>(t.kind) == task_kind::note;
    const std::uint64_t step = reread_piece_bytes(size);
    const auto note_part = [&](std::uint64_t begin, std::uint64_t end, std::uint64_t lines_before) {
        for (std::uint64_t at = begin; at < end;) {
            if (!room_left()) return false;
            record_count count;
            if (!count_records(in.cdrs_fd, at, end, size, opts.rating.delimiter, most_noted_records, count, at + step)) {
                cannot_read(in, errno);
                return false;
            }
            const std::uint64_t stop = count.stop;
            cdr_piece piece{to.records, count.records, at, stop, {0, 0}, lines_before};
            std::memcpy(pieces + piece_count++, &piece, sizeof piece);
            to.records += count.records;
            lines_before += count.line_ends;
            at = stop;
            if (progress != nullptr) progress->fetch_add(1, std::memory_order_relaxed);
        }
        return true;
    };
    const auto check_part = [&](std::uint64_t begin, std::uint64_t end, std::uint64_t lines_before) {
        if (!room_left()) return false;
        if (noting) {
            // Fixed-length records: as many as begin in the piece.
            const std::uint64_t count = (end - begin + kavren::cdr_row::size - 1) / kavren::cdr_row::size;
            cdr_piece piece{to.records, count, begin, end, {0, 0}, lines_before};
            std::memcpy(pieces + piece_count++, &piece, sizeof piece);
            to.records += count;
            return true;
        }
        input_digest digest;
        int read_error = 0;
        const std::uint64_t before = to.records;
        good = read_piece(file, begin, end, lines_before, spool_row, &to, problems, &digest, read_error);
        if (read_error != 0) {
            cannot_read(in, read_error);
            return false;
        }
        cdr_piece piece{before, to.records - before, begin, end, {digest.value(0), digest.value(1)}, lines_before};
        std::memcpy(pieces + piece_count++, &piece, sizeof piece);
        return true;
    };
    if (opts.rating.format == input_format::csv) {
        // The first piece starts just after the header's line end, a start
        // of records like any other.
        auto start = detail_of<piece_start>(t);
        if (start.scanned == 0) {
            if (!count_piece(in, t, progress, counted)) {
                cannot_read(in, errno);
                return reply;
            }
            start.odd_quotes = counted.quotes % 2;
        }
        std::uint64_t begin = t.first, end = size, skipped = 0, unused = 0;
        const bool inside = start.inside_quotes != 0;
        if (!record_start(in.cdrs_fd, t.first, size, inside, begin, skipped) ||
            (t.end < size && !record_start(in.cdrs_fd, t.end, size, inside != (start.odd_quotes != 0), end, unused))) {
            cannot_read(in, errno);
            return reply;
        }
        // Each smaller piece ends at the first start of records from `step`
        // bytes after its own, found as the piece's ends are: from the
        // quotes and line ends before it.
        std::uint64_t lines = start.lines_before + skipped;
        if (noting) {
            if (!note_part(begin, end, lines)) return reply;
        }
        for (std::uint64_t at = noting ? end : begin; good && at < end;) {
            std::uint64_t stop = end, lines_after = lines;
            if (end - at > step + step / 2) {
                task part = t;
                part.first = at;
                part.end = at + step;
                scan_values part_counted;
                std::uint64_t part_skipped = 0;
                if (!count_piece(in, part, progress, part_counted) ||
                    !record_start(in.cdrs_fd, part.end, size, part_counted.quotes % 2 != 0, stop, part_skipped)) {
                    cannot_read(in, errno);
                    return reply;
                }
                stop = std::min(stop, end);
                lines_after = lines + part_counted.line_ends + part_skipped;
            }
            if (!check_part(at, stop, lines)) return reply;
            at = stop;
            lines = lines_after;
        }
    } else {
        const std::uint64_t row_step = (step / kavren::cdr_row::size + 1) * kavren::cdr_row::size;
        for (std::uint64_t at = t.first; at < t.end;) {
            const std::uint64_t stop = t.end - at > row_step + row_step / 2 ? at + row_step : t.end;
            if (!check_part(at, stop, 0)) return reply;
            at = stop;
        }
    }
    put_shown_problems(slot + piece_count * sizeof(cdr_piece), problems);
    check_values values;
    values.records = to.records;
    values.long_durations = to.long_durations;
    values.unmatched_ids = to.unmatched_ids;
    values.problems = problems.count;
    values.pieces = piece_count;
    values.shown = static_cast<std::uint32_t>(problems.shown.size());
    values.walk_goes_on = good ? 1 : 0;
    values.counted = counted;
    return good_reply(values);
}

void name_piece(const pass_input& in, const task& range, char* text, std::size_t size) {
    std::snprintf(text, size, "held bytes %llu to %llu of %s", static_cast<unsigned long long>(range.first),
                  static_cast<unsigned long long>(range.end), in.opts->cdrs_path.c_str());
}

}  // namespace kavren_rate
