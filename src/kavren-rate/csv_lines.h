// CSV lines without a quote, split without libcsv's state machine: most
// lines of a CDR file are such, and their fields are simply the bytes
// between delimiters, less the blanks around them, as libcsv gives them.
// A line with a quote, or longer than `plain_line_bound`, is libcsv's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "quote_scan.h"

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

}  // namespace kavren_rate
