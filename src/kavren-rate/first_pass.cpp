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

#include "input_readers.h"
#include "io.h"
#include "shared_state.h"
#include "spool.h"
#include "quote_scan.h"

namespace kavren_rate {

namespace {

struct spooled {
    output_file* spool;
    std::uint64_t records = 0;
};

void spool_row(const cdr_bytes& row, void* context) {
    auto* to = static_cast<spooled*>(context);
    ++to->records;
    write_out(*to->spool, reinterpret_cast<const char*>(row.data()), row.size());
}

// An input stream with a buffer of its own: standard input (either file
// may be "-") stays open to the end.
struct input_stream {
    std::FILE* in = nullptr;
    char buffer[1 << 16];
};

bool open_input(const std::string& path, input_stream& stream) {
    stream.in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (stream.in == nullptr) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::setvbuf(stream.in, stream.buffer, _IOFBF, sizeof stream.buffer);
    return true;
}

void close_input(input_stream& stream) {
    if (stream.in != stdin) std::fclose(stream.in);
    stream.in = nullptr;
}

bool report_read_failure(const std::string& path, const input_source& source) {
    if (!source.read_failed) return false;
    std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", path.c_str(), std::strerror(source.read_errno));
    return true;
}

// ---- Checking in pieces --------------------------------------------------
//
// The CDR file is cut into pieces of a fixed size. For CSV, a scan counts
// each piece's quote bytes and line ends; from those, a piece's check knows
// whether its first byte is inside a quoted field and which line it is on,
// and takes the records from the first line end outside quotes at or after
// its start to the first one at or after its end. A line end outside
// quotes always ends a record, so the pieces' records are the file's, each
// once, with the lines a walk through the whole file gives them. What a
// piece found is taken in file order, and a CSV error ends the walk there,
// as it does in one stream.

// Where a check's piece starts: the lines and quote bytes before its first
// byte, and the quote bytes in it.
struct piece_start {
    std::uint64_t lines_before = 0;
    std::uint64_t quotes_before = 0;
    std::uint64_t quotes_in_piece = 0;
};

struct scan_values {
    std::uint64_t quotes = 0;
    std::uint64_t line_ends = 0;
};

// A check's reply. The slot holds the shown problems, each as its length
// (4 bytes) and its text.
struct check_values {
    std::uint64_t records = 0;
    std::uint64_t spool_file = 0;
    std::uint64_t spool_offset = 0;
    std::uint64_t problems = 0;
    std::uint64_t shown = 0;  // problems in the slot
    std::uint64_t walk_goes_on = 0;  // 0: a CSV error ended the walk
};

struct piece_plan {
    crew* c;
    const pass_input* in;
    std::uint64_t start = 0;  // the pieces begin after the header
    std::uint64_t size = 0;   // the file's
    std::uint64_t piece = 0;  // bytes a piece
    std::uint64_t count = 0;
    std::size_t lines_before = 0;  // lines before `start`
    std::vector<std::uint64_t> quotes, line_ends;  // each piece's, from the scan
    // The merge, in file order.
    input_problems* problems = nullptr;
    std::uint64_t records = 0;
    bool walk_ended = false;  // a CSV error: nothing after it counts
    bool failed = false;
    std::uint64_t quotes_so_far = 0, lines_so_far = 0;
    // The journal's digest of the whole file, worked out by the parent while
    // the workers check.
    input_digest* digest = nullptr;
    std::uint64_t digested = 0;
};

task make_scan(std::uint64_t index, void* context) {
    const auto* plan = static_cast<piece_plan*>(context);
    task t;
    t.kind = static_cast<std::uint32_t>(task_kind::scan);
    t.first = plan->start + index * plan->piece;
    t.end = std::min(plan->size, t.first + plan->piece);
    return t;
}

bool take_scan(std::uint64_t index, const task&, const task_reply& reply, void* context) {
    auto* plan = static_cast<piece_plan*>(context);
    const auto values = values_of<scan_values>(reply);
    plan->quotes[index] = values.quotes;
    plan->line_ends[index] = values.line_ends;
    return true;
}

task make_check(std::uint64_t index, void* context) {
    auto* plan = static_cast<piece_plan*>(context);
    task t = make_scan(index, context);
    t.kind = static_cast<std::uint32_t>(task_kind::check);
    if (index == 0) plan->quotes_so_far = 0, plan->lines_so_far = plan->lines_before;
    put_detail(t, piece_start{plan->lines_so_far, plan->quotes_so_far, plan->quotes.empty() ? 0 : plan->quotes[index]});
    if (!plan->quotes.empty()) {
        plan->quotes_so_far += plan->quotes[index];
        plan->lines_so_far += plan->line_ends[index];
    }
    return t;
}

bool take_check(std::uint64_t, const task& t, const task_reply& reply, void* context) {
    auto* plan = static_cast<piece_plan*>(context);
    const auto values = values_of<check_values>(reply);
    const char* at = slot_at(*plan->c, t.slot);
    for (std::uint64_t i = 0; i < values.shown; ++i) {
        std::uint32_t size;
        std::memcpy(&size, at, sizeof size);
        if (plan->problems->shown.size() < input_problems::shown_limit) plan->problems->shown.emplace_back(at + 4, size);
        at += 4 + size;
    }
    plan->problems->count += values.problems;
    if (values.records > 0) {
        shared_state& shared = *plan->c->shared;
        if (shared.segment_count == max_segments) return false;
        shared.segments[shared.segment_count++] = {plan->records, values.records, values.spool_offset,
                                                   static_cast<std::uint32_t>(values.spool_file)};
        plan->records += values.records;
    }
    // A CSV error ends the walk there, as in one stream: the pieces after
    // it are not looked at.
    plan->walk_ended = values.walk_goes_on == 0;
    return !plan->walk_ended;
}

bool digest_some(void* context) {
    auto* plan = static_cast<piece_plan*>(context);
    if (plan->digest == nullptr || plan->digested >= plan->size) return false;
    static char bytes[1 << 20];
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof bytes, plan->size - plan->digested));
    if (!read_at(plan->in->cdrs_fd, bytes, size, plan->digested)) {
        plan->failed = true;
        return false;
    }
    plan->digest->add(bytes, size);
    plan->digested += size;
    return plan->digested < plan->size;
}

