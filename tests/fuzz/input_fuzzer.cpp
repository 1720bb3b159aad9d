// Feeds arbitrary bytes to kavren-rate's readers. The first byte picks the
// reader (tariffs or CDRs), the format (CSV or fixed-length records) and
// the CSV delimiter.
// No input may crash a reader, and every rejected input must come with
// messages of the form FILE:LINE: FIELD: what is wrong. A CSV file read
// with its quote-free lines split in place, or swept straight into their
// rows, must give what libcsv alone gives: the same rows, the same
// problems in the same order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "input_readers.h"

namespace {

constexpr char file_name[] = "input";

bool well_formed(const std::string& message) {
    const std::string prefix = std::string(file_name) + ":";
    if (message.compare(0, prefix.size(), prefix) != 0) return false;
    std::size_t at = prefix.size();
    const std::size_t digits_start = at;
    while (at < message.size() && message[at] >= '0' && message[at] <= '9') ++at;
    if (at == digits_start || message.compare(at, 2, ": ") != 0) return false;
    const std::size_t field_end = message.find(": ", at + 2);
    return field_end != std::string::npos && field_end + 2 < message.size();
}

// The rows' bytes and the problems of one reading of the input.
struct reading {
    std::string rows;
    kavren_rate::input_problems problems;
};

void keep_row(const kavren_rate::cdr_bytes& row, void* into) {
    static_cast<std::string*>(into)->append(reinterpret_cast<const char*>(row.data()), row.size());
}

reading read_input(const std::uint8_t* data, std::size_t size, bool tariffs, kavren_rate::input_format format,
                   char delimiter, bool plain_lines, bool swept_lines) {
    reading got;
    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (in == nullptr) std::abort();
    kavren_rate::input_digest digest;
    kavren_rate::input_source source{in, &digest, delimiter};
    source.plain_lines = plain_lines;
    source.swept_lines = swept_lines;
    if (tariffs) {
        std::vector<kavren_rate::tariff_bytes> read;
        kavren_rate::read_tariffs(file_name, source, format, read, got.problems);
        for (const auto& row : read) got.rows.append(reinterpret_cast<const char*>(row.data()), row.size());
    } else {
        kavren_rate::read_cdrs(file_name, source, format, keep_row, &got.rows, got.problems);
    }
    std::fclose(in);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool tariffs = (data[0] & 1) != 0;
    const auto format = (data[0] & 2) != 0 ? kavren_rate::input_format::records : kavren_rate::input_format::csv;
    // Its next bits pick the CSV delimiter: comma, semicolon or tab.
    const char delimiters[] = {',', ';', '\t'};
    const char delimiter = delimiters[(data[0] >> 2) % 3];
    if (size < 2) return 0;
    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "rb");
    if (in == nullptr) return 0;
    kavren_rate::input_digest digest;
    kavren_rate::input_source source{in, &digest, delimiter};
    kavren_rate::input_problems problems;
    std::size_t rows = 0;
    if (tariffs) {
        std::vector<kavren_rate::tariff_bytes> read;
        kavren_rate::read_tariffs(file_name, source, format, read, problems);
        rows = read.size();
        if (problems.count == 0 && (rows < 1 || rows > 5)) std::abort();
    } else {
        kavren_rate::read_cdrs(
            file_name, source, format, [](const kavren_rate::cdr_bytes&, void* count) { ++*static_cast<std::size_t*>(count); },
            &rows, problems);
    }
    std::fclose(in);
    if (format == kavren_rate::input_format::csv) {
        const reading by_libcsv = read_input(data + 1, size - 1, tariffs, format, delimiter, false, false);
        for (const bool swept : {false, true}) {
            const reading plain = read_input(data + 1, size - 1, tariffs, format, delimiter, true, swept);
            if (plain.rows != by_libcsv.rows || plain.problems.shown != by_libcsv.problems.shown ||
                plain.problems.count != by_libcsv.problems.count) {
                std::fprintf(stderr, "check failed: lines %s read otherwise than by libcsv\n",
                             swept ? "swept into their rows" : "split in place");
                std::abort();
            }
        }
    }
    if (problems.count != 0 && problems.shown.empty()) std::abort();
    if (problems.shown.size() > kavren_rate::input_problems::shown_limit) std::abort();
    for (const std::string& message : problems.shown) {
        if (!well_formed(message)) {
            std::fprintf(stderr, "badly formed message: %s\n", message.c_str());
            std::abort();
        }
    }
    return 0;
}
