#include "input_readers.h"

#include <csv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "csv_lines.h"
#include "decimal.h"
#include "quote_scan.h"

#include <unistd.h>

namespace kavren_rate {

using kavren::binary_item;

void input_problems::add(std::string_view file, std::size_t line, std::string_view field, std::string_view what) {
    if (count++ < shown_limit) {
        std::string message;
        message.append(file).append(":").append(std::to_string(line)).append(": ");
        message.append(field).append(": ").append(what);
        shown.push_back(std::move(message));
    }
}

char* put_shown_problems(char* at, const input_problems& problems) {
    for (const std::string& message : problems.shown) {
        const auto length = static_cast<std::uint32_t>(message.size());
        std::memcpy(at, &length, sizeof length);
        std::memcpy(at + 4, message.data(), length);
        at += 4 + length;
    }
    return at;
}

void take_shown_problems(const char* at, std::size_t shown, std::size_t count, input_problems& into) {
    for (std::size_t i = 0; i < shown; ++i) {
        std::uint32_t size;
        std::memcpy(&size, at, sizeof size);
        if (into.shown.size() < input_problems::shown_limit) into.shown.emplace_back(at + 4, size);
        at += 4 + size;
    }
    into.count += count;
}

void say_problem_count(const input_problems& problems) {
    std::fprintf(stderr, "kavren-rate: %zu problem%s in the input; nothing rated\n", problems.count,
                 problems.count == 1 ? "" : "s");
}

namespace {

// Bytes from the source, fed to its digest; false at the end or on an error.
std::size_t read_bytes(input_source& source, void* into, std::size_t size) {
    std::size_t got;
    if (source.in != nullptr) {
        got = std::fread(into, 1, size, source.in);
        if (got < size && std::ferror(source.in)) {
            source.read_failed = true;
            source.read_errno = errno;
        }
    } else {
        got = 0;
        while (got < size && source.offset < source.end) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - got, source.end - source.offset));
            const ssize_t n = pread(source.fd, static_cast<char*>(into) + got, want, static_cast<off_t>(source.offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                source.read_failed = true;
                source.read_errno = n < 0 ? errno : EIO;
                break;
            }
            got += static_cast<std::size_t>(n);
            source.offset += static_cast<std::uint64_t>(n);
        }
    }
    if (source.digest != nullptr) source.digest->add(into, got);
    if (source.progress != nullptr) source.progress->fetch_add(1, std::memory_order_relaxed);
    return got;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Characters that show nothing, or change how the text around them shows:
// a byte-order mark, zero-width and direction marks, soft hyphen and the
// other format characters.
bool invisible(std::uint32_t code) {
    return code == 0xAD || code == 0x61C || code == 0x180E || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF ||
           (code >= 0xFFF9 && code <= 0xFFFB);
}

// A name from the input as a message shows it: printable ASCII and whole
// UTF-8 characters as they are; control bytes, bytes that are not UTF-8,
// characters that show nothing (a second byte-order mark) and a backslash
// as \xNN a byte; cut after 32 bytes, with "..." to say so.
std::string shown_name(std::string_view name) {
    constexpr std::size_t shown_bytes = 32;
    std::string shown;
    std::size_t at = 0;
    while (at < name.size() && at < shown_bytes) {
        const auto byte = static_cast<unsigned char>(name[at]);
        // The length of the UTF-8 character starting here, 0 if it is none.
        std::size_t length = byte >= 0x20 && byte < 0x7F && byte != '\\' ? 1 : 0;
        if (byte >= 0xC2 && byte <= 0xF4) {
            const std::size_t need = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
            std::uint32_t code = byte & (0x7Fu >> need);
            std::size_t i = 1;
            for (; i < need && at + i < name.size() && (static_cast<unsigned char>(name[at + i]) & 0xC0) == 0x80; ++i) {
                code = code << 6 | (static_cast<unsigned char>(name[at + i]) & 0x3Fu);
            }
            const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (i == need && code >= least[need] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF) &&
                (code < 0x80 || code > 0x9F) && !invisible(code)) {
                length = need;
            }
        }
        if (length == 0) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
            length = 1;
        } else {
            shown.append(name.substr(at, length));
        }
        at += length;
    }
    if (at < name.size()) shown += "...";
    return shown;
}

// What a text field is padded with, for the widest of them.
constexpr char spaces[16 + 1] = "                ";

enum class column_kind {
    text,        // up to `width` bytes, padded with spaces
    exact_text,  // exactly `width` bytes
    number,      // a whole number that the field's `width` bytes can hold
};