// Where the records after byte `at` begin: `at` itself when a line end
// outside quotes comes just before it, else just after the first such line
// end from it on (or the file's end). `inside` says whether `at` is inside a
// quoted field; `line_ends` counts the line ends skipped. Lines end in LF,
// CRLF or a lone CR, as the walk through the CSV takes them: a CR is a line
// end unless an LF follows it, which is then the line end.
//
// Inside quotes for more than the field bound, the walk through the piece
// before has already stopped at that field (it walks up to here), so
// nothing after it counts: the search ends there, and a stray quote costs
// each piece after it a few bytes, not a read of the rest of the file.
bool record_start(int fd, std::uint64_t at, std::uint64_t size, bool inside, std::uint64_t& start,
                  std::uint64_t& line_ends) {
    line_ends = 0;
    char before;
    if (!read_at(fd, &before, 1, at - 1)) return false;
    char next = 0;
    if (at < size && !read_at(fd, &next, 1, at)) return false;
    if (!inside && (before == '\n' || (before == '\r' && (at == size || next != '\n')))) {
        start = at;
        return true;
    }
    static char bytes[1 << 16];
    bool cr = false;            // the last byte was a CR
    bool inside_at_cr = false;  // and whether it was inside quotes
    std::uint64_t quote_at = at;  // where the quoted field began, or before
    while (at < size) {
        const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof bytes, size - at));
        if (!read_at(fd, bytes, got, at)) return false;
        for (std::size_t i = 0; i < got; ++i) {
            if (cr) {
                cr = false;
                if (bytes[i] != '\n') {
                    ++line_ends;
                    if (!inside_at_cr) {
                        start = at + i;
                        return true;
                    }
                }
            }
            if (inside && at + i - quote_at > 2 * csv_field_bound) {
                start = at + i;
                return true;
            }
            if (bytes[i] == '"') {
                inside = !inside;
                quote_at = at + i;
            } else if (bytes[i] == '\n') {
                ++line_ends;
                if (!inside) {
                    start = at + i + 1;
                    return true;
                }
            } else if (bytes[i] == '\r') {
                cr = true;
                inside_at_cr = inside;
            }
        }
        at += got;
    }
    if (cr) ++line_ends;
    start = size;
    return true;
}

void cannot_read(const pass_input& in, int error) {
    std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", in.opts->cdrs_path.c_str(), std::strerror(error));
}

