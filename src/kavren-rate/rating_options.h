// What a rating is made with, whoever makes it (one run, a plan, a shard):
// the inputs' format and CSV delimiter, read once from the command line or
// the plan, and the options the module is called with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavren_rate {

enum class input_format { csv, records };

struct rating_options {
    input_format format = input_format::csv;
    char delimiter = ',';
    unsigned checkpoint = 8;
    unsigned batch = 8;
    std::uint32_t posted = 0;
};

// The words the command line and a plan give them in.
inline const char* format_name(input_format format) { return format == input_format::records ? "records" : "csv"; }

inline bool format_named(std::string_view name, input_format& format) {
    if (name != "csv" && name != "records") return false;
    format = name == "records" ? input_format::records : input_format::csv;
    return true;
}

// "tab" for a tab, else the byte itself.
inline std::string delimiter_name(char delimiter) { return delimiter == '\t' ? "tab" : std::string(1, delimiter); }

// One byte other than a quote or a line end, or "tab" (also as "\t").
inline bool delimiter_named(std::string_view name, char& delimiter) {
    if (name == "tab" || name == "\\t") {
        delimiter = '\t';
        return true;
    }
    if (name.size() != 1 || name[0] == '"' || name[0] == '\n' || name[0] == '\r') return false;
    delimiter = name[0];
    return true;
}

}  // namespace kavren_rate