struct column {
    const char* name;
    std::size_t offset;
    std::size_t width;
    column_kind kind;
    bool required;
};

// A required number column stored into the binary field `item`.
constexpr column number_column(const char* name, binary_item item) {
    return {name, item.offset, item.width, column_kind::number, true};
}

constexpr column tariff_columns[] = {
    {"code", kavren::tariff_row::code_offset, kavren::tariff_row::code_width, column_kind::text, true},
    {"text", kavren::tariff_row::text_offset, kavren::tariff_row::text_width, column_kind::text, true},
    number_column("base_rate", kavren::tariff_row::base_rate),
    number_column("included_minutes", kavren::tariff_row::included_minutes),
    number_column("overage_rate", kavren::tariff_row::overage_rate),
    number_column("surcharge_rate", kavren::tariff_row::surcharge_rate),
    number_column("flat_charge", kavren::tariff_row::flat_charge),
    number_column("volume_rate", kavren::tariff_row::volume_rate),
};

constexpr column cdr_columns[] = {
    {"id", kavren::cdr_row::id_offset, kavren::cdr_row::id_width, column_kind::text, true},
    number_column("duration", kavren::cdr_row::duration),
    {"call_type", kavren::cdr_row::call_type_offset, kavren::cdr_row::call_type_width, column_kind::exact_text, true},
    {"surcharge_flag", kavren::cdr_row::surcharge_flag_offset, 1, column_kind::text, true},
    {"text_b", kavren::cdr_row::text_b_offset, kavren::cdr_row::text_b_width, column_kind::text, false},
    {"text_c", kavren::cdr_row::text_c_offset, kavren::cdr_row::text_c_width, column_kind::text, false},
    {"text_d", kavren::cdr_row::text_d_offset, kavren::cdr_row::text_d_width, column_kind::text, false},
};

// The spaces a text field is padded with come from `spaces`.
template <std::size_t Count>
constexpr bool texts_fit_spaces(const column (&columns)[Count]) {
    for (const column& col : columns) {
        if (col.kind != column_kind::number && col.width > sizeof spaces - 1) return false;
    }
    return true;
}
static_assert(texts_fit_spaces(tariff_columns) && texts_fit_spaces(cdr_columns));

constexpr std::size_t max_tariffs = kavren::shared_block::tariff_capacity;

// The largest number a number column's binary field holds.
constexpr std::uint64_t largest_number(const column& col) { return (std::uint64_t{1} << (8 * col.width)) - 1; }

// What is wrong with a field, if anything.
enum class field_fault { none, wrong_width, too_long, not_whole, too_large };

// Checks one field and, when it is good, writes it into the row.
[[gnu::always_inline]] inline field_fault put_field(const column& col, std::string_view value, std::uint8_t* row) {
    if (col.kind == column_kind::number) {
        const decimal number = parse_decimal(value, largest_number(col));
        if (number.status == decimal::not_whole) return field_fault::not_whole;
        if (number.status == decimal::too_large) return field_fault::too_large;
        kavren::store_number(row, binary_item{col.offset, static_cast<std::uint8_t>(col.width), 0, false}, number.value);
        return field_fault::none;
    }
    if (col.kind == column_kind::exact_text && value.size() != col.width) return field_fault::wrong_width;
    if (value.size() > col.width) return field_fault::too_long;
    copy_short(row + col.offset, spaces, col.width);
    copy_short(row + col.offset, value.data(), value.size());
    return field_fault::none;
}

// The message of a field's fault, made apart from the check so that it
// stays off the path of good fields.
[[gnu::noinline, gnu::cold]] void add_field_problem(const column& col, field_fault fault, std::string_view file,
                                                    std::size_t line, input_problems& problems) {
    const std::string width = std::to_string(col.width);
    switch (fault) {
        case field_fault::none: break;
        case field_fault::wrong_width: problems.add(file, line, col.name, "must be " + width + " bytes"); break;
        case field_fault::too_long: problems.add(file, line, col.name, "longer than " + width + " bytes"); break;
        case field_fault::not_whole: problems.add(file, line, col.name, "not a whole number"); break;
        case field_fault::too_large:
            problems.add(file, line, col.name, "above " + std::to_string(largest_number(col)));
            break;
    }
}

