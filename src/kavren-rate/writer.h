// The outputs of a run: the bills and rejects files (CSV rows built from the
// module's report lines), written through buffers of their own, and the
// journal entries that say how far they are durable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "journal.h"
#include "rate_input.h"

namespace kavren_rate {

// A file that kavren-rate writes through a buffer of its own, with the count
// of bytes handed to it so far: what a journal entry records once the bytes
// are on disk.
struct output_file {
    const char* path = nullptr;  // null: not asked for
    int fd = -1;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::uint64_t length = 0;
    bool failed = false;
    int error = 0;
    // With a journal, a running digest of every byte handed to the file,
    // which each entry records beside the length.
    bool bound = false;
    input_digest content;
    int background = -1;  // the writer thread that writes it, if any
};

// Writes every byte to `fd`, going on after a signal: 0, or the error of
// the write that failed (ENOSPC for one that wrote nothing).
int write_all(int fd, const char* bytes, std::size_t size);

// Reads `size` bytes at `at` of the file, going on after a signal; false at
// an error or the file's end.
bool read_at(int fd, char* into, std::size_t size, std::uint64_t at);

// Every byte kavren-rate writes to a file goes through write_out: small
// pieces are gathered in the file's buffer, large ones written as they are.
void write_out(output_file& file, const char* bytes, std::size_t size);
bool drain(output_file& file);

// From now on the file is written by a thread of its own, in the order the
// bytes are handed to write_out, while the run goes on: write_out then
// keeps no copy, so the bytes must stay as they are until written. Bytes
// from a task's slot say so (writing_from_slot); the slot is free again
// once slot_written() says so, which slots_written_signal() (a descriptor
// that becomes readable) announces. finish_writes() waits for every write.
void write_in_background(output_file& file);
void set_write_slots(unsigned count);
void writing_from_slot(int slot);  // -1: bytes of no slot
bool slot_written(unsigned slot);
int slots_written_signal();
void clear_slots_written_signal();
void finish_writes();
bool make_durable(output_file& file);  // true when every byte so far is on disk
bool close_output(output_file& file);
bool report_write_failure(const output_file& file);  // says so when the file failed
void give_buffer(output_file& file);

// Opens the file fresh with its header line, or, when a run resumes, cut
// back to the length that the journal recorded. A file already open (and
// locked) as `fd` is used as it is.
bool open_output(output_file& file, const char* header, bool resume, std::uint64_t resume_length);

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
constexpr std::size_t max_chunk_records = 4096;
constexpr std::size_t report_room_per_record = 256;
constexpr std::size_t bill_room_per_record = 96;
constexpr std::size_t reject_room_per_record = 224;

// The module's bill line for a record, as a row of the bills file.
void write_bill(byte_buffer& bills, std::uint64_t record, const char* line);

// A record that the module failed, with the reason its error line gives.
void write_reject(byte_buffer& rejects, std::uint64_t record, const cdr_bytes& cdr, const char* error_line,
                  std::size_t error_size);

// The outputs of a run and how far they have got.
struct run_outputs {
    run_point done;  // what a journal entry records
    output_file report;  // standard output
    output_file bills;
    output_file rejects;
    kavren_rate::journal* journal = nullptr;
    double journal_interval = 0.25;  // seconds between journal entries
    timespec last_entry{};
};

double seconds_since(const timespec& then);

// A journal entry for the point reached: the bills and rejects are made
// durable first, so that an entry never covers bytes that could be lost.
bool record_point(run_outputs& out, bool finished, int status);

// The ordered writer: the report and rows of the chunk that ends at record
// `end` (the next in record order), then, when the journal interval has
// passed, a journal entry. False when an output fails: with a message,
// unless it is standard output (`report.failed`), which stops the run.
struct chunk_result;
bool write_chunk(run_outputs& out, const chunk_result& chunk, std::uint64_t end);

// Says why a journal entry could not be recorded: the bills or rejects
// could not be made durable, or the journal could not be written.
void report_point_failure(const run_outputs& out);

}  // namespace kavren_rate
