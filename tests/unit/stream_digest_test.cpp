// The digest that binds journals and plans: XXH3-128, the same value for
// the same bytes on every byte order, however the stream is cut, from a
// file as from memory, in several threads at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "stream_digest.h"

namespace {

using kavren_rate::input_digest;

// A pattern of bytes, the same on every machine.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(static_cast<std::uint32_t>(i * 2654435761u) >> 24);
    return bytes;
}

std::string shown(const input_digest& d) {
    char text[40];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(d.value(0)),
                  static_cast<unsigned long long>(d.value(1)));
    return text;
}

// XXH3-128 with no seed, as `xxh128sum` shows it (high half first): the
// empty input's is the one xxHash documents; past 240 bytes the long loop,
// past 1,024 its blocks, past 256 KiB a stream longer than any one read.
struct known_digest {
    const char* what;
    std::string bytes;
    const char* xxh128;
};
const known_digest known[] = {
    {"nothing", "", "99aa06d3014798d86001c324468d497f"},
    {"abc", "abc", "06b05ab6733a618578af5f94892f3950"},
    {"a header and a row", "id,duration,call_type,surcharge_flag\nA1,60,02,\n", "635ad19a0e3c68a2babd98492527b400"},
    {"2,049 bytes", pattern(2049), "e8a3f6e37b449e743cd32460d504d215"},
    {"300,000 bytes", pattern(300000), "f725637f4283c98ab0d5097518f13a2a"},
};

TEST(InputDigest, IsXxh3Of128BitsHoweverTheStreamIsCut) {
    for (const known_digest& k : known) {
        SCOPED_TRACE(k.what);
        input_digest whole;
        whole.add_text(k.bytes);
        EXPECT_EQ(shown(whole), k.xxh128);
        for (std::size_t cut : {1u, 3u, 63u, 64u, 65u, 239u, 240u, 241u, 1024u, 4099u, 65536u}) {
            SCOPED_TRACE(cut);
            input_digest pieces;
            for (std::size_t at = 0; at < k.bytes.size(); at += cut) pieces.add_text(std::string_view(k.bytes).substr(at, cut));
            EXPECT_EQ(shown(pieces), k.xxh128);
        }
    }
}

// Numbers go in least significant byte first, whatever the machine: these
// are XXH3-128 of 04 00 .. 00 08 07 06 05 04 03 02 01.
TEST(InputDigest, NumbersAreLittleEndianOnEveryMachine) {
    input_digest d;
    d.add_number(4);
    d.add_number(0x0102030405060708u);
    EXPECT_EQ(shown(d), "041d8c388ca680f42a876032e13bb441");
}

// A digest is plain bytes: a copy goes on as the original would, and the
// value so far may be taken without ending the stream.
TEST(InputDigest, CopiesAndValuesSoFarGoOn) {
    const std::string bytes = pattern(300000);
    input_digest first;
    first.add_text(std::string_view(bytes).substr(0, 1000));
    const std::string early = shown(first);
    input_digest copy = first;
    copy.add_text(std::string_view(bytes).substr(1000));
    first.add_text(std::string_view(bytes).substr(1000));
    EXPECT_EQ(shown(copy), "f725637f4283c98ab0d5097518f13a2a");
    EXPECT_EQ(shown(first), "f725637f4283c98ab0d5097518f13a2a");
    input_digest thousand;
    thousand.add_text(std::string_view(bytes).substr(0, 1000));
    EXPECT_EQ(early, shown(thousand));
}

TEST(InputDigest, OfAFileItsFirstBytesInThreadsAtOnce) {
    char name[] = "/tmp/kavren-digest-test-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    const std::string bytes = pattern(300000);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            input_digest d;
            const std::uint64_t length = t % 2 == 0 ? 300000 : 2049;
            seen[t] = kavren_rate::digest_file(fd, length, d) ? shown(d) : "failed";
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t t = 0; t < seen.size(); ++t) {
        EXPECT_EQ(seen[t], t % 2 == 0 ? "f725637f4283c98ab0d5097518f13a2a" : "e8a3f6e37b449e743cd32460d504d215") << t;
    }

    // a file shorter than asked: false, with errno 0
    input_digest d;
    EXPECT_FALSE(kavren_rate::digest_file(fd, 300001, d));
    EXPECT_EQ(errno, 0);
    close(fd);
}

}  // namespace