// A quoted field still open at a line end after `field_bound` bytes (a
// quote left open swallows the lines after it), or a record whose lines run
// past `record_bound`, stops the walk at once (input_readers.h), so that
// memory stays flat whatever the input. An unquoted field ends with its
// line, so the spaces around it and a number's leading zeros count only
// towards the record's bound, as they would if the line were split in place.
constexpr std::size_t field_bound = csv_field_bound;
constexpr std::size_t record_bound = csv_record_bound;

// libcsv grows a field's buffer through this function. With the bounds
// above a field never comes near this one; should it, the parser stops as
// if out of memory, and the flag tells that apart from memory really
// running out.
constexpr std::size_t buffer_bound = 2 * (field_bound + record_bound);
bool buffer_bound_reached = false;
void* bounded_realloc(void* old, std::size_t size) {
    if (size > buffer_bound) {
        buffer_bound_reached = true;
        return nullptr;
    }
    return std::realloc(old, size);
}

// What libcsv's callbacks share while a file is walked. The fields of the
// current record are the first `count` of `fields`, whose strings are kept
// from record to record so that their storage is reused.
template <typename Handler>
struct csv_walk {
    Handler& on_record;
    std::vector<std::string> fields;
    std::size_t count = 0;
    std::size_t current_line = 0;  // the line being fed to the parser
    std::size_t record_line = 0;   // the line on which the current record began; 0 between records
    std::size_t field_line = 0;    // the line on which the current field began
    std::size_t record_bytes = 0;  // bytes of the current record fed so far
};

template <typename Handler>
void on_csv_field(void* text, std::size_t length, void* data) {
    auto* walk = static_cast<csv_walk<Handler>*>(data);
    if (walk->count == walk->fields.size()) walk->fields.emplace_back();
    walk->fields[walk->count++].assign(static_cast<const char*>(text), length);
    walk->field_line = walk->current_line;  // the next field begins after this one's separator
}

template <typename Handler>
void on_csv_record_end(int, void* data) {
    auto* walk = static_cast<csv_walk<Handler>*>(data);
    walk->on_record(walk->record_line != 0 ? walk->record_line : walk->current_line, walk->fields.data(), walk->count);
    walk->count = 0;
    walk->record_line = 0;
    walk->record_bytes = 0;
}

// Quote-free lines swept straight into their rows (csv_lines.h), once the
// header has said where each column stands: `ready` then, while rows are
// still taken.
// A row is swept into `row`, or, with `place` (input_source's row_place),
// into the row at *place.
template <std::size_t RowSize>
struct row_sweep {
    row_layout layout;
    std::array<std::uint8_t, RowSize> blank{};  // the blank row, the header's text fields padded
    std::array<std::uint8_t, RowSize> row{};
    std::uint8_t* const* place = nullptr;
    bool ready = false;
};

// Between tab-separated fields only spaces are trimmed (libcsv trims
// spaces and tabs by default).
int is_space_tab_delimited(unsigned char c) { return c == ' '; }

// A UTF-8 byte-order mark is the input's, before its first byte alone: a
// stream read from its start, or a file read from offset 0. A walk from
// anywhere else (a piece, a shard's part, either pass) starts inside the
// file, where the same three bytes open a record's first field.
bool starts_the_input(const input_source& source) { return source.in != nullptr || source.offset == 0; }

// Walks a CSV file record by record with libcsv (strict about quotes),
// feeding it a line at a time so that each record knows its line. Lines end
// in LF, CRLF or a lone CR. A UTF-8 byte-order mark at the input's start
// is skipped.
//
// From a record boundary inside a file, `lines_before` counts the lines
// before it. With `prefix`, the walk stops at the end of the first line
// that completes the header outside quotes, and says how many bytes it took.
struct csv_prefix {
    const bool* header_seen;
    std::uint64_t quotes = 0;  // quote bytes so far: odd inside a quoted field
    std::uint64_t taken = 0;   // bytes up to the line's end
    std::size_t lines = 0;     // lines up to there
    bool stopped = false;      // false: the walk reached the end of the file
};

// The header's prefix ends at the end of line `lines`: the walk stops there.
void end_prefix(csv_prefix& prefix, std::size_t lines) {
    prefix.stopped = true;
    prefix.lines = lines;
}

// The `size` bytes of a line up to `piece_end` taken into the prefix, their
// quotes counted: true when `line_ended` and the line completes the header
// outside quotes.
bool completes_header(csv_prefix& prefix, const char* piece_end, std::size_t size, bool line_ended) {
    prefix.quotes += static_cast<std::uint64_t>(std::count(piece_end - size, piece_end, '"'));
    prefix.taken += size;
    return line_ended && *prefix.header_seen && prefix.quotes % 2 == 0;
}

