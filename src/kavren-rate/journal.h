// The journal of a restartable run: a header binding it to the run's inputs,
// module and options, then one fixed-size entry per point reached. Each
// entry is checked on its own, so a torn last entry is told apart and
// ignored. Every word is little-endian, so a journal resumes on a machine of
// either byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream_digest.h"

namespace kavren_rate {

// What binds a journal to its run, each by a digest of its own, so that a
// resume that is refused can say what differs: the inputs and the module by
// their bytes, the options that change what is written by their values.
enum binding : unsigned {
    bound_tariffs,
    bound_cdrs,
    bound_module,
    bound_format,
    bound_delimiter,
    bound_checkpoint,
    bound_batch,
    bound_posted,
    bound_bills,
    bound_rejects,
    bound_report,
    binding_count
};

// The option, file or module a binding names in a message: "--batch", ...
const char* binding_name(binding b);

struct run_binding {
    std::uint64_t digests[binding_count][2] = {};
    // The module's file as loaded, for the message of a resume with another
    // module (the journal keeps its first module_path_room bytes).
    std::string module_path;
};

constexpr std::size_t module_path_room = 1024;

// How far a run has got. `finished` is 0 while it runs, 1 + its exit status
// once it has ended. The report, bills and rejects files are bound by their
// length and by a digest of every byte written to them up to that length, so
// that a resume (or a finished run run again) can tell an output edited,
// replaced or cut since the entry from the one the run wrote.
struct run_point {
    std::uint64_t records_done = 0;
    std::uint64_t bills_length = 0;
    std::uint64_t rejects_length = 0;
    std::uint64_t report_length = 0;
    std::uint64_t bills_digest[2] = {0, 0};
    std::uint64_t rejects_digest[2] = {0, 0};
    std::uint64_t report_digest[2] = {0, 0};
    std::uint64_t billed = 0;
    std::uint64_t failed = 0;
    std::uint64_t calls = 0;
    std::uint32_t posted_count = 0;
    std::uint32_t finished = 0;
    // Records of the run's input (a shard's: of its part) whose `duration`
    // has more than nine digits, counted by the first pass before the first
    // entry, so the same in every entry of a run.
    std::uint64_t long_durations = 0;
    // Records of the same input that the module bills with row 1's tariff
    // because their ids begin with no tariff's code, counted the same way.
    std::uint64_t unmatched_ids = 0;
    // The run that wrote the entry: when it started (seconds since the
    // epoch), and records_done when it began (0 unless it resumed).
    std::uint64_t run_started = 0;
    std::uint64_t run_first_record = 0;
};

struct journal {
    const char* path = nullptr;
    int fd = -1;  // opened (and locked) beforehand, or opened by open_journal
    run_binding bound;
    std::uint64_t digest[2] = {0, 0};  // of everything bound: seeds each check word
    run_point last;          // the last good entry, when there is one
    std::uint64_t end = 0;   // where the next entry goes
    // Set when an entry was not appended because another run had written
    // the journal since this one took it.
    bool written_by_another = false;
    // The run writes its outputs under temporary names, renamed once it has
    // finished (in one pass), rather than in place: kept in the header, so
    // that the same command resumes as the journal's run wrote.
    bool in_temporaries = false;
};

enum class journal_state {
    fresh,     // nothing done yet: start from the first record
    resume,    // carry on from `last`
    finished,  // `last` is the end of a finished run
    unusable,  // refused, with a message on standard error; nothing changed
};

// Opens or creates the journal for a run bound by `binding`, and reads it,
// writing nothing. A journal of another run (saying which input, option or
// module differs), or a file that is no journal, is refused and left as it
// is.
journal_state open_journal(journal& j, const run_binding& binding);

// How the run of the journal open as `fd` writes its outputs, read from
// its header before anything is checked: 1 under temporary names, 0 in
// place, -1 when it has no entry (or is no journal of this layout), so
// that a run may take either road.
int journal_road(int fd);

// As open_journal, for a journal another process may be writing (status):
// `j.fd` open to read; the header and the last good entry read, seeking to
// the end instead of reading every entry. Writes nothing.
journal_state read_journal_end(journal& j, const run_binding& binding);

// Makes the journal ready for entries, once the run is sure to go on: writes
// the header of a fresh journal, or cuts off a torn last entry. False, with
// a message, when it cannot.
bool start_journal(journal& j, journal_state state);

// Appends an entry and waits until it is on disk. First checks that the
// journal is as this run left it (its size, and its last entry or header
// the bytes this run wrote): one that another run has written meanwhile,
// as a run on another node can when locks are not shared between nodes,
// gets no entry, and `written_by_another` says so.
bool append_entry(journal& j, const run_point& point);

}  // namespace kavren_rate
