// A 128-bit digest of a byte stream: not cryptographic, it tells a changed
// input or output from the one a journal was written for. The same bytes
// give the same digest on every machine, whatever its byte order, and
// whatever reads the stream was cut into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavren_rate {

struct input_digest {
    std::uint64_t lanes[2] = {0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu};
    std::uint64_t length = 0;
    std::uint8_t partial[8] = {};  // the bytes of a word not yet complete

    void add(const void* bytes, std::size_t size);
    std::uint64_t value(unsigned lane) const;  // lane 0 or 1 of the digest so far
    void add_text(std::string_view text) { add(text.data(), text.size()); }
    void add_number(std::uint64_t value);  // its eight bytes, least significant first
};

// The digests of the two inputs' bytes, which bind a journal to them.
struct input_digests {
    input_digest tariffs;
    input_digest cdrs;
};

// Adds the first `length` bytes of the file `fd` to `digest`; false at a
// read error (errno says which) or when the file is shorter (errno 0).
bool digest_file(int fd, std::uint64_t length, input_digest& digest);

}  // namespace kavren_rate
