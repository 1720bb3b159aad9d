// Files that kavren-rate writes: the report, the bills, the rejects and the
// spool. Small pieces are gathered in the file's own buffer; once a file is
// handed to a writer thread of its own, its bytes are queued instead and
// written in order while the run goes on.
//
// Threads: every function here is the caller's (the parent's, or a
// worker's for its spool) except the writer thread's loop, which only
// writes queued bytes and drops their slot uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "slot_counts.h"
#include "stream_digest.h"

namespace kavren_rate {

struct background_writer;  // a file's writer thread and its queue

// A file with the count of bytes handed to it so far: what a journal entry
// records once the bytes are on disk. Once a write has failed, the bytes of
// that write and of every one after it are still counted as handed (a
// point's length and digest go together), and `lost` counts them apart, so
// that what is written is never taken for more than reached the file.
struct output_file {
    const char* path = nullptr;  // for messages; null: not asked for
    int fd = -1;
    std::vector<char> buffer;  // its own, given by open_output or buffer_output
    std::size_t used = 0;
    std::uint64_t length = 0;
    std::uint64_t lost = 0;  // handed, but given up after a failed write (a writer thread counts its own apart)
    bool failed = false;
    int error = 0;
    // With a journal, a running digest of every byte handed to the file,
    // which each entry records beside the length.
    bool bound = false;
    input_digest content;
    background_writer* background = nullptr;  // its writer thread, if any
    // Written beside the file it will replace: a full disk must hold both,
    // and its writeback is started as it goes (set before its writer thread).
    bool beside_old = false;
};

// Gives the file its buffer, for a descriptor already open.
void buffer_output(output_file& file);

// Opens the file fresh with its header line, or, when a run resumes, cut
// back to the length that the journal recorded. A file already open (and
// locked) as `fd` is used as it is. False, with a message.
bool open_output(output_file& file, const char* header, bool resume, std::uint64_t resume_length);

// Every byte kavren-rate writes to a file goes through write_out: small
// pieces are gathered in the file's buffer, large ones written as they are.
// For a file with a writer thread no copy is kept: the bytes must stay as
// they are until written, which `use` counts when they lie in a slot.
void write_out(output_file& file, const char* bytes, std::size_t size, slot_use use = {});

// Everything handed to the file so far is written (queued writes
// included); false when the file failed.
bool drain(output_file& file);

// As drain, but once a stop signal has come it waits at most `grace`
// seconds more: false when the file failed or is not written by then (a
// reader of standard output that does not read).
bool drain_unless_stopped(output_file& file, double grace);

// The bytes of the file actually written so far: length less what waits
// in its buffer or queue and what was given up after a failed write. A
// failed write may have left some of its bytes in the file, past this.
std::uint64_t written_length(const output_file& file);

// A file's writer thread gathers a few writes before it is woken; this
// wakes it for what is queued now (for a slot the parent waits for).
// Waiting for the thread (drain and the like) wakes it too.
void hurry_writer(output_file& file);

// From now on the file is written by a thread of its own, which takes no
// stop signal. False, with errno, when the thread cannot be started.
bool write_in_background(output_file& file);

bool make_durable(output_file& file);  // true when every byte so far is on disk
// As make_durable where the file is a regular one (standard output may
// be); a pipe, a terminal or a device has only to be drained.
bool make_durable_if_regular(output_file& file);
bool close_output(output_file& file);
bool say_write_failure(const output_file& file);  // says so when the file failed

}  // namespace kavren_rate
