#include "rows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "quote_scan.h"
#include "shared/fixed_digits.h"

namespace kavren_rate {

namespace {

// A row of a CSV file, built at a cursor and written whole: the general
// form, for rows that the fixed-layout writer below does not take.
struct csv_row {
    char text[256];
    std::size_t size = 0;

    void put(const char* bytes, std::size_t n) {
        std::memcpy(text + size, bytes, n);
        size += n;
    }
    void put_separator() { text[size++] = ','; }
    void put_number(std::uint64_t value) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) text[size++] = digits[--n];
    }
    // Quoted when it holds a separator, a quote or a line end, or begins or
    // ends with a space that a reader would otherwise trim. At most 64 bytes.
    void put_field(const char* field, std::size_t n) {
        bool quote = n > 0 && (field[0] == ' ' || field[n - 1] == ' ');
        for (std::size_t i = 0; i < n && !quote; ++i) {
            quote = field[i] == ',' || field[i] == '"' || field[i] == '\n' || field[i] == '\r';
        }
        if (!quote) return put(field, n);
        text[size++] = '"';
        for (std::size_t i = 0; i < n; ++i) {
            text[size++] = field[i];
            if (field[i] == '"') text[size++] = '"';
        }
        text[size++] = '"';
    }
    void end(byte_buffer& buffer) {
        text[size++] = '\n';
        put_bytes(buffer, text, size);
    }
};

// The fixed-layout writer: a bill's fields stand at fixed places of the
// module's line, so a row is written straight into its buffer, eight or
// sixteen bytes at a time; each piece may write past its end, and the next
// piece writes over that. The room a row may take with what it writes past
// its end:
constexpr std::size_t row_room = 128;

// The leading zeros of the nine digits at `First` of sixteen bytes: how
// many of their first eight are '0' before one that is not.
template <unsigned First>
[[gnu::always_inline]] inline unsigned leading_zeros(const char* sixteen) {
    sixteen_bytes bytes;
    std::memcpy(&bytes, sixteen, sizeof bytes);
    return static_cast<unsigned>(std::countr_zero(~bits_of(bytes == '0') >> First | 0x100u));
}

// A number shown in nine digits that stand at `digits` with twenty-four
// bytes readable there, written without its leading zeros (the last digit stays).
[[gnu::always_inline]] inline char* put_shown_number(char* at, const char* digits) {
    const unsigned zeros = leading_zeros<0>(digits);
    std::memcpy(at, digits + zeros, 16);
    return at + 9 - zeros;
}

// The same for nine digits that end the module's line, where only the
// sixteen bytes up to their end are readable (`digits` - 7 on), and the
// row's line end after them: the digits are set aside with the line end
// behind them, and both come out in one copy.
[[gnu::always_inline]] inline char* put_last_number_and_line_end(char* at, const char* digits) {
    char ending[32] = {};
    std::memcpy(ending, digits - 7, 16);
    ending[16] = '\n';
    const unsigned zeros = leading_zeros<7>(ending);
    std::memcpy(at, ending + 7 + zeros, 16);
    return at + 10 - zeros;
}

[[gnu::noinline]] void show_new_record(shown_record& shown, std::uint64_t record) {
    shown.value = record;
    if (record >= kavren::powers_of_ten[9]) {
        csv_row row;
        row.put_number(record);
        std::memcpy(shown.digits, row.text, row.size);
        shown.size = static_cast<unsigned>(row.size);
        return;
    }
    char digits[32];  // nine digits, and what put_shown_number reads past them
    kavren::show_small_number<9>(digits, static_cast<std::uint32_t>(record));
    shown.size = static_cast<unsigned>(put_shown_number(shown.digits, digits) - shown.digits);
}

// The record after the last one shown whose last digit is a nine: its
// digits go up by one, carried past the nines.
[[gnu::noinline]] void show_next_past_nines(shown_record& shown, std::uint64_t record) {
    char* digit = shown.digits + shown.size - 1;
    for (; *digit == '9'; --digit) {
        *digit = '0';
        if (digit == shown.digits) return show_new_record(shown, record);
    }
    ++*digit;
    shown.value = record;
}

[[gnu::always_inline]] inline void show_record(shown_record& shown, std::uint64_t record) {
    // Most rows are for the record after the last one shown: nine times in
    // ten, only its last digit goes up.
    if (record != shown.value + 1) [[unlikely]] return show_new_record(shown, record);
    char& last = shown.digits[shown.size - 1];
    if (last == '9') [[unlikely]] return show_next_past_nines(shown, record);
    ++last;
    shown.value = record;
}

