// CSV lines without a quote, split without libcsv's state machine: most
// lines of a CDR file are such, and their fields are simply the bytes
// between delimiters, less the blanks around them, as libcsv gives them.
// A line with a quote, or longer than `plain_line_bound`, is libcsv's.
// Once the header is read, a line that is plainly good is checked and put
// into its row in the same sweep over its bytes (sweep_plain_line).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "quote_scan.h"
#include "shared/shared_block.h"

namespace kavren_rate {

// Well short of libcsv's first field buffer (128 bytes), so that no field
// of a line split here could have made libcsv refuse it.
constexpr std::size_t plain_line_bound = 120;
// Room for the fields of every delimiter in the words looked at: the
// line's bytes and the rest of the word that holds its last one.
constexpr std::size_t plain_line_fields = plain_line_bound + 9;

// The top bit of each byte of `w` up to a quote: quotes, line ends,
// blanks and other control bytes, and '!'. As in bytes_equal(), no byte's
// result depends on its neighbours.
inline byte_word bytes_up_to_quote(byte_word w) {
    return ~(((w & byte_lows) + byte_ones * (0x80 - ('"' + 1))) | w | byte_lows);
}

// The line that starts at `begin`, if it ends (in CR or LF) before `end`,
// within plain_line_bound bytes, with no quote before its end: its fields
// go into `fields` (room for plain_line_fields), as libcsv splits it with
// `delimiter`: spaces and tabs around a field dropped, unless the delimiter
// is one. Returns its line end and sets `field_count` to the fields: 0 for
// a line of blanks only, which libcsv passes over as no record. Any other
// line is none to split here: nullptr. Inline: it runs once a line.
[[gnu::always_inline]] inline const char* split_plain_line(const char* begin, const char* end, char delimiter,
                                                      std::string_view* fields, std::size_t& field_count) {
    const auto d = static_cast<unsigned char>(delimiter);
    std::size_t count = 0;
    const char* field = begin;
    bool blanks = false;  // a blank may stand in the line: its fields are trimmed
    const char* stop = nullptr;
    // The fields that end at the delimiters flagged in `delimiters`, of the
    // word at `at`.
    const auto take = [&](const char* at, byte_word delimiters) {
        for (; delimiters != 0; delimiters = without_first_flagged(delimiters)) {
            const char* const next = at + first_flagged(delimiters);
            fields[count++] = std::string_view(field, static_cast<std::size_t>(next - field));
            field = next + 1;
        }
    };
    // A word with a byte up to a quote flagged in `special`, and its
    // delimiters: false when the line is none to split here, else `stop` is
    // set if the line ends in the word. A blank, or any other byte below a
    // quote, before the line end has the fields trimmed.
    const auto look_closer = [&](const char* at, byte_word special, byte_word delimiters) {
        for (; special != 0; special = without_first_flagged(special)) {
            const std::size_t place = first_flagged(special);
            const char c = at[place];
            if (c == '\n' || c == '\r') {
                take(at, delimiters & bytes_before(place));
                stop = at + place;
                return static_cast<std::size_t>(stop - begin) <= plain_line_bound;
            }
            if (c == '"') return false;
            blanks = true;
        }
        take(at, delimiters);
        return true;
    };
    // Whole words up to the bound, then what is left of the bytes before
    // `end`, if the line has not ended by then.
    const auto room = static_cast<std::size_t>(end - begin);
    const std::size_t whole = room < sizeof(byte_word) ? 0 : std::min(room - (sizeof(byte_word) - 1), plain_line_bound + 1);
    std::size_t at = 0;
    for (; at < whole && stop == nullptr; at += sizeof(byte_word)) {
        const byte_word w = load_word(begin + at);
        const byte_word special = bytes_up_to_quote(w);
        if (special == 0) {
            take(begin + at, bytes_equal(w, d));
        } else if (!look_closer(begin + at, special, bytes_equal(w, d))) {
            return nullptr;
        }
    }
    if (stop == nullptr) {
        if (at > plain_line_bound || at >= room) return nullptr;
        const std::size_t size = room - at;  // fewer than a word's bytes
        byte_word w = 0;
        std::memcpy(&w, begin + at, size);
        const byte_word inside = bytes_before(size);
        const byte_word special = bytes_up_to_quote(w) & inside;
        if (!look_closer(begin + at, special, bytes_equal(w, d) & inside) || stop == nullptr) return nullptr;
    }
    fields[count++] = std::string_view(field, static_cast<std::size_t>(stop - field));
    if (blanks) {
        const auto blank = [delimiter](char c) { return (c == ' ' || c == '\t') && c != delimiter; };
        for (std::size_t f = 0; f < count; ++f) {
            const char* first = fields[f].data();
            const char* last = first + fields[f].size();
            while (first < last && blank(*first)) ++first;
            while (last > first && blank(last[-1])) --last;
            fields[f] = std::string_view(first, static_cast<std::size_t>(last - first));
        }
    }
    // A line of blanks only, or none, is no record.
    field_count = count == 1 && fields[0].empty() ? 0 : count;
    return stop;
}

// ---- Lines swept straight into their rows ----------------------------------

// A field's bytes to or from the row, as at most two moves of a width
// that fits, overlapping when `size` is not one: no call for a few bytes.
template <typename Word>
void move_short(std::uint8_t* to, const char* from, std::size_t size) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + size - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + size - sizeof tail, &tail, sizeof tail);
}
[[gnu::always_inline]] inline void copy_short(std::uint8_t* to, const char* from, std::size_t size) {
    if (size >= 8) {
        if (size > 16) {
            std::memcpy(to, from, size);
        } else {
            move_short<std::uint64_t>(to, from, size);
        }
    } else if (size >= 4) {
        move_short<std::uint32_t>(to, from, size);
    } else if (size >= 2) {
        move_short<std::uint16_t>(to, from, size);
    } else if (size == 1) {
        *to = static_cast<std::uint8_t>(*from);
    }
}

