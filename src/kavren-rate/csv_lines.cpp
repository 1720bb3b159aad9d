#include "csv_lines.h"

namespace kavren_rate {

std::size_t split_plain_line(const char* begin, const char* end, char delimiter, std::string_view* fields) {
    const auto blank = [delimiter](char c) { return (c == ' ' || c == '\t') && c != delimiter; };
    const char* first = begin;
    while (first < end && blank(*first)) ++first;
    if (first == end) return 0;
    std::size_t count = 0;
    const char* field = first;
    for (const char* at = first;; ++at) {
        if (at < end && *at != delimiter) continue;
        const char* last = at;
        while (last > field && blank(last[-1])) --last;
        fields[count++] = std::string_view(field, static_cast<std::size_t>(last - field));
        if (at == end) return count;
        field = at + 1;
        while (field < end && blank(*field)) ++field;
    }
}

}  // namespace kavren_rate