// A text field quoted as csv_row::put_field quotes it, byte by byte.
[[gnu::noinline]] char* put_quoted_field(char* at, const char* field, unsigned size) {
    csv_row row;
    row.put_field(field, size);
    std::memcpy(at, row.text, row.size);
    return at + row.size;
}

// A text field of `Width` bytes that stands at `field` with sixteen bytes
// readable there, trailing spaces dropped when `Trim`. Only a byte below
// '-' (a space, the quote, the separator, a line end, and a few others)
// can make a field need quotes: a field with none is copied as it is.
template <unsigned Width, bool Trim>
[[gnu::always_inline]] inline char* put_text_field(char* at, const char* field) {
    constexpr unsigned in_field = (1u << Width) - 1;
    sixteen_bytes bytes;
    std::memcpy(&bytes, field, sizeof bytes);
    const sixteen_hits low = bytes < '-';
    unsigned size = Width;
    unsigned doubtful;
    if constexpr (Trim) {
        // Kept: up to the last byte that is not a space; spaces at the end
        // are dropped, inner ones need no quotes. A first byte below '-' is
        // doubtful even when it is a space: a leading space is quoted, and
        // a field of spaces alone, which comes out empty, is left to the
        // byte-by-byte quoting.
        const unsigned not_spaces = ~bits_of(bytes == ' ') & in_field;
        size = 31 - static_cast<unsigned>(std::countl_zero(not_spaces << 1 | 1));
        doubtful = bits_of(low) & (not_spaces | 1);
    } else {
        doubtful = bits_of(low) & in_field;
    }
    if (doubtful == 0) [[likely]] {
        std::memcpy(at, field, sizeof bytes);
        return at + size;
    }
    return put_quoted_field(at, field, size);
}

// A bill row at `start`, which has row_room bytes, from the module's line
// "BILL: " id(10) " TYPE:" type(2) " DUR:" duration(9) " TOTAL:" total(9) "\n";
// returns its size.
[[gnu::always_inline]] inline std::size_t put_bill(char* start, shown_record& shown, std::uint64_t record,
                                                   const char* line) {
    show_record(shown, record);
    std::memcpy(start, shown.digits, 16);
    if (shown.size > 16) [[unlikely]] std::memcpy(start, shown.digits, sizeof shown.digits);
    char* at = start + shown.size;
    *at++ = ',';
    at = put_text_field<10, true>(at, line + 6);
    *at++ = ',';
    at = put_text_field<2, false>(at, line + 22);
    *at++ = ',';
    at = put_shown_number(at, line + 29);
    *at++ = ',';
    at = put_last_number_and_line_end(at, line + 45);
    return static_cast<std::size_t>(at - start);
}

// Too little room left for a row and what it writes past its end: built
// aside and put whole, which marks the buffer overflowed if it does not fit.
[[gnu::noinline]] void put_bill_aside(byte_buffer& bills, shown_record& shown, std::uint64_t record, const char* line) {
    char aside[row_room];
    put_bytes(bills, aside, put_bill(aside, shown, record, line));
}

// A bill line is plain when its id and type hold no byte below '-' (so
// both are copied whole: nothing to trim or quote) and it ends its line.
// Its row then needs no choice but the numbers' leading zeros.
constexpr std::size_t plain_reach = 45 + 8 + 16;  // the bytes a plain row reads from its line's start

bool is_bill(const char* line) { return std::memcmp(line, bill_prefix, sizeof bill_prefix - 1) == 0; }