// Where each field of a line goes in its row, by its place in the line:
// made once from the file's header, so that a line's fields are checked
// and put as its bytes are swept. There is a place for every field a line
// swept can have. A field in no column of
// the row's (past the header's, or under a name the header got wrong) has
// a place no field fits: such a line has a problem to tell.
struct row_layout {
    static constexpr std::size_t places_held = plain_line_bound + 1;
    struct place {
        bool number = false;       // a whole number that the field's `width` bytes hold, big-endian
        std::uint8_t offset = 0;
        std::uint8_t least = 255;  // text: from `least` to `width` bytes; the row holds its padding already
        std::uint8_t width = 0;
    };
    std::size_t least_fields = 1;  // fewer, and a column is missing
    // The header is id,duration,call_type,surcharge_flag and no more, as
    // most files are: their lines go by sweep_usual_line() first.
    bool usual_order = false;
    place places[places_held];
};

// The bytes of a word below its `n`th (0 to 8), as a mask of whole bytes,
// the word's first byte being its lowest.
inline constexpr auto low_bytes = [] {
    std::array<byte_word, 9> masks{};
    for (std::size_t n = 1; n < masks.size(); ++n) masks[n] = masks[n - 1] << 8 | 0xFF;
    return masks;
}();

// The value of `size` (1 to 8) digits, the first of them in the lowest
// byte of `digits`, or false if a byte is not a digit. The digits, less
// '0', are moved to the top of the word, above them zeros, and added up
// pairwise.
[[gnu::always_inline]] inline bool eight_digits_value(byte_word digits, std::size_t size, std::uint64_t& value) {
    constexpr byte_word high_nibbles = 0xF0F0F0F0F0F0F0F0u;
    const byte_word v = digits ^ (byte_ones * '0');
    // A digit less '0' is below 10, and stays below 16 with six added; a
    // carry out of a byte (one that is no digit) lands only further up.
    if (((v | (v + byte_ones * 6)) & high_nibbles & low_bytes[size]) != 0) return false;
    byte_word sum = v << (8 * (8 - size));
    sum = (sum * (1 + (10 << 8))) >> 8;
    sum = ((sum & 0x00FF00FF00FF00FFu) * (1 + (100 << 16))) >> 16;
    value = ((sum & 0x0000FFFF0000FFFFu) * (1 + (byte_word{10000} << 32))) >> 32;
    return true;
}

// Bytes a sweep may read past the end of what it is given (never using
// them): its buffer holds that many more.
constexpr std::size_t sweep_overread = 32;

// A number field as parse_decimal() reads it, of 1 to 19 digits, into its
// place: false if it is none, or too large for its place. Its first word
// may be read whole (sweep_overread).
[[gnu::always_inline]] inline bool put_plain_number(const char* from, std::size_t size, row_layout::place place,
                                                    std::uint8_t* row) {
    std::uint64_t value = 0;
    if (size - 1 < 8) {
        byte_word digits = load_word(from);
        if constexpr (std::endian::native == std::endian::big) digits = __builtin_bswap64(digits);
        if (!eight_digits_value(digits, size, value)) return false;
    } else {
        if (size - 1 >= 19) return false;  // empty, or longer than the quick reading goes
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned digit = static_cast<unsigned char>(from[i]) - unsigned{'0'};
            if (digit > 9) return false;
            value = value * 10 + digit;
        }
    }
    std::uint8_t* const to = row + place.offset;
    if (place.width == 4) {
        if (value > UINT32_MAX) return false;
        auto word = static_cast<std::uint32_t>(value);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
        std::memcpy(to, &word, sizeof word);
        return true;
    }
    if (place.width < 8 && value >> (8 * place.width) != 0) return false;
    for (unsigned i = place.width; i-- > 0; value >>= 8) to[i] = static_cast<std::uint8_t>(value);
    return true;
}

