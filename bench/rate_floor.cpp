// rate-floor: the least a program needs for kavren-rate's job, so that the
// benchmark can tell how far kavren-rate is from it. One plain process, one
// thread, no module, no runtime: it reads a quote-free CDR file (as the
// generator writes it) and the tariffs, rates each record by the module's
// rules, in calls of aligned groups of --batch records, and writes the same
// three outputs byte for byte: the module's report lines with the closing
// line, the bills and the rejects.
//
// It may rate a slice of the file (a byte range that starts at a line
// start, whose first record is a multiple of --batch), so that one process
// a core over the slices gives the floor on as many cores: the slices'
// outputs concatenated are one run's, and `close` sums their counts into
// the closing line, as a merge of shards does.
//
//   rate-floor --tariffs FILE --cdrs FILE [--batch N] [--checkpoint N] [--posted N]
//              [--report FILE] [--bills FILE] [--rejects FILE]
//              [--slice FROM TO FIRST_RECORD --counts FILE]
//   rate-floor slices N --cdrs FILE [--batch N]    one "FROM TO FIRST_RECORD" line a slice
//   rate-floor close [--posted N] COUNTS...        the closing line of the slices' counts
//
// Exit status: 0 all billed, 1 some records failed, 2 input it does not
// take (quotes, bad fields: a floor measures good files only) or a fault.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavren-rate/closing_line.h"
#include "shared/shared_block.h"