// The rows of the plain bill lines at the start of `lines` (`size` bytes),
// for records `record` on, while the record follows the last one shown in
// at most sixteen digits, each row has row_room bytes left and its reads
// stay within `size`: the total is copied with the bytes after it, its
// line end the first of them. Returns how many rows it wrote; it stops at
// the first line it does not take, which the general row takes.
[[gnu::always_inline]] inline unsigned put_plain_bills(shown_record& shown, std::uint64_t record, byte_buffer& bills,
                                                       const char* lines, std::size_t size) {
    if (record != shown.value + 1 || shown.size >= 16 || size < plain_reach) return 0;
    const std::size_t by_room = (bills.capacity - bills.used) / row_room;
    const std::size_t by_reach = (size - plain_reach) / bill_line_size + 1;
    const std::size_t limit = std::min(by_room, by_reach);
    // The record's digits in one vector, stepped by one in their last byte.
    sixteen_bytes digits, step;
    unsigned digits_size;
    char last;  // the digits' last byte
    const auto take_shown = [&] {
        std::memcpy(&digits, shown.digits, sizeof digits);
        digits_size = shown.size;
        last = shown.digits[digits_size - 1];
        unsigned char one[16] = {};
        one[digits_size - 1] = 1;
        std::memcpy(&step, one, sizeof step);
    };
    take_shown();
    char* out = bills.data + bills.used;
    std::size_t n = 0;
    for (; n < limit; ++n) {
        const char* const line = lines + n * bill_line_size;
        if (!is_bill(line) || line[bill_line_size - 1] != '\n') break;
        sixteen_bytes id, type_and_duration, total;
        std::memcpy(&id, line + 6, sizeof id);                   // id(10) " TYPE:"
        std::memcpy(&type_and_duration, line + 22, sizeof id);   // type(2) " DUR:" duration(9)
        std::memcpy(&total, line + 38, sizeof id);               // " TOTAL:" total(9)
        // The id's ten bytes and the type's two in one test: the bytes
        // around them raised out of the way, the two fields laid on each other.
        const sixteen_bytes id_only = id | sixteen_bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255};
        const sixteen_bytes type_only =
            type_and_duration | sixteen_bytes{0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
        const sixteen_bytes both = id_only < type_only ? id_only : type_only;
        if (bits_of(both < '-') != 0) break;
        if (last == '9') [[unlikely]] {
            // A carry: stepped past the nines apart, and taken up again.
            std::memcpy(shown.digits, &digits, sizeof digits);
            show_next_past_nines(shown, record + n);
            if (shown.size >= 16) {
                bills.used = static_cast<std::size_t>(out - bills.data);
                return static_cast<unsigned>(n);  // this line's row is written by the general row, from shown.value
            }
            take_shown();
        } else {
            digits += step;
            ++last;
        }
        std::memcpy(out, &digits, sizeof digits);
        out += digits_size;
        *out++ = ',';
        std::memcpy(out, &id, sizeof id);
        out[10] = ',';
        out += 11;
        std::memcpy(out, &type_and_duration, sizeof id);
        out[2] = ',';
        out += 3;
        const unsigned duration_zeros =
            static_cast<unsigned>(std::countr_zero(~bits_of(type_and_duration == '0') >> 7 | 0x100u));
        std::memcpy(out, line + 29 + duration_zeros, 16);
        out += 9 - duration_zeros;
        *out++ = ',';
        const unsigned total_zeros = static_cast<unsigned>(std::countr_zero(~bits_of(total == '0') >> 7 | 0x100u));
        std::memcpy(out, line + 45 + total_zeros, 16);
        out += 10 - total_zeros;
    }
    if (n > 0) {
        std::memcpy(shown.digits, &digits, sizeof digits);
        shown.size = digits_size;
        shown.value = record + n - 1;
    }
    bills.used = static_cast<std::size_t>(out - bills.data);
    return static_cast<unsigned>(n);
}

}  // namespace

void put_bytes(byte_buffer& buffer, const char* bytes, std::size_t size) {
    if (buffer.used + size > buffer.capacity) {
        buffer.overflow = true;
        return;
    }
    std::memcpy(buffer.data + buffer.used, bytes, size);
    buffer.used += size;
}

chunk_result chunk_in(char* room, std::size_t report_size, std::size_t bills_size, std::size_t rejects_size) {
    chunk_result chunk;
    chunk.report = {room, report_size, max_chunk_records * report_room_per_record};
    chunk.bills = {chunk.report.data + chunk.report.capacity, bills_size, max_chunk_records * bill_room_per_record};
    chunk.rejects = {chunk.bills.data + chunk.bills.capacity, rejects_size, max_chunk_records * reject_room_per_record};
    return chunk;
}

void write_bill(shown_record& shown, std::uint64_t record, byte_buffer& bills, const char* line) {
    if (bills.capacity - bills.used < row_room) [[unlikely]] return put_bill_aside(bills, shown, record, line);
    bills.used += put_bill(bills.data + bills.used, shown, record, line);
}