// The field [from, next) into its place: false if it does not fit there.
[[gnu::always_inline]] inline bool put_plain_field(const char* from, const char* next, row_layout::place place,
                                                   std::uint8_t* row) {
    const auto size = static_cast<std::size_t>(next - from);
    if (place.number) return put_plain_number(from, size, place, row);
    if (size < place.least || size > place.width) return false;
    copy_short(row + place.offset, from, size);
    return true;
}

// The longest line sweep_usual_line() takes, line end included: an id of
// ten bytes, eight digits, the type, the flag and CR LF, with their delimiters.
constexpr std::size_t usual_line_bound = 10 + 1 + 8 + 1 + 2 + 1 + 1 + 2;
static_assert(usual_line_bound <= 32 && usual_line_bound <= plain_line_bound);

// Sixteen bytes of ones, then sixteen zeros: the sixteen from 16 - N on
// have ones in their first N bytes alone (an id of N bytes).
inline constexpr std::array<unsigned char, 32> usual_id_bytes = [] {
    std::array<unsigned char, 32> bytes{};
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = 0xFF;
    return bytes;
}();

// A line of a file whose header is the usual id,duration,call_type,
// surcharge_flag, when it is plainly good (as sweep_plain_line() says)
// and short: an id of up to ten bytes, a duration of one to eight digits,
// the type's two bytes, a flag of none or one, and the line end, all
// within usual_line_bound bytes. Its whole row is written, padding too,
// and its line end returned. Any other line is nullptr, `row` part
// written: sweep_plain_line() decides about it. The line's first 32 bytes
// are looked at together, so the places of its first four delimiters or
// other stops decide; it reads up to sweep_overread bytes past `end`.
// Runs once a line, in the parent or in a worker.
[[gnu::always_inline]] inline const char* sweep_usual_line(const char* begin, const char* end, char delimiter,
                                                           std::uint8_t* row) {
    namespace cdr = kavren::cdr_row;
    sixteen_bytes head, tail;
    std::memcpy(&head, begin, sizeof head);
    std::memcpy(&tail, begin + 16, sizeof tail);
    // A field ends at a delimiter, or at a quote, a blank, a line end or
    // another byte below a quote (as in sweep_plain_line()).
    const auto stops = [delimiter](sixteen_bytes bytes) {
        return bits_of((bytes == static_cast<unsigned char>(delimiter)) | (bytes <= '"'));
    };
    const auto room = static_cast<std::size_t>(end - begin);
    std::uint64_t at = stops(head) | std::uint64_t{stops(tail)} << 16;
    if (room < 32) at &= (std::uint64_t{1} << room) - 1;
    at |= std::uint64_t{1} << 32;  // none: a place no field reaches
    const auto id_end = static_cast<unsigned>(std::countr_zero(at));
    at &= at - 1;
    const auto duration_end = static_cast<unsigned>(std::countr_zero(at));
    at &= at - 1;
    const auto type_end = static_cast<unsigned>(std::countr_zero(at));
    at &= at - 1;
    const auto line_end = static_cast<unsigned>(std::countr_zero(at));
    const unsigned digits = duration_end - id_end - 1;
    // Sizes first, so that every place read is one of the line's.
    if (id_end > cdr::id_width || digits - 1 >= 8 || type_end - duration_end != 1 + cdr::call_type_width ||
        line_end - type_end > 2 || begin[id_end] != delimiter || begin[duration_end] != delimiter ||
        begin[type_end] != delimiter) {
        return nullptr;
    }
    const char* const stop = begin + line_end;
    if (*stop != '\n' && (*stop != '\r' || stop + 1 == end)) return nullptr;
    byte_word digit_bytes = load_word(begin + id_end + 1);
    if constexpr (std::endian::native == std::endian::big) digit_bytes = __builtin_bswap64(digit_bytes);
    std::uint64_t duration = 0;
    if (!eight_digits_value(digit_bytes, digits, duration)) return nullptr;
    // The id padded with spaces, and the text fields of no column's after
    // it spaces, as the blank row has them.
    constexpr sixteen_bytes spaces = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    sixteen_bytes in_id;
    std::memcpy(&in_id, usual_id_bytes.data() + 16 - id_end, sizeof in_id);
    const sixteen_bytes id = (head & in_id) | (spaces & ~in_id);
    static_assert(cdr::id_offset == 0 && cdr::duration.offset >= 32 && cdr::duration.offset <= 48);
    std::memcpy(row, &id, sizeof id);
    std::memcpy(row + 16, &spaces, sizeof spaces);
    std::memcpy(row + cdr::duration.offset - 16, &spaces, sizeof spaces);
    auto duration_bytes = static_cast<std::uint32_t>(duration);
    if constexpr (std::endian::native == std::endian::little) duration_bytes = __builtin_bswap32(duration_bytes);
    static_assert(cdr::duration.width == 4);
    std::memcpy(row + cdr::duration.offset, &duration_bytes, sizeof duration_bytes);
    std::memcpy(row + cdr::call_type_offset, begin + duration_end + 1, cdr::call_type_width);
    row[cdr::surcharge_flag_offset] = line_end - type_end == 2 ? static_cast<std::uint8_t>(begin[type_end + 1]) : ' ';
    return stop;
}