// Where the bytes from `at` that libcsv is fed at once stop: at the first
// line end (`line_end` true), which after a quote libcsv may take into the
// field, else where the record's bound or the chunk's `end` cuts them. The
// room is what the record has left, or before a record begins what the
// line's `line_blanks` left.
template <typename Handler>
const char* csv_piece_stop(const csv_walk<Handler>& walk, std::size_t line_blanks, const char* at, const char* end,
                           bool& line_end) {
    std::size_t room = record_bound + 1;
    if (walk.record_line != 0) {
        room -= walk.record_bytes;
    } else if (line_blanks <= record_bound) {
        room -= line_blanks;
    }
    const char* const limit = at + std::min<std::size_t>(static_cast<std::size_t>(end - at), room);
    const char* stop = find_line_end_or_quote(at, limit);
    while (stop < limit && *stop != '\n' && *stop != '\r') ++stop;
    line_end = stop < limit;
    return stop;
}

// Whether the bytes from `at` to `stop` hold more than blanks (spaces, and
// tabs unless they delimit): a record begins on the first such line, from
// its start; libcsv passes over the others.
bool more_than_blanks(const char* at, const char* stop, char delimiter) {
    while (at < stop && (*at == ' ' || (*at == '\t' && delimiter != '\t'))) ++at;
    return at < stop;
}

// What stopped a walk before its end, at its record or line: `problem`
// (the walk's own), a quoted field past its bound, a record past its bound
// (libcsv's buffer), or libcsv's error.
template <typename Handler>
void add_walk_problem(std::string_view file, const csv_walk<Handler>& walk, csv_parser& parser, const std::string& problem,
                      bool quote_left_open, input_problems& problems) {
    if (!problem.empty()) {
        problems.add(file, walk.record_line, "csv", problem);
    } else if (quote_left_open) {
        problems.add(file, walk.field_line, "csv",
                     "a field runs past " + std::to_string(field_bound) + " bytes (a quote left open?)");
    } else if (csv_error(&parser) == CSV_ENOMEM && buffer_bound_reached) {
        problems.add(file, walk.record_line, "csv", "a record runs past " + std::to_string(record_bound) + " bytes");
    } else {
        problems.add(file, walk.current_line, "csv", csv_strerror(csv_error(&parser)));
    }
}

