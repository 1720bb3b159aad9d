// A 128-bit digest of a byte stream: XXH3-128 (Debian's libxxhash), not
// cryptographic, it tells a changed input or output from the one a journal
// or a plan was written for. The same bytes give the same digest on every
// machine, whatever its byte order, and whatever reads the stream was cut
// into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kavren_rate {

// The streaming state lives inline, so that a digest costs no allocation
// and copies as plain bytes; stream_digest.cpp checks that it fits.
constexpr std::size_t digest_state_room = 640;

struct input_digest {
    input_digest();
    alignas(64) unsigned char state[digest_state_room];

    void add(const void* bytes, std::size_t size);
    // Lane 0 is the high half of the digest so far, lane 1 the low half:
    // together, in that order, the digest as xxh128sum shows it.
    std::uint64_t value(unsigned lane) const;
    void add_text(std::string_view text) { add(text.data(), text.size()); }
    void add_number(std::uint64_t value);  // its eight bytes, least significant first
};

// The digests of the two inputs' bytes, which bind a journal to them.
struct input_digests {
    input_digest tariffs;
    input_digest cdrs;
    // A whole CDR file's, a MiB at a time (lanes 0 and 1 of each), for a
    // run in one pass to tell at its end that its bytes are as they were.
    std::vector<std::uint64_t> cdrs_blocks;
};

constexpr std::uint64_t digest_block_size = 1 << 20;

// Adds the first `length` bytes of the file `fd` to `digest`; false at a
// read error (errno says which) or when the file is shorter (errno 0).
// Safe to call from several threads at once.
bool digest_file(int fd, std::uint64_t length, input_digest& digest);

// The same for the bytes from `from` to `to`.
bool digest_range(int fd, std::uint64_t from, std::uint64_t to, input_digest& digest);

}  // namespace kavren_rate