// The line that starts at `begin`, when it is plainly good: it ends (in
// LF, or in a CR with a byte after it) before `end`, within
// plain_line_bound bytes; it holds no quote, blank or other byte below a
// quote but its delimiters; it has at least `least_fields` fields and no
// more than the header's, each good for its place, and it is not empty.
// Its fields then are in `row` (blank beforehand, its text fields padded)
// and its line end is returned. Any other line is nullptr, `row` part
// written: the readers' general path finds and words its problems. Reads
// up to sweep_overread bytes past `end`. Inline: it runs once a line.
[[gnu::always_inline]] inline const char* sweep_plain_line(const char* begin, const char* end, char delimiter,
                                                           const row_layout& layout, std::uint8_t* row) {
    const byte_word d = byte_ones * static_cast<unsigned char>(delimiter);
    const row_layout::place* place = layout.places;
    // A field ends before this, or the line is none to sweep.
    const char* const limit = std::min(end, begin + plain_line_bound + 1);
    for (const char* field = begin;;) {
        // The field's end: the first delimiter, quote, line end, blank or
        // other byte below a quote, a word at a time from its start.
        const char* next = field;
        byte_word stops;
        for (;; next += sizeof(byte_word)) {
            if (next >= limit) return nullptr;
            const byte_word w = load_word(next);
            const byte_word x = w ^ d;
            stops = ~((((x & byte_lows) + byte_lows) | x) & (((w & byte_lows) + byte_ones * (0x80 - ('"' + 1))) | w)) &
                    ~byte_lows;
            if (stops != 0) break;
        }
        next += first_flagged(stops);
        if (next >= limit || !put_plain_field(field, next, *place++, row)) return nullptr;
        if (*next == delimiter) {
            field = next + 1;
            continue;
        }
        // A line end, after more than nothing, with the byte after a CR
        // read: else a quote, a blank or a control byte.
        if ((*next != '\n' && *next != '\r') || next == begin || (*next == '\r' && next + 1 == end) ||
            static_cast<std::size_t>(place - layout.places) < layout.least_fields) {
            return nullptr;
        }
        return next;
    }
}

// The plainly good lines from `at` on, each swept into `row` from `blank`
// (or, with `place`, into the row at *place, where the taker keeps it) and
// handed to `take` with its line number (`line` counts them), while `take`
// says to go on. Returns where the first other line starts, or `end`.
// Kept apart from the walk, so that its values stay in registers; it runs
// in the parent or in a worker.
template <std::size_t RowSize, typename Take>
[[gnu::noinline]] const char* sweep_plain_lines(const char* at, const char* end, char delimiter,
                                                const row_layout& layout, const std::array<std::uint8_t, RowSize>& blank,
                                                std::array<std::uint8_t, RowSize>& row, std::uint8_t* const* place,
                                                std::size_t& line, Take& take) {
    for (;;) {
        auto& to = place != nullptr ? *reinterpret_cast<std::array<std::uint8_t, RowSize>*>(*place) : row;
        const char* stop = nullptr;
        if constexpr (RowSize == kavren::cdr_row::size) {
            if (layout.usual_order) stop = sweep_usual_line(at, end, delimiter, to.data());
        }
        if (stop == nullptr) {
            to = blank;
            stop = sweep_plain_line(at, end, delimiter, layout, to.data());
            if (stop == nullptr) return at;
        }
        at = stop + (*stop == '\r' && stop[1] == '\n' ? 2 : 1);
        if (!take(++line, to) || at == end) return at;
    }
}

}  // namespace kavren_rate