// The walk itself. Plainly good quote-free lines between records go from
// `sweep`, once it is ready, straight to `add_swept` as rows; the other
// lines' records to `on_record` as fields.
template <typename Handler, typename Sweep, typename AddSwept>
bool walk_csv(std::string_view file, input_source& source, input_problems& problems, Handler& on_record, Sweep& sweep,
              AddSwept& add_swept, std::size_t lines_before = 0, csv_prefix* prefix = nullptr) {
    csv_walk<Handler> walk{on_record, {}};
    walk.current_line = lines_before;
    csv_parser parser;
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
        problems.add(file, 1, "csv", "out of memory");
        return false;
    }
    csv_set_delim(&parser, static_cast<unsigned char>(source.delimiter));
    if (source.delimiter == '\t') csv_set_space_func(&parser, is_space_tab_delimited);
    csv_set_realloc_func(&parser, bounded_realloc);
    buffer_bound_reached = false;
    auto feed = [&](const char* bytes, std::size_t size) {
        return csv_parse(&parser, bytes, size, on_csv_field<Handler>, on_csv_record_end<Handler>, &walk) == size;
    };
    // Read in large chunks and fed to the parser a line (or, for a line
    // longer than any record, the start of one) at a time.
    constexpr std::size_t chunk_size = 1 << 20;
    static char chunk[chunk_size + sweep_overread];  // one a process, for one call at a time: not reentrant
    std::string_view plain_fields[plain_line_fields];
    std::string problem;  // what stopped the walk at its record, when not libcsv
    bool quote_left_open = false;  // a quoted field ran past its bound
    bool good = true;
    bool line_start = true;
    bool after_cr = false;  // a chunk ended in CR: an LF starting the next belongs to it
    bool prefix_at_end = false;  // the header's line ended at the chunk's end, in a CR
    // A record's bytes count from its line's start, blanks included, to
    // the line end that ends it, wherever the reads cut it. Bytes of a
    // record (or of a line between records) are fed at most up to the one
    // that takes it past its bound, so that the bound and a CSV error are
    // told in the order their bytes come. `line_end_bytes` are the line end
    // that the bytes end with, if any: the record's own only inside quotes.
    // False when either stops the walk.
    std::size_t line_blanks = 0;  // the blanks that begin the line, while no record has begun on it
    auto feed_counted = [&](const char* bytes, std::size_t size, std::size_t line_end_bytes) {
        const std::size_t line = walk.record_line, before = walk.record_bytes;
        bool past = line != 0 && (walk.record_bytes += size - line_end_bytes) > record_bound;
        // Blanks alone may have taken the record past its bound already.
        if ((line == 0 || before <= record_bound) && !feed(bytes, size)) return false;
        if (!past && walk.record_line != 0) past = (walk.record_bytes += line_end_bytes) > record_bound;
        if (!past) return true;
        problem = "a record runs past " + std::to_string(record_bound) + " bytes";
        walk.record_line = line;  // libcsv may have ended the record at its last byte
        return false;
    };
    bool first_read = starts_the_input(source);
    std::size_t got;
    while (good && (got = read_bytes(source, chunk, chunk_size)) > 0) {
        const char* at = chunk;
        const char* const end = chunk + got;
        if (first_read && got >= 3 && std::memcmp(chunk, "\xEF\xBB\xBF", 3) == 0) at += 3;
        if (prefix != nullptr && first_read) prefix->taken = static_cast<std::uint64_t>(at - chunk);
        first_read = false;
        if (after_cr && *at == '\n') {
            good = feed_counted(at++, 1, 1);
            if (prefix != nullptr) ++prefix->taken;
        }
        after_cr = false;
        if (prefix != nullptr && prefix_at_end) {
            // The header's line ended in a CR at the end of the last chunk,
            // and the LF that may follow it is now taken too.
            end_prefix(*prefix, walk.current_line);
            break;
        }
        while (good && at < end) {
            if (sweep.ready && line_start && walk.record_line == 0 && prefix == nullptr) {
                // Plainly good lines, one sweep each; the first line that
                // is not is walked below.
                const std::size_t lines_then = walk.current_line;
                at = sweep_plain_lines(at, end, source.delimiter, sweep.layout, sweep.blank, sweep.row, sweep.place,
                                       walk.current_line, add_swept);
                if (walk.current_line != lines_then) walk.field_line = walk.current_line;
                if (at == end) break;
            }
            // A line without quotes, between records: its fields, split in
            // place, go to the record's check as libcsv's would, on the
            // line libcsv gives it.
            std::size_t plain_count = 0;
            const char* stop = source.plain_lines && line_start && walk.record_line == 0
                                   ? split_plain_line(at, end, source.delimiter, plain_fields, plain_count)
                                   : nullptr;
            const bool plain = stop != nullptr;
            bool line_end = true;
            if (!plain) stop = csv_piece_stop(walk, line_blanks, at, end, line_end);
            const char* piece_end = stop;
            if (line_end) {
                if (*stop == '\r' && stop + 1 == end) after_cr = true;
                piece_end = stop + (*stop == '\r' && stop + 1 < end && stop[1] == '\n' ? 2 : 1);
            }
            if (line_start) ++walk.current_line;
            const auto size = static_cast<std::size_t>(piece_end - at);
            if (plain) {
                if (plain_count != 0) {
                    walk.on_record(walk.current_line, plain_fields, plain_count);
                    walk.field_line = walk.current_line;
                }
            } else {
                if (walk.record_line == 0) {
                    if (more_than_blanks(at, stop, source.delimiter)) {
                        walk.record_line = walk.field_line = walk.current_line;
                        walk.record_bytes = line_blanks;
                    } else {
                        line_blanks += size;
                    }
                }
                // The record's bound before the field's.
                good = feed_counted(at, size, static_cast<std::size_t>(piece_end - stop));
                if (good && line_end && parser.quoted != 0 && parser.entry_pos > field_bound) {
                    // Still inside quotes at the line's end: the line end
                    // went into the field.
                    quote_left_open = true;
                    good = false;
                }
            }
            line_start = line_end;
            if (line_start) line_blanks = 0;
            at = piece_end;
            if (prefix != nullptr && completes_header(*prefix, piece_end, size, line_start)) {
                if (after_cr) {
                    prefix_at_end = true;  // an LF may start the next chunk
                    break;
                }
                end_prefix(*prefix, walk.current_line);
                break;
            }
        }
        if (prefix != nullptr && prefix->stopped) break;
    }
    // The header's line was the file's last.
    if (prefix != nullptr && prefix_at_end && !prefix->stopped) end_prefix(*prefix, walk.current_line);
    const bool at_end = prefix == nullptr || !prefix->stopped;
    if (good && at_end && csv_fini(&parser, on_csv_field<Handler>, on_csv_record_end<Handler>, &walk) != 0) {
        // A quote still open at the end of the file: where its field began.
        problems.add(file, walk.field_line, "csv", csv_strerror(csv_error(&parser)));
        good = false;
    } else if (!good || !problem.empty()) {
        add_walk_problem(file, walk, parser, problem, quote_left_open, problems);
    }
    const bool finished = good && problem.empty();
    csv_free(&parser);
    return finished;
}