namespace {

[[noreturn]] void fail(const char* what, const char* detail = "") {
    std::fprintf(stderr, "rate-floor: %s%s%s\n", what, *detail != '\0' ? ": " : "", detail);
    std::exit(2);
}

// ---- output: a buffer a file, written whole when it fills

struct output {
    int fd = -1;
    char* data = nullptr;
    std::size_t used = 0;
};
constexpr std::size_t output_size = 1 << 20;
constexpr std::size_t output_room = 512;  // the most one record and its call add

void flush(output& out) {
    std::size_t done = 0;
    while (done < out.used) {
        const ssize_t n = write(out.fd, out.data + done, out.used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write", std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    out.used = 0;
}

void open_output(output& out, const char* path) {
    out.data = static_cast<char*>(std::malloc(output_size));
    if (out.data == nullptr) fail("out of memory");
    if (path == nullptr) return;
    out.fd = path[0] == '-' && path[1] == '\0' ? STDOUT_FILENO : open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out.fd < 0) fail(path, std::strerror(errno));
}

inline char* room(output& out) {
    if (output_size - out.used < output_room) flush(out);
    return out.data + out.used;
}
inline void done_at(output& out, const char* end) { out.used = static_cast<std::size_t>(end - out.data); }

template <std::size_t N>
inline char* put(char* at, const char (&text)[N]) {
    std::memcpy(at, text, N - 1);
    return at + N - 1;
}

// Two digits at a time, "00" to "99".
constexpr struct digit_pairs {
    char text[200];
    constexpr digit_pairs() : text() {
        for (int i = 0; i < 100; ++i) text[2 * i] = static_cast<char>('0' + i / 10), text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
} pairs;

inline char* put_pair(char* at, std::uint32_t value) {
    std::memcpy(at, pairs.text + 2 * value, 2);
    return at + 2;
}

inline char* put_four(char* at, std::uint32_t value) { return put_pair(put_pair(at, value / 100), value % 100); }

// `value`'s low nine digits, leading zeros and all, as the module shows numbers.
inline char* put_nine(char* at, std::uint64_t value) {
    const auto v = static_cast<std::uint32_t>(value % 1000000000);
    *at++ = static_cast<char>('0' + v / 100000000);
    const std::uint32_t rest = v % 100000000;
    return put_four(put_four(at, rest / 10000), rest % 10000);
}

// The same for the other widths the module shows.
template <int Digits>
inline char* put_fixed(char* at, std::uint64_t value) {
    if constexpr (Digits == 2) return put_pair(at, static_cast<std::uint32_t>(value % 100));
    if constexpr (Digits == 8) {
        const auto v = static_cast<std::uint32_t>(value % 100000000);
        return put_four(put_four(at, v / 10000), v % 10000);
    }
    if constexpr (Digits == 9) return put_nine(at, value);
    if constexpr (Digits == 15) {
        const std::uint64_t v = value % 1000000000000000;
        const auto high = static_cast<std::uint32_t>(v / 1000000000);
        return put_nine(put_pair(put_four(at, high / 100), high % 100), v % 1000000000);
    }
}

constexpr std::uint64_t powers_of_ten[20] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
                                             10000000000, 100000000000, 1000000000000, 10000000000000,
                                             100000000000000, 1000000000000000, 10000000000000000,
                                             100000000000000000, 1000000000000000000, 10000000000000000000u};

// How many digits `value` has (1 for 0).
inline int digits_of(std::uint64_t value) {
    value |= 1;  // the same count of digits, and 0 has one
    const int bits = 64 - __builtin_clzll(value);
    const int guess = bits * 1233 >> 12;  // log10 from log2
    return guess + (value >= powers_of_ten[guess] ? 1 : 0);
}

// A number of at most nine digits that the module showed in nine at
// `nine`, without its leading zeros, as a row shows it.
inline char* put_unpadded(char* at, const char* nine, std::uint64_t value) {
    const int size = digits_of(value);
    std::memcpy(at, nine + 9 - size, 9);
    return at + size;
}

inline char* put_plain(char* at, std::uint64_t value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

// An id as a row shows it: without its trailing spaces.
inline char* put_trimmed_id(char* at, const char* id) {
    std::memcpy(at, id, 10);
    int size = 10;
    while (size > 0 && id[size - 1] == ' ') --size;
    return at + size;
}

// ---- input

struct tariff {
    char code[3];
    std::uint64_t base_rate, included_minutes, overage_rate, surcharge_rate, flat_charge, volume_rate;
};

struct cdr {
    char id[10];  // padded with spaces
    char type[2];
    char flag;
    std::uint32_t duration;
};

bool same_name(const char* a, std::size_t n, const char* name) {
    if (std::strlen(name) != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + ('a' - 'A')) : a[i];
        if (c != name[i]) return false;
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A field's bytes without the spaces around them.
void trim(const char*& first, const char*& last) {
    while (first < last && is_blank(*first)) ++first;
    while (last > first && is_blank(last[-1])) --last;
}

// Digits alone, up to `largest`; false otherwise.
bool read_number(const char* first, const char* last, std::uint64_t largest, std::uint64_t& value) {
    if (first == last) return false;
    value = 0;
    for (; first < last; ++first) {
        const unsigned digit = static_cast<unsigned char>(*first) - unsigned{'0'};
        if (digit > 9) return false;
        value = value * 10 + digit;
        if (value > largest) {
            // leading zeros never get here; digits past the largest do
            return false;
        }
    }
    return true;
}

std::string read_whole(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path, std::strerror(errno));
    std::string text;
    char block[65536];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) text.append(block, static_cast<std::size_t>(n));
    if (n < 0) fail(path, std::strerror(errno));
    close(fd);
    return text;
}

// The tariffs file: a header, then one to five rows; quoted fields allowed
// (the example has one), since it is read once.
std::vector<tariff> read_tariffs(const char* path) {
    const std::string text = read_whole(path);
    static const char* const names[8] = {"code", "text", "base_rate", "included_minutes", "overage_rate",
                                         "surcharge_rate", "flat_charge", "volume_rate"};
    int column_of[16];
    int columns = 0;
    std::vector<tariff> rows;
    std::size_t at = 0;
    bool header = true;
    while (at < text.size()) {
        std::vector<std::string> fields;
        std::string field;
        bool quoted = false, in_quotes = false;
        for (; at < text.size(); ++at) {
            const char c = text[at];
            if (in_quotes) {
                if (c == '"' && at + 1 < text.size() && text[at + 1] == '"') field += '"', ++at;
                else if (c == '"') in_quotes = false;
                else field += c;
            } else if (c == '"') {
                in_quotes = quoted = true;
            } else if (c == ',' || c == '\n') {
                if (!quoted) {
                    const char* f = field.data();
                    const char* l = f + field.size();
                    trim(f, l);
                    field.assign(f, l);
                }
                fields.push_back(field);
                field.clear();
                quoted = false;
                if (c == '\n') break;
            } else if (c != '\r') {
                field += c;
            }
        }
        if (at == text.size() && (!field.empty() || quoted)) fields.push_back(field);
        ++at;
        if (fields.size() == 1 && fields[0].empty()) continue;
        if (header) {
            columns = static_cast<int>(fields.size());
            if (columns > 16) fail(path, "too many columns");
            for (int f = 0; f < columns; ++f) {
                column_of[f] = -1;
                for (int c = 0; c < 8; ++c) {
                    if (same_name(fields[f].data(), fields[f].size(), names[c])) column_of[f] = c;
                }
                if (column_of[f] < 0) fail(path, "unknown column");
            }
            header = false;
            continue;
        }
        if (static_cast<int>(fields.size()) > columns) fail(path, "more fields than the header's");
        tariff t{{' ', ' ', ' '}, 0, 0, 0, 0, 0, 0};
        std::uint64_t* numbers[8] = {nullptr, nullptr, &t.base_rate, &t.included_minutes, &t.overage_rate,
                                     &t.surcharge_rate, &t.flat_charge, &t.volume_rate};
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const std::string& v = fields[f];
            const int c = column_of[f];
            if (c == 0) {
                if (v.size() > 3) fail(path, "code longer than 3 bytes");
                std::memcpy(t.code, v.data(), v.size());
            } else if (c == 1) {
                if (v.size() > 12) fail(path, "text longer than 12 bytes");
            } else if (!read_number(v.data(), v.data() + v.size(), c == 3 ? 4294967295u : 65535u, *numbers[c])) {
                fail(path, "a rate that is not a number in range");
            }
        }
        for (const tariff& r : rows) {
            if (std::memcmp(r.code, t.code, 3) == 0) fail(path, "code given twice");
        }
        rows.push_back(t);
    }
    if (rows.empty() || rows.size() > 5) fail(path, "one to five tariff rows");
    return rows;
}

// The CDR file's columns, as the header names them.
enum cdr_column { id_column, duration_column, call_type_column, flag_column, text_column };

struct cdr_header {
    cdr_column column[16];
    int count = 0;
    bool generators_order = false;  // id,duration,call_type,surcharge_flag
};

cdr_header read_cdr_header(const char* first, const char* last, const char* path) {
    cdr_header h;
    bool seen[4] = {};
    while (true) {
        const char* end = static_cast<const char*>(std::memchr(first, ',', static_cast<std::size_t>(last - first)));
        if (end == nullptr) end = last;
        const char* f = first;
        const char* l = end;
        trim(f, l);
        const auto n = static_cast<std::size_t>(l - f);
        cdr_column c;
        if (same_name(f, n, "id")) c = id_column;
        else if (same_name(f, n, "duration")) c = duration_column;
        else if (same_name(f, n, "call_type")) c = call_type_column;
        else if (same_name(f, n, "surcharge_flag")) c = flag_column;
        else if (same_name(f, n, "text_b") || same_name(f, n, "text_c") || same_name(f, n, "text_d")) c = text_column;
        else fail(path, "header: unknown column");
        if (c != text_column) {
            if (seen[c]) fail(path, "header: column named twice");
            seen[c] = true;
        }
        if (h.count == 16) fail(path, "header: too many columns");
        h.column[h.count++] = c;
        if (end == last) break;
        first = end + 1;
    }
    for (bool s : seen) {
        if (!s) fail(path, "header: missing column");
    }
    h.generators_order = h.count == 4 && h.column[0] == id_column && h.column[1] == duration_column &&
                         h.column[2] == call_type_column && h.column[3] == flag_column;
    return h;
}

// One quote-free line into its record, checked as it is split: one sweep
// over its bytes. False for a field the floor does not take.
inline bool read_cdr(const cdr_header& h, const char* at, const char* last, cdr& r) {
    std::memset(r.id, ' ', sizeof r.id);
    r.flag = ' ';
    r.duration = 0;
    bool have_type = false;
    for (int c = 0; c < h.count; ++c) {
        const char* first = at;
        while (at < last && *at != ',') {
            if (*at == '"' || *at == '\r') return false;  // quotes, and a lone CR that ends a line
            ++at;
        }
        const char* end = at;
        trim(first, end);
        const auto n = static_cast<std::size_t>(end - first);
        switch (h.column[c]) {
            case id_column:
                if (n > 10) return false;
                std::memcpy(r.id, first, n);
                break;
            case duration_column: {
                std::uint64_t value;
                if (!read_number(first, end, 4294967295u, value)) return false;
                r.duration = static_cast<std::uint32_t>(value);
                break;
            }
            case call_type_column:
                if (n != 2) return false;
                std::memcpy(r.type, first, 2);
                have_type = true;
                break;
            case flag_column:
                if (n > 1) return false;
                if (n == 1) r.flag = *first;
                break;
            case text_column:
                if (n > 14) return false;
                break;
        }
        if (at == last) {
            // fewer fields than the header's: the rest are empty
            if (!have_type) return false;
            return true;
        }
        ++at;
    }
    return false;  // more fields than the header's
}

// The bytes a field of a line as the generator writes it is made of: not
// a separator, a quote, a space, a tab or a line end.
constexpr struct plain_bytes {
    bool is[256];
    constexpr plain_bytes() : is() {
        for (int c = 0; c < 256; ++c) is[c] = c != ',' && c != '"' && c != ' ' && c != '\t' && c != '\r' && c != '\n';
    }
} plain;

inline bool is_plain(char c) { return plain.is[static_cast<unsigned char>(c)]; }

// A line in the generator's columns with no space, quote or tab in it,
// checked and made into its record in one sweep over its bytes, which also
// finds its end: the LF returned. Null for any other line, which read_cdr
// takes. The LF after the bytes held stops every scan, and sixteen bytes
// past `at` are readable.
inline const char* read_plain_cdr(const char* at, cdr& r) {
    const char* p = at;
    while (is_plain(*p)) ++p;
    const auto id_size = static_cast<std::size_t>(p - at);
    if (*p != ',' || id_size > 10) return nullptr;
    char id[16];
    std::memcpy(id, at, sizeof id);
    for (std::size_t i = id_size; i < 10; ++i) id[i] = ' ';
    std::memcpy(r.id, id, 10);
    const char* digits = ++p;
    std::uint64_t value = 0;
    for (unsigned digit; (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p) value = value * 10 + digit;
    if (*p != ',' || p == digits || p - digits > 19 || value > 4294967295u) return nullptr;
    r.duration = static_cast<std::uint32_t>(value);
    ++p;
    if (!is_plain(p[0]) || !is_plain(p[1]) || p[2] != ',') return nullptr;
    r.type[0] = p[0], r.type[1] = p[1];
    p += 3;
    r.flag = ' ';
    if (is_plain(*p)) r.flag = *p++;
    if (*p == '\r') ++p;  // CR LF; a lone CR is read_cdr's
    return *p == '\n' ? p : nullptr;
}

// ---- rating, by the module's rules

constexpr std::uint64_t nine_digits = 1000000000;

inline std::uint64_t low9(std::uint64_t v) { return v % nine_digits; }

// The record's total charge; false for a call type the module does not know.
inline bool rate(const tariff* tariffs, unsigned count, const cdr& r, std::uint64_t& total) {
    const tariff* t = &tariffs[0];
    for (unsigned i = 0; i < count; ++i) {
        if (std::memcmp(tariffs[i].code, r.id, 3) == 0) {
            t = &tariffs[i];
            break;
        }
    }
    if (r.type[0] != '0') return false;
    const std::uint64_t duration = r.duration;
    if (r.type[1] == '1') {
        const std::uint64_t included = low9(t->included_minutes * 60);
        const std::uint64_t usage = duration > included ? low9(low9(duration - included) * t->overage_rate) : 0;
        const std::uint64_t base = low9(included * t->base_rate);
        const std::uint64_t extra = r.flag == 'Y' ? low9(duration * t->surcharge_rate) : 0;
        total = low9(base + usage + extra);
    } else if (r.type[1] == '2') {
        total = t->flat_charge;
    } else if (r.type[1] == '3') {
        total = low9(duration * t->volume_rate / 1000);
    } else {
        return false;
    }
    return true;
}

// ---- the run

struct run_counts {
    std::uint64_t read = 0, billed = 0, failed = 0, calls = 0;
};

struct run {
    const tariff* tariffs;
    unsigned tariff_count;
    unsigned batch;
    std::uint64_t checkpoint;
    output report, bills, rejects;
    bool want_bills, want_rejects;
    run_counts counts;
    char record_digits[24];  // the last record's number, shown; counted up in place
    int record_size;
};

// The next record's number, shown: the last one's digits counted up by one.
inline void count_up(run& w) {
    int i = w.record_size - 1;
    while (i >= 0 && w.record_digits[i] == '9') w.record_digits[i--] = '0';
    if (i >= 0) {
        ++w.record_digits[i];
    } else {
        std::memmove(w.record_digits + 1, w.record_digits, static_cast<std::size_t>(w.record_size));
        w.record_digits[0] = '1';
        ++w.record_size;
    }
}

// What a bill row and a reject row begin with: the record's number, its
// identifier without trailing spaces and its call type, each with its comma.
char* put_row_start(char* row, const run& w, const cdr& r) {
    std::memcpy(row, w.record_digits, 24);
    row += w.record_size;
    *row++ = ',';
    row = put_trimmed_id(row, r.id);
    *row++ = ',';
    row[0] = r.type[0], row[1] = r.type[1], row[2] = ',';
    return row + 3;
}

// One call of the module over `count` records, as it reports it; returns
// how many it took (it stops after a record of unknown call type).
unsigned call(run& w, const cdr* records, unsigned count) {
    ++w.counts.calls;
    char* at = room(w.report);
    at = put(at, "KAVREN: tariff=");
    at = put_fixed<2>(at, w.tariff_count);
    at = put(at, " cdrs=");
    at = put_fixed<2>(at, count);
    at = put(at, " processing...\n");
    std::uint64_t billed = 0, errors = 0, grand_total = 0, counter = 0;
    unsigned i = 0;
    while (i < count) {
        const cdr& r = records[i++];
        count_up(w);
        ++counter;
        std::uint64_t total = 0;
        const bool rated = rate(w.tariffs, w.tariff_count, r, total);
        if (rated) {
            grand_total += total;
            ++billed;
            char* line = at;
            at = put(at, "BILL: ");
            std::memcpy(at, r.id, 10);
            at = put(at + 10, " TYPE:");
            at[0] = r.type[0], at[1] = r.type[1];
            at = put(at + 2, " DUR:");
            at = put_fixed<9>(at, r.duration);
            at = put(at, " TOTAL:");
            at = put_fixed<9>(at, total);
            *at++ = '\n';
            if (w.want_bills) {
                char* row = put_row_start(room(w.bills), w, r);
                row = put_unpadded(row, line + 29, r.duration % 1000000000);
                *row++ = ',';
                row = put_unpadded(row, line + 45, total);
                *row++ = '\n';
                done_at(w.bills, row);
            }
        } else {
            at = put(at, "ERROR: type=");
            at[0] = r.type[0], at[1] = r.type[1], at[2] = '\n';
            at += 3;
            ++errors;
            if (w.want_rejects) {
                char* row = put_row_start(room(w.rejects), w, r);
                row = put_plain(row, r.duration);
                row = put(row, ",unknown call type\n");
                done_at(w.rejects, row);
            }
        }
        if (counter >= w.checkpoint) {
            at = put(at, "COMMIT: ");
            at = put_fixed<8>(at, counter);
            at = put(at, " recs\n");
            counter = 0;
        }
        if (!rated) break;
        // a call's lines stay within output_room only a record at a time
        done_at(w.report, at);
        at = room(w.report);
    }
    at = put(at, "KAVREN: billed=");
    at = put_fixed<9>(at, billed);
    at = put(at, " errors=");
    at = put_fixed<9>(at, errors);
    at = put(at, " total=");
    at = put_fixed<15>(at, grand_total);
    *at++ = '\n';
    done_at(w.report, at);
    w.counts.billed += billed;
    w.counts.failed += errors;
    return i;
}

// The records of one aligned group, in calls until every one is billed or failed.
void rate_group(run& w, const cdr* group, unsigned count) {
    unsigned done = 0;
    while (done < count) done += call(w, group + done, count - done);
}

// Rates the bytes from `from` to `to` of the file (the header too, when
// `from` is 0), whose first record is `first_record` (0-based).
void rate_file(run& w, const char* path, std::uint64_t from, std::uint64_t to, std::uint64_t first_record) {
    const int fd = path[0] == '-' && path[1] == '\0' ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path, std::strerror(errno));
    constexpr std::size_t buffer_size = 4 << 20;
    char* buffer = static_cast<char*>(std::malloc(buffer_size + 64));  // a line end and a line's scans past the bytes held
    if (buffer == nullptr) fail("out of memory");
    cdr_header header;
    bool have_header = false;
    if (from != 0) {
        // the header stands at the file's start, outside the slice
        const ssize_t n = pread(fd, buffer, 4096, 0);
        if (n <= 0) fail(path, "no header");
        const char* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
        if (end == nullptr) fail(path, "header past 4096 bytes");
        if (end > buffer && end[-1] == '\r') --end;
        header = read_cdr_header(buffer, end, path);
        have_header = true;
        if (lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) fail(path, std::strerror(errno));
    }
    if (first_record % w.batch != 0) fail("a slice starts inside a group of --batch records");
    w.record_size = std::snprintf(w.record_digits, sizeof w.record_digits, "%llu",
                                  static_cast<unsigned long long>(first_record));
    cdr group[8];
    unsigned in_group = 0;
    std::uint64_t left = to - from;
    std::size_t held = 0;
    bool end_of_input = false;
    while (!end_of_input) {
        ssize_t got = 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size - held, left));
        if (want > 0) {
            do got = read(fd, buffer + held, want);
            while (got < 0 && errno == EINTR);
            if (got < 0) fail(path, std::strerror(errno));
        }
        left -= static_cast<std::uint64_t>(got);
        held += static_cast<std::size_t>(got);
        end_of_input = got == 0;
        if (end_of_input && held > 0 && buffer[held - 1] != '\n') buffer[held++] = '\n';  // a last line without its end
        const char* at = buffer;
        const char* const stop = buffer + held;
        buffer[held] = '\n';
        std::memset(buffer + held + 1, 0, 32);
        while (at < stop) {
            const char* end = have_header && header.generators_order ? read_plain_cdr(at, group[in_group]) : nullptr;
            if (end == stop) break;  // a line cut by the end of the bytes held
            if (end == nullptr) {
                end = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
                if (end == nullptr) break;
                const char* last = end > at && end[-1] == '\r' ? end - 1 : end;
                if (!have_header) {
                    if (last - at >= 3 && std::memcmp(at, "\xEF\xBB\xBF", 3) == 0) at += 3;  // a byte-order mark
                    header = read_cdr_header(at, last, path);
                    have_header = true;
                    at = end + 1;
                    continue;
                }
                if (last == at) {  // a blank line is no record
                    at = end + 1;
                    continue;
                }
                if (!read_cdr(header, at, last, group[in_group])) {
                    std::fprintf(stderr, "rate-floor: %s: a line the floor does not take: %.*s\n", path,
                                 static_cast<int>(std::min<std::ptrdiff_t>(last - at, 200)), at);
                    std::exit(2);
                }
            }
            ++w.counts.read;
            if (++in_group == w.batch) {
                rate_group(w, group, in_group);
                in_group = 0;
            }
            at = end + 1;
        }
        held = static_cast<std::size_t>(stop - at);
        if (held == buffer_size) fail(path, "a line of 4 MiB");
        std::memmove(buffer, at, held);
    }
    if (in_group > 0) rate_group(w, group, in_group);
    if (!have_header) fail(path, "header: missing");
    if (fd != STDIN_FILENO) close(fd);
    std::free(buffer);
}

