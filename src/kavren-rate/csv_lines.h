// CSV lines without a quote, split without libcsv's state machine: most
// lines of a CDR file are such, and their fields are simply the bytes
// between delimiters, less the blanks around them, as libcsv gives them.
// A line with a quote, or longer than `plain_line_bound`, is libcsv's.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavren_rate {

// Well short of libcsv's first field buffer (128 bytes), so that no field
// of a line split here could have made libcsv refuse it.
constexpr std::size_t plain_line_bound = 120;
constexpr std::size_t plain_line_fields = plain_line_bound + 1;  // all delimiters

// The fields of the line [begin, end), its bytes before its line end,
// with no quote and at most plain_line_bound bytes, into `fields` (room for
// plain_line_fields), as libcsv splits it with `delimiter`: spaces and tabs
// around a field dropped, unless the delimiter is one. Returns their count:
// 0 for a line of blanks only, which libcsv passes over as no record.
std::size_t split_plain_line(const char* begin, const char* end, char delimiter, std::string_view* fields);

}  // namespace kavren_rate