// The CDR file in pieces, after its header (read here, with the rows on
// the header's line ends, into the parent's spool). -1 when checked, else
// the exit status.
int check_in_pieces(crew& c, const pass_input& in, input_digest* digest, input_problems& problems,
                    std::uint64_t& records, output_file& spool) {
    const options& opts = *in.opts;
    struct stat st;
    if (fstat(in.cdrs_fd, &st) != 0) {
        cannot_read(in, errno);
        return exit_unusable;
    }
    piece_plan plan;
    plan.c = &c;
    plan.in = &in;
    plan.size = static_cast<std::uint64_t>(st.st_size);
    plan.problems = &problems;
    plan.digest = digest;
    shared_state& shared = *c.shared;
    spooled to{&spool};
    const bool csv = format_of(opts) == input_format::csv;
    if (csv) {
        input_source source{nullptr, nullptr, delimiter_of(opts)};
        source.fd = in.cdrs_fd;
        source.end = plan.size;
        bool whole_file = false;
        plan.start = read_cdr_header(opts.cdrs_path, source, shared.header, spool_row, &to, problems, whole_file,
                                     plan.lines_before);
        if (source.read_failed) {
            cannot_read(in, source.read_errno);
            return exit_unusable;
        }
        if (!drain(spool)) {
            report_spool_failure(spool, to.records);
            return exit_unusable;
        }
        if (to.records > 0) shared.segments[shared.segment_count++] = {0, to.records, 0, 0};
        plan.records = to.records;
        if (whole_file) plan.start = plan.size;
    }
    // Four pieces a worker, so that they share the work evenly, of at least
    // a MiB (more for a very large file); whole records for fixed-length ones.
    const std::uint64_t rest = plan.size - plan.start;
    plan.piece = std::max<std::uint64_t>({std::uint64_t{1} << 20, rest / (4 * std::max(c.size, 1u)) + 1,
                                          rest / (max_segments - 2) + 1});
    if (!csv) plan.piece = (plan.piece / kavren::cdr_row::size + 1) * kavren::cdr_row::size;
    plan.count = (rest + plan.piece - 1) / plan.piece;

    task_list tasks{plan.count, make_scan, take_scan, digest_some, &plan};
    if (csv) {
        plan.quotes.resize(plan.count);
        plan.line_ends.resize(plan.count);
        if (run_tasks(c, tasks) != tasks_end::done) return exit_unusable;
    }
    tasks.make = make_check;
    tasks.take = take_check;
    if (run_tasks(c, tasks) != tasks_end::done && !plan.walk_ended) return exit_unusable;
    while (!plan.walk_ended && digest_some(&plan)) {
    }
    if (plan.failed) {
        cannot_read(in, errno);
        return exit_unusable;
    }
    records = plan.records;
    return -1;
}

// The CDRs in one stream, into the parent's spool.
int check_in_one_stream(crew& c, const options& opts, input_digest* digest, input_problems& problems,
                        std::uint64_t& records, output_file& spool) {
    static input_stream stream;
    if (!open_input(opts.cdrs_path, stream)) return exit_unusable;
    input_source source{stream.in, digest, delimiter_of(opts)};
    spooled to{&spool};
    read_cdrs(opts.cdrs_path, source, format_of(opts), spool_row, &to, problems);
    close_input(stream);
    if (report_read_failure(opts.cdrs_path, source)) return exit_unusable;
    if (!drain(spool)) {
        report_spool_failure(spool, to.records);
        return exit_unusable;
    }
    if (to.records > 0) c.shared->segments[c.shared->segment_count++] = {0, to.records, 0, 0};
    records = to.records;
    return -1;
}

}  // namespace

int check_input(crew& c, const pass_input& in, input_digests* digests, std::uint64_t& records) {
    const options& opts = *in.opts;
    input_problems problems;
    {
        static input_stream stream;
        if (!open_input(opts.tariffs_path, stream)) return exit_unusable;
        input_source source{stream.in, digests != nullptr ? &digests->tariffs : nullptr, delimiter_of(opts)};
        std::vector<tariff_bytes> tariffs;
        read_tariffs(opts.tariffs_path, source, format_of(opts), tariffs, problems);
        close_input(stream);
        if (report_read_failure(opts.tariffs_path, source)) return exit_unusable;
        c.shared->tariff_count = static_cast<std::uint32_t>(tariffs.size());
        std::copy(tariffs.begin(), tariffs.end(), c.shared->tariffs);
    }
    output_file spool;
    spool.path = "the spool file";
    spool.fd = in.spools[0];
    buffer_output(spool);
    c.shared->segment_count = 0;
    input_digest* const digest = digests != nullptr ? &digests->cdrs : nullptr;
    const int status = in.cdrs_fd >= 0 ? check_in_pieces(c, in, digest, problems, records, spool)
                                       : check_in_one_stream(c, opts, digest, problems, records, spool);
    if (status >= 0) return status;
    if (problems.count != 0) {
        for (const std::string& message : problems.shown) std::fprintf(stderr, "%s\n", message.c_str());
        std::fprintf(stderr, "kavren-rate: %zu problem%s in the input; nothing rated\n", problems.count,
                     problems.count == 1 ? "" : "s");
        return exit_unusable;
    }
    return -1;
}

