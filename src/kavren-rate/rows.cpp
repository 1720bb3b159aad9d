#include "rows.h"

#include <algorithm>
#include <cstring>

namespace kavren_rate {

namespace {

// A row of a CSV file, built at a cursor and written whole.
struct csv_row {
    char text[256];
    std::size_t size = 0;

    void put(const char* bytes, std::size_t n) {
        std::memcpy(text + size, bytes, n);
        size += n;
    }
    void put_separator() { text[size++] = ','; }
    // A number shown at its full width, written without its leading zeros.
    void put_shown_number(const char* digits, std::size_t width) {
        std::size_t first = 0;
        while (first + 1 < width && digits[first] == '0') ++first;
        put(digits + first, width - first);
    }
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

std::size_t without_trailing_spaces(const char* text, std::size_t size) {
    while (size > 0 && text[size - 1] == ' ') --size;
    return size;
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

void write_bill(byte_buffer& bills, std::uint64_t record, const char* line) {
    csv_row row;
    row.put_number(record);
    row.put_separator();
    row.put_field(line + 6, without_trailing_spaces(line + 6, 10));
    row.put_separator();
    row.put_field(line + 22, 2);
    row.put_separator();
    row.put_shown_number(line + 29, 9);
    row.put_separator();
    row.put_shown_number(line + 45, 9);
    row.end(bills);
}

void write_reject(byte_buffer& rejects, std::uint64_t record, const cdr_bytes& cdr, const char* error_line,
                  std::size_t error_size) {
    const char* bytes = reinterpret_cast<const char*>(cdr.data());
    csv_row row;
    row.put_number(record);
    row.put_separator();
    row.put_field(bytes + kavren::cdr_row::id_offset,
                  without_trailing_spaces(bytes + kavren::cdr_row::id_offset, kavren::cdr_row::id_width));
    row.put_separator();
    row.put_field(bytes + kavren::cdr_row::call_type_offset, kavren::cdr_row::call_type_width);
    row.put_separator();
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