// One column of a row: missing, or its field checked and, when good,
// written into the row. False when there is a problem.
template <typename Field>
[[gnu::always_inline]] inline bool put_column(const column& col, int position, const Field* fields,
                                              std::size_t field_count, std::uint8_t* row, std::string_view file,
                                              std::size_t line, input_problems& problems) {
    if (position == -1) return true;
    const auto at = static_cast<std::size_t>(position);
    if (at >= field_count) {
        problems.add(file, line, col.name, "missing");
        return false;
    }
    const field_fault fault = put_field(col, fields[at], row);
    if (fault == field_fault::none) return true;
    add_field_problem(col, fault, file, line, problems);
    return false;
}

// The columns of a row in the order of `Columns`, the order in which its
// problems are told; each column's code made for its own kind and width.
template <const auto& Columns, typename Field, std::size_t... C>
[[gnu::always_inline]] inline bool put_row(const Field* fields, std::size_t field_count, const std::array<int, csv_header::max_columns>& position_of,
             std::uint8_t* row, std::string_view file, std::size_t line, input_problems& problems,
             std::index_sequence<C...>) {
    bool good = true;
    ((good &= put_column(Columns[C], position_of[C], fields, field_count, row, file, line, problems)), ...);
    return good;
}

// Whether none of a first line's fields is the name of a column.
template <const auto& Columns, typename Field>
bool names_no_column(const Field* fields, std::size_t field_count) {
    for (std::size_t f = 0; f < field_count; ++f) {
        for (const column& col : Columns) {
            if (same_name(fields[f], col.name)) return false;
        }
    }
    return true;
}

// The columns a file must name, in the order of the block's fields.
template <const auto& Columns>
std::string required_names() {
    std::string names;
    for (const column& col : Columns) {
        if (!col.required) continue;
        if (!names.empty()) names += ", ";
        names += col.name;
    }
    return names;
}