std::uint64_t number_option(const char* text, std::uint64_t largest, const char* name) {
    std::uint64_t value;
    if (!read_number(text, text + std::strlen(text), largest, value)) fail(name, "not a number in range");
    return value;
}

// kavren-rate's closing line: the counts, and posted_count after the run.
std::size_t closing_line(char (&text)[kavren_rate::closing_line_room], const run_counts& c, std::uint64_t posted) {
    return kavren_rate::format_closing_line(
        text, {.read = c.read,
               .billed = c.billed,
               .failed = c.failed,
               .calls = c.calls,
               .posted_count = kavren::posted_count_after(static_cast<std::uint32_t>(posted), c.billed)});
}

// slices N --cdrs FILE [--batch N]: the byte ranges of N slices of whole
// groups, and each one's first record.
int print_slices(int argc, char** argv) {
    if (argc < 3) fail("usage: rate-floor slices N --cdrs FILE [--batch N]");
    const std::uint64_t slices = number_option(argv[2], 4096, "slices");
    const char* path = nullptr;
    std::uint64_t batch = 8;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--cdrs") == 0) path = argv[i + 1];
        else if (std::strcmp(argv[i], "--batch") == 0) batch = number_option(argv[i + 1], 8, "--batch");
        else fail("unknown option", argv[i]);
    }
    if (path == nullptr || slices == 0 || batch == 0) fail("usage: rate-floor slices N --cdrs FILE [--batch N]");
    const std::string text = read_whole(path);
    // The start of every record past the header (blank lines are none).
    std::vector<std::uint64_t> starts;
    std::size_t at = text.find('\n');
    at = at == std::string::npos ? text.size() : at + 1;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at && !(end == at + 1 && text[at] == '\r')) starts.push_back(at);
        at = end + 1;
    }
    const std::uint64_t records = starts.size();
    const std::uint64_t groups = (records + batch - 1) / batch;
    std::uint64_t from = 0, first = 0;
    for (std::uint64_t s = 1; s <= slices; ++s) {
        const std::uint64_t next = std::min(records, groups * s / slices * batch);
        const std::uint64_t to = next == records ? text.size() : starts[next];
        std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(from), static_cast<unsigned long long>(to),
                    static_cast<unsigned long long>(first));
        from = to;
        first = next;
    }
    return 0;
}

