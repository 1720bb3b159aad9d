// The rows: what a chunk of records gives (the module's report and the
// bills and rejects rows, in buffers of fixed room), how a call's report
// lines are taken as they land, and how the module's fixed-layout report
// lines become CSV rows. All of it runs in the process that rates: a worker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input_readers.h"

namespace kavren_rate {

constexpr char bills_header[] = "record,id,call_type,duration,total\n";
constexpr char rejects_header[] = "record,id,call_type,duration,reason\n";

// The module's report lines that become rows.
constexpr char bill_prefix[] = "BILL: ";
constexpr char error_prefix[] = "ERROR: ";
// The error line of an unknown call type shows the type's two bytes,
// whatever they are: "ERROR: type=" type(2) "\n".
constexpr char unknown_type_prefix[] = "ERROR: type=";
constexpr std::size_t unknown_type_line_size = sizeof unknown_type_prefix - 1 + 2 + 1;
// "BILL: " id(10) " TYPE:" type(2) " DUR:" duration(9) " TOTAL:" total(9) "\n"
constexpr std::size_t bill_line_size = 6 + 10 + 6 + 2 + 5 + 9 + 7 + 9 + 1;

// Bytes gathered in memory, a chunk's report or rows, within a fixed size.
struct byte_buffer {
    char* data = nullptr;
    std::size_t used = 0;
    std::size_t capacity = 0;
    bool overflow = false;  // something did not fit: the buffer is not to be used
};

void put_bytes(byte_buffer& buffer, const char* bytes, std::size_t size);

// The records of a chunk, at most, and the room its report and rows may
// take: a call reports at most a start line, a bill or error line and a
// checkpoint line per record, and a summary line, well under
// report_room_per_record bytes a record even at one record a call; a row
// is at most a few numbers and two quoted fields.
constexpr std::size_t max_chunk_records = 8192;
// A run with fewer records than this a worker takes chunks of half as
// many, so that each worker has many chunks and the last of them end together.
constexpr std::size_t large_chunks_from = 32 * max_chunk_records;
constexpr std::size_t report_room_per_record = 256;
constexpr std::size_t bill_room_per_record = 96;
constexpr std::size_t reject_room_per_record = 224;
constexpr std::size_t chunk_room =
    max_chunk_records * (report_room_per_record + bill_room_per_record + reject_room_per_record);

// The record number of the last row written, with its digits: the next
// record's are one step from them. Before the first row: 0.
struct shown_record {
    std::uint64_t value = 0;
    unsigned size = 1;
    char digits[32] = {'0'};
};

// What one chunk of records gave: the module's report and the rows, in
// record order, and the counts.
struct chunk_result {
    byte_buffer report;
    byte_buffer bills;
    byte_buffer rejects;
    shown_record shown;  // the last bill's record number
    std::uint64_t billed = 0;
    std::uint64_t failed = 0;
    std::uint64_t calls = 0;
};

// The chunk's buffers laid out in `room` (chunk_room bytes): the report
// first, then the bills, then the rejects, each with the sizes given (0
// for a chunk about to be rated).
chunk_result chunk_in(char* room, std::size_t report_size, std::size_t bills_size, std::size_t rejects_size);

// The module's bill line for a record, as a row of the bills file. The line
// stands at the start of bill_line_size bytes, all readable.
void write_bill(shown_record& shown, std::uint64_t record, byte_buffer& bills, const char* line);

// The bill lines that follow each other at the start of `lines` (`size`
// bytes of a report), each whole, as rows of the bills file for records
// `record` on (none written when `write` is false); returns how many there
// are, and their bytes in `taken`.
unsigned write_bills(shown_record& shown, std::uint64_t record, byte_buffer& bills, const char* lines,
                     std::size_t size, bool write, std::size_t& taken);

// A call's report as its lines are taken: where its next line starts (in
// the chunk's report), the bills it has reported, and where its first
// error line stands (its size 0 while it has none).
struct call_lines {
    std::size_t line_at = 0;
    unsigned bills = 0;
    std::size_t error_at = 0;
    std::size_t error_size = 0;
};

// Takes the lines of a call's report that have landed in `out`'s report
// since the last look: a bill line becomes its row at once (its record is
// the call's `first_record` plus the bills before it; no row unless
// `want_bills`), the first error line is kept for the record the call
// stopped at. A line whose end has not landed yet waits for the next
// write, or for the call's end (`last`), when what is left is taken as it
// stands. Nothing is taken from a report that overflowed.
void take_report_lines(call_lines& call, chunk_result& out, std::uint64_t first_record, bool want_bills, bool last);

// A record that the module failed, with the reason its error line gives.
void write_reject(byte_buffer& rejects, std::uint64_t record, const cdr_bytes& cdr, const char* error_line,
                  std::size_t error_size);

}  // namespace kavren_rate