unsigned write_bills(shown_record& shown, std::uint64_t record, byte_buffer& bills, const char* lines,
                     std::size_t size, bool write, std::size_t& taken) {
    std::size_t at = 0;
    unsigned count = 0;
    if (write) {
        while (size - at >= bill_line_size && is_bill(lines + at)) {
            const unsigned plain = put_plain_bills(shown, record + count, bills, lines + at, size - at);
            count += plain;
            at += plain * bill_line_size;
            if (size - at < bill_line_size || !is_bill(lines + at)) break;
            write_bill(shown, record + count, bills, lines + at);
            count += 1;
            at += bill_line_size;
        }
    } else {
        for (; size - at >= bill_line_size && is_bill(lines + at); at += bill_line_size) ++count;
    }
    taken = at;
    return count;
}

void take_report_lines(call_lines& call, chunk_result& out, std::uint64_t first_record, bool want_bills, bool last) {
    if (out.report.overflow) return;  // said by the caller
    const char* const report = out.report.data;
    const std::size_t used = out.report.used;
    // The longest prefix a line is told by: a shorter rest waits.
    constexpr std::size_t told_by = sizeof unknown_type_prefix - 1;
    std::size_t at = call.line_at;
    while (at < used) {
        const char* const line = report + at;
        const std::size_t left = used - at;
        std::size_t size;
        if (line[0] != bill_prefix[0] && line[0] != error_prefix[0]) {
            // Neither a bill nor an error, whatever bytes follow: only its end counts.
            const char* const end = static_cast<const char*>(std::memchr(line, '\n', left));
            if (end == nullptr && !last) break;
            size = end == nullptr ? left : static_cast<std::size_t>(end - line) + 1;
        } else if (left >= sizeof bill_prefix - 1 && std::memcmp(line, bill_prefix, sizeof bill_prefix - 1) == 0) {
            if (left < bill_line_size) {
                if (!last) break;
                size = left;  // cut short: counted, but no row
                ++call.bills;
            } else {
                // The bill lines in a row, as they mostly come.
                call.bills +=
                    write_bills(out.shown, first_record + call.bills, out.bills, line, left, want_bills, size);
            }
        } else {
            if (left < told_by && !last) break;
            const bool error = left >= sizeof error_prefix - 1 && std::memcmp(line, error_prefix, sizeof error_prefix - 1) == 0;
            if (error && left >= told_by && std::memcmp(line, unknown_type_prefix, told_by) == 0) {
                // Its type's two bytes may be anything, a line end too.
                if (left < unknown_type_line_size && !last) break;
                size = unknown_type_line_size;
            } else {
                const char* const end = static_cast<const char*>(std::memchr(line, '\n', left));
                if (end == nullptr && !last) break;
                size = end == nullptr ? left : static_cast<std::size_t>(end - line) + 1;
            }
            if (error && call.error_size == 0) [[unlikely]] {
                call.error_at = at;
                call.error_size = size;
            }
        }
        at += size;
    }
    call.line_at = at;
}

void write_reject(byte_buffer& rejects, std::uint64_t record, const cdr_bytes& cdr, const char* error_line,
                  std::size_t error_size) {
    const char* bytes = reinterpret_cast<const char*>(cdr.data());
    char id[16] = {};
    std::memcpy(id, bytes + kavren::cdr_row::id_offset, kavren::cdr_row::id_width);
    char type[16] = {};
    std::memcpy(type, bytes + kavren::cdr_row::call_type_offset, kavren::cdr_row::call_type_width);
    shown_record shown;
    show_record(shown, record);
    csv_row row;
    std::memcpy(row.text, shown.digits, shown.size);
    char* at = row.text + shown.size;
    *at++ = ',';
    at = put_text_field<kavren::cdr_row::id_width, true>(at, id);
    *at++ = ',';
    at = put_text_field<kavren::cdr_row::call_type_width, false>(at, type);
    *at++ = ',';
    row.size = static_cast<std::size_t>(at - row.text);
    row.put_number(kavren::read_unsigned(cdr.data(), kavren::cdr_row::duration));
    row.put_separator();
    if (error_size >= sizeof unknown_type_prefix - 1 &&
        std::memcmp(error_line, unknown_type_prefix, sizeof unknown_type_prefix - 1) == 0) {
        row.put_field("unknown call type", 17);
    } else {
        const std::size_t prefix = sizeof error_prefix - 1;
        const std::size_t reason = std::min<std::size_t>(error_size - prefix - 1, 64);
        row.put_field(error_line + prefix, reason);
    }
    row.end(rejects);
}

}  // namespace kavren_rate