// close [--posted N] COUNTS...: the slices' counts summed into the closing line.
int print_close(int argc, char** argv) {
    std::uint64_t posted = 0;
    run_counts sum;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--posted") == 0 && i + 1 < argc) {
            posted = number_option(argv[++i], 99999999, "--posted");
            continue;
        }
        std::FILE* f = std::fopen(argv[i], "re");
        if (f == nullptr) fail(argv[i], std::strerror(errno));
        unsigned long long r, b, fa, c;
        if (std::fscanf(f, "read=%llu billed=%llu failed=%llu calls=%llu", &r, &b, &fa, &c) != 4) fail(argv[i], "not counts");
        std::fclose(f);
        sum.read += r, sum.billed += b, sum.failed += fa, sum.calls += c;
    }
    char closing[kavren_rate::closing_line_room];
    std::fputs((closing_line(closing, sum, posted), closing), stdout);
    return std::fflush(stdout) != 0 ? 2 : sum.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "slices") == 0) return print_slices(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "close") == 0) return print_close(argc, argv);
    const char *tariffs_path = nullptr, *cdrs_path = nullptr, *report_path = "-", *bills_path = nullptr,
               *rejects_path = nullptr, *counts_path = nullptr;
    std::uint64_t batch = 8, checkpoint = 8, posted = 0, from = 0, to = UINT64_MAX, first_record = 0;
    bool slice = false;
    for (int i = 1; i < argc; ++i) {
        const char* o = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail("a value missing after", o);
            return argv[++i];
        };
        if (std::strcmp(o, "--tariffs") == 0) tariffs_path = value();
        else if (std::strcmp(o, "--cdrs") == 0) cdrs_path = value();
        else if (std::strcmp(o, "--report") == 0) report_path = value();
        else if (std::strcmp(o, "--bills") == 0) bills_path = value();
        else if (std::strcmp(o, "--rejects") == 0) rejects_path = value();
        else if (std::strcmp(o, "--counts") == 0) counts_path = value();
        else if (std::strcmp(o, "--batch") == 0) batch = number_option(value(), 8, "--batch");
        else if (std::strcmp(o, "--checkpoint") == 0) checkpoint = number_option(value(), 65535, "--checkpoint");
        else if (std::strcmp(o, "--posted") == 0) posted = number_option(value(), 99999999, "--posted");
        else if (std::strcmp(o, "--slice") == 0) {
            from = number_option(value(), UINT64_MAX, "--slice");
            to = number_option(value(), UINT64_MAX, "--slice");
            first_record = number_option(value(), UINT64_MAX, "--slice");
            slice = true;
        } else {
            fail("unknown option", o);
        }
    }
    if (tariffs_path == nullptr || cdrs_path == nullptr || batch == 0 || from > to || slice != (counts_path != nullptr)) {
        fail("usage: rate-floor --tariffs FILE --cdrs FILE [--batch N] [--checkpoint N] [--posted N] "
             "[--report FILE] [--bills FILE] [--rejects FILE] [--slice FROM TO FIRST_RECORD --counts FILE]");
    }
    const std::vector<tariff> tariffs = read_tariffs(tariffs_path);
    run w{};
    w.tariffs = tariffs.data();
    w.tariff_count = static_cast<unsigned>(tariffs.size());
    w.batch = static_cast<unsigned>(batch);
    w.checkpoint = checkpoint;
    open_output(w.report, report_path);
    open_output(w.bills, bills_path);
    open_output(w.rejects, rejects_path);
    w.want_bills = bills_path != nullptr;
    w.want_rejects = rejects_path != nullptr;
    // The header rows open the files, so only the first slice writes them.
    if (first_record == 0) {
        if (w.want_bills) done_at(w.bills, put(room(w.bills), "record,id,call_type,duration,total\n"));
        if (w.want_rejects) done_at(w.rejects, put(room(w.rejects), "record,id,call_type,duration,reason\n"));
    }
    rate_file(w, cdrs_path, from, to, first_record);
    flush(w.report);
    if (w.want_bills) flush(w.bills);
    if (w.want_rejects) flush(w.rejects);
    if (slice) {
        std::FILE* f = std::fopen(counts_path, "we");
        if (f == nullptr) fail(counts_path, std::strerror(errno));
        std::fprintf(f, "read=%llu billed=%llu failed=%llu calls=%llu\n", static_cast<unsigned long long>(w.counts.read),
                     static_cast<unsigned long long>(w.counts.billed), static_cast<unsigned long long>(w.counts.failed),
                     static_cast<unsigned long long>(w.counts.calls));
        if (std::fclose(f) != 0) fail(counts_path, "cannot be written");
    } else {
        // the closing line after the module's lines, in the same file
        char closing[kavren_rate::closing_line_room];
        const std::size_t n = closing_line(closing, w.counts, posted);
        std::memcpy(room(w.report), closing, n);
        w.report.used += n;
        flush(w.report);
    }
    if (w.report.fd != STDOUT_FILENO) close(w.report.fd);
    return w.counts.failed == 0 ? 0 : 1;
}