// Reads a CSV file whose header names its columns; each good row is added
// through `add_row`, which returns false when the table is full.
//
// `header` is the file's header as read so far: a walk over a range after
// the header starts with it read. False when the walk stopped at a CSV error.
template <std::size_t RowSize, const auto& Columns, typename AddRow>
bool read_csv(std::string_view file, input_source& source, const std::array<std::uint8_t, RowSize>& blank_row,
              AddRow& add_row, input_problems& problems, csv_header& header, std::size_t lines_before = 0,
              csv_prefix* prefix = nullptr) {
    constexpr std::size_t ColumnCount = std::size(Columns);
    const auto& columns = Columns;
    static_assert(ColumnCount <= csv_header::max_columns);
    bool& have_header = header.have;
    bool table_full = false;
    auto& position_of = header.position_of;  // column -> field position, -1 if absent
    std::size_t& header_width = header.width;
    row_sweep<RowSize> sweep;
    // The sweep's layout, from the header.
    const auto lay_out = [&] {
        if (!source.plain_lines || !source.swept_lines || header.names_none) return;
        sweep.blank = blank_row;
        for (std::size_t c = 0; c < ColumnCount; ++c) {
            if (position_of[c] == -1) continue;
            const column& col = columns[c];
            const auto at = static_cast<std::size_t>(position_of[c]);
            sweep.layout.least_fields = std::max(sweep.layout.least_fields, at + 1);
            if (at >= row_layout::places_held) continue;  // no line swept reaches it
            row_layout::place& place = sweep.layout.places[at];
            place.number = col.kind == column_kind::number;
            place.offset = static_cast<std::uint8_t>(col.offset);
            place.width = static_cast<std::uint8_t>(col.width);
            place.least = col.kind == column_kind::exact_text ? place.width : 0;
            if (col.kind != column_kind::number) std::memset(sweep.blank.data() + col.offset, ' ', col.width);
        }
        // The usual columns, in their usual order, and no others.
        sweep.layout.usual_order = source.usual_order_lines && &columns[0] == &cdr_columns[0] && header_width == 4;
        for (std::size_t c = 0; c < 4 && sweep.layout.usual_order; ++c) {
            sweep.layout.usual_order = position_of[c] == static_cast<int>(c);
        }
        sweep.row = sweep.blank;
        if constexpr (RowSize == kavren::cdr_row::size) sweep.place = source.row_place;
        sweep.ready = true;
    };
    auto add_swept = [&](std::size_t line, const std::array<std::uint8_t, RowSize>& row) {
        if (add_row(line, row)) return true;
        table_full = true;
        sweep.ready = false;
        return false;
    };
    if (have_header) lay_out();
    auto on_record = [&](std::size_t line, const auto* fields, std::size_t field_count) {
        if (!have_header) {
            have_header = true;
            header_width = field_count;
            position_of.fill(-1);
            // A first line that names no column is a file without its
            // header (its first row read as one): one message that says
            // what the line must hold, and none about the rows, which are
            // only counted.
            if (names_no_column<Columns>(fields, field_count)) {
                problems.add(file, line, "header", "names no column; the first line must name the columns: " +
                                                       required_names<Columns>());
                header.names_none = true;
                return;
            }
            for (std::size_t f = 0; f < field_count; ++f) {
                std::size_t c = 0;
                while (c < ColumnCount && !same_name(fields[f], columns[c].name)) ++c;
                if (fields[f].empty()) {
                    problems.add(file, line, "header", "column " + std::to_string(f + 1) + " has an empty name");
                } else if (c == ColumnCount) {
                    problems.add(file, line, shown_name(fields[f]), "unknown column");
                } else if (position_of[c] != -1) {
                    problems.add(file, line, shown_name(fields[f]), "column named twice");
                } else {
                    position_of[c] = static_cast<int>(f);
                }
            }
            for (std::size_t c = 0; c < ColumnCount; ++c) {
                if (columns[c].required && position_of[c] == -1) problems.add(file, line, columns[c].name, "missing column");
            }
            lay_out();
            return;
        }
        if (table_full) return;
        if (header.names_none) {
            if (!add_row(line, blank_row)) table_full = true;
            return;
        }
        if (field_count > header_width) {
            problems.add(file, line, "row", "more fields than the header's " + std::to_string(header_width));
            return;
        }
        std::array<std::uint8_t, RowSize> row = blank_row;
        const bool good = put_row<Columns>(fields, field_count, position_of, row.data(), file, line, problems,
                                           std::make_index_sequence<ColumnCount>());
        if (good && !add_row(line, row)) table_full = true, sweep.ready = false;
    };
    if (prefix != nullptr) prefix->header_seen = &have_header;
    const bool good = walk_csv(file, source, problems, on_record, sweep, add_swept, lines_before, prefix);
    if (!have_header && (prefix == nullptr || !prefix->stopped)) problems.add(file, 1, "header", "missing");
    return good;
}

// Splits a file of fixed-length records into rows.
template <std::size_t RowSize, typename AddRow>
void read_records(std::string_view file, input_source& source, AddRow& add_row, input_problems& problems,
                  std::size_t whole = 0) {
    // Read a large block of rows at a time; a row cut by the block's end
    // is completed by the next read.
    static std::uint8_t chunk[(1 << 20) / RowSize * RowSize];  // one a process, for one call at a time: not reentrant
    std::array<std::uint8_t, RowSize> row;
    std::size_t held = 0;
    std::size_t got;
    while ((got = read_bytes(source, chunk + held, sizeof chunk - held)) > 0) {
        held += got;
        std::size_t at = 0;
        for (; at + RowSize <= held; at += RowSize) {
            std::memcpy(row.data(), chunk + at, RowSize);
            if (!add_row(++whole, row)) return;
        }
        std::memmove(chunk, chunk + at, held - at);
        held -= at;
    }
    if (held != 0 && !source.read_failed) {
        problems.add(file, whole + 1, "record",
                     "incomplete: " + std::to_string(held) + " of " + std::to_string(RowSize) + " bytes");
    }
}

// The CDR readers' rows handed to the caller's sink, which takes every one.
auto cdr_rows_to(cdr_sink on_row, void* context) {
    return [on_row, context](std::size_t, const cdr_bytes& row) {
        on_row(row, context);
        return true;
    };
}

// A CDR row with nothing in it, which a CSV record's fields fill.
cdr_bytes blank_cdr() {
    cdr_bytes blank;
    kavren::clear_cdr_row(blank.data());
    return blank;
}

}  // namespace

