#include "csv_lines.h"

#include "quote_scan.h"

namespace kavren_rate {

std::size_t split_plain_line(const char* begin, const char* end, char delimiter, std::string_view* fields) {
    const auto blank = [delimiter](char c) { return (c == ' ' || c == '\t') && c != delimiter; };
    const char* field = begin;
    while (field < end && blank(*field)) ++field;
    if (field == end) return 0;
    std::size_t count = 0;
    // The field from `field` up to the delimiter or line end at `stop`, less
    // the blanks after it; the next one starts after its own blanks.
    const auto take = [&](const char* stop) {
        const char* last = stop;
        while (last > field && blank(last[-1])) --last;
        fields[count++] = std::string_view(field, static_cast<std::size_t>(last - field));
        field = stop + 1;
        while (field < end && blank(*field)) ++field;
    };
    // The delimiters a word at a time, each word's in the order they stand.
    const char* at = begin;
    for (; end - at >= 8; at += 8) {
        for (byte_word found = bytes_equal(load_word(at), static_cast<unsigned char>(delimiter)); found != 0;
             found = without_first_flagged(found)) {
            take(at + first_flagged(found));
        }
    }
    for (; at < end; ++at) {
        if (*at == delimiter) take(at);
    }
    take(end);
    return count;
}

}  // namespace kavren_rate