task_reply scan_piece(const crew& c, const pass_input& in, const task& t) {
    static char bytes[1 << 20];
    task_reply reply;
    // A CR is a line end unless an LF follows it, in this piece or as the
    // next piece's first byte.
    quote_count count;
    std::atomic<std::uint64_t>* const progress = progress_word(c);
    for (std::uint64_t at = t.first; at < t.end;) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof bytes, t.end - at));
        if (!read_at(in.cdrs_fd, bytes, size, at)) {
            cannot_read(in, errno);
            return reply;
        }
        count_quotes_and_line_ends(count, bytes, size);
        if (progress != nullptr) progress->fetch_add(1, std::memory_order_relaxed);
        at += size;
    }
    std::uint64_t& quotes = count.quotes;
    std::uint64_t& line_ends = count.line_ends;
    if (count.cr) {
        char next = 0;
        struct stat st;
        if (fstat(in.cdrs_fd, &st) != 0 || (t.end < static_cast<std::uint64_t>(st.st_size) && !read_at(in.cdrs_fd, &next, 1, t.end))) {
            cannot_read(in, errno);
            return reply;
        }
        line_ends += next != '\n';
    }
    return good_reply(scan_values{quotes, line_ends});
}

task_reply check_piece(const crew& c, const pass_input& in, const task& t, output_file& spool) {
    const options& opts = *in.opts;
    task_reply reply;
    struct stat st;
    if (fstat(in.cdrs_fd, &st) != 0) {
        cannot_read(in, errno);
        return reply;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    input_problems problems;
    input_source source{nullptr, nullptr, delimiter_of(opts)};
    source.fd = in.cdrs_fd;
    source.progress = progress_word(c);
    spooled to{&spool};
    const std::uint64_t spool_offset = spool.length;
    bool good = true;
    if (format_of(opts) == input_format::csv) {
        // The first piece starts just after the header's line end, a start
        // of records like any other.
        const auto start = detail_of<piece_start>(t);
        std::uint64_t begin = t.first, end = size, skipped = 0, unused = 0;
        const bool inside = start.quotes_before % 2 == 1;
        if (!record_start(in.cdrs_fd, t.first, size, inside, begin, skipped) ||
            (t.end < size && !record_start(in.cdrs_fd, t.end, size, inside != (start.quotes_in_piece % 2 == 1), end, unused))) {
            cannot_read(in, errno);
            return reply;
        }
        if (begin < end) {
            source.offset = begin;
            source.end = end;
            csv_header header = c.shared->header;
            good = read_cdr_range(opts.cdrs_path, source, header, start.lines_before + skipped, spool_row, &to, problems);
        }
    } else {
        source.offset = t.first;
        source.end = t.end;
        read_cdr_records(opts.cdrs_path, source, t.first / kavren::cdr_row::size, spool_row, &to, problems);
    }
    if (source.read_failed) {
        cannot_read(in, source.read_errno);
        return reply;
    }
    if (!drain(spool)) {
        report_spool_failure(spool, to.records);
        return reply;
    }
    char* at = slot_at(c, t.slot);
    for (const std::string& message : problems.shown) {
        const auto length = static_cast<std::uint32_t>(message.size());
        std::memcpy(at, &length, sizeof length);
        std::memcpy(at + 4, message.data(), length);
        at += 4 + length;
    }
    return good_reply(check_values{to.records, c.self, spool_offset, problems.count, problems.shown.size(), good ? 1u : 0u});
}

void name_piece(const pass_input& in, const task& range, char* text, std::size_t size) {
    std::snprintf(text, size, "held bytes %llu to %llu of %s", static_cast<unsigned long long>(range.first),
                  static_cast<unsigned long long>(range.end), in.opts->cdrs_path.c_str());
}

}  // namespace kavren_rate