void read_tariffs(std::string_view file, input_source& source, input_format format, std::vector<tariff_bytes>& tariffs,
                  input_problems& problems) {
    const std::size_t before = tariffs.size();
    std::array<std::size_t, max_tariffs> lines{};  // where each row stands
    csv_header header;
    auto add_row = [&](std::size_t line, const tariff_bytes& row) {
        // A file without its header has its one problem said already.
        if (header.names_none) return true;
        const std::size_t count = tariffs.size() - before;
        if (count == max_tariffs) {
            problems.add(file, line, "tariff", "more than five tariffs");
            return false;
        }
        // The module takes the first row with a code; another with that
        // code would never be used.
        for (std::size_t t = 0; t < count; ++t) {
            const auto& earlier = tariffs[before + t];
            if (std::equal(row.begin() + kavren::tariff_row::code_offset,
                           row.begin() + kavren::tariff_row::code_offset + kavren::tariff_row::code_width,
                           earlier.begin() + kavren::tariff_row::code_offset)) {
                problems.add(file, line, "code",
                             "given twice (first " + std::string(format == input_format::csv ? "on line " : "in record ") +
                                 std::to_string(lines[t]) + ")");
                break;
            }
        }
        lines[count] = line;
        tariffs.push_back(row);
        return true;
    };
    if (format == input_format::csv) {
        tariff_bytes blank{};
        read_csv<kavren::tariff_row::size, tariff_columns>(file, source, blank, add_row, problems, header);
    } else {
        read_records<kavren::tariff_row::size>(file, source, add_row, problems);
    }
    if (tariffs.size() == before && problems.count == 0 && !source.read_failed) {
        problems.add(file, 1, "tariff", "no tariff rows");
    }
}

void read_cdrs(std::string_view file, input_source& source, input_format format, cdr_sink on_row, void* context,
               input_problems& problems) {
    auto add_row = cdr_rows_to(on_row, context);
    if (format == input_format::csv) {
        const cdr_bytes blank = blank_cdr();
        csv_header header;
        read_csv<kavren::cdr_row::size, cdr_columns>(file, source, blank, add_row, problems, header);
    } else {
        read_records<kavren::cdr_row::size>(file, source, add_row, problems);
    }
}

std::uint64_t read_cdr_header(std::string_view file, input_source& source, csv_header& header, cdr_sink on_row,
                              void* context, input_problems& problems, bool& whole_file, std::size_t& lines) {
    auto add_row = cdr_rows_to(on_row, context);
    const cdr_bytes blank = blank_cdr();
    csv_prefix prefix{&header.have};
    const bool good = read_csv<kavren::cdr_row::size, cdr_columns>(file, source, blank, add_row, problems, header, 0,
                                                      &prefix);
    whole_file = !good || !prefix.stopped;
    lines = prefix.lines;
    return prefix.taken;
}

void read_cdr_records(std::string_view file, input_source& source, std::size_t records_before, cdr_sink on_row,
                      void* context, input_problems& problems) {
    auto add_row = cdr_rows_to(on_row, context);
    read_records<kavren::cdr_row::size>(file, source, add_row, problems, records_before);
}

bool read_cdr_range(std::string_view file, input_source& source, csv_header& header, std::size_t lines_before,
                    cdr_sink on_row, void* context, input_problems& problems) {
    auto add_row = cdr_rows_to(on_row, context);
    const cdr_bytes blank = blank_cdr();
    return read_csv<kavren::cdr_row::size, cdr_columns>(file, source, blank, add_row, problems, header, lines_before);
}

void read_cdr_records(std::string_view file, input_source& source, std::size_t records_before, row_run& run,
                      input_problems& problems) {
    auto add_row = [&run](std::size_t, const cdr_bytes& row) {
        put_in_run(run, row);
        return true;
    };
    read_records<kavren::cdr_row::size>(file, source, add_row, problems, records_before);
}

bool read_cdr_range(std::string_view file, input_source& source, csv_header& header, std::size_t lines_before,
                    row_run& run, input_problems& problems) {
    source.row_place = &run.next;
    auto add_row = [&run](std::size_t, const cdr_bytes& row) {
        put_in_run(run, row);
        return true;
    };
    const cdr_bytes blank = blank_cdr();
    return read_csv<kavren::cdr_row::size, cdr_columns>(file, source, blank, add_row, problems, header, lines_before);
}

}  // namespace kavren_rate
