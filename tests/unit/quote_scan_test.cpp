// The word and vector scans of quotes and line ends must find what a byte
// loop finds, wherever the bytes fall against a word, a vector or a read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "quote_scan.h"

namespace {

using namespace kavren_rate;

quote_count count_by_bytes(const std::string& bytes) {
    quote_count count;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        count.quotes += bytes[i] == '"';
        count.line_ends += bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'));
    }
    return count;
}

std::string random_bytes(std::mt19937& random, std::size_t size) {
    // Mostly the bytes the scans look for, and bytes one off from them,
    // so that a comparison that leaks into a neighbouring byte shows.
    const char alphabet[] = {'"', '\n', '\r', '#', '!', '\x0b', '\x0c', '\x0e', 'a', '\0', '\xff', '\x80', '\xa2', '\x8d'};
    std::string bytes(size, ' ');
    for (char& c : bytes) c = alphabet[random() % sizeof alphabet];
    return bytes;
}

TEST(QuoteScan, CountsAsAByteLoopDoesAtEveryCut) {
    std::mt19937 random(7);
    for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 18u, 31u, 32u, 33u, 255u * 16, 255u * 16 + 1, 255u * 16 + 17,
                                   256u * 16 + 1, 10000u}) {
        for (int round = 0; round < 20; ++round) {
            const std::string bytes = random_bytes(random, size);
            const quote_count expected = count_by_bytes(bytes);
            // In one read, and cut in two at random places, and in reads of
            // a few bytes each, as the reads of a piece fall.
            std::vector<std::vector<std::size_t>> cuts = {{}, {random() % (size + 1)}};
            std::vector<std::size_t> small;
            for (std::size_t at = 0; at < size; at += 1 + random() % 20) small.push_back(at);
            cuts.push_back(small);
            for (const auto& cut : cuts) {
                quote_count count;
                std::size_t from = 0;
                for (std::size_t to : cut) {
                    count_quotes_and_line_ends(count, bytes.data() + from, to - from);
                    from = to;
                }
                count_quotes_and_line_ends(count, bytes.data() + from, size - from);
                if (count.cr) ++count.line_ends;  // the end of the file ends the line
                ASSERT_EQ(count.quotes, expected.quotes) << "size " << size << ", " << cut.size() << " cuts";
                ASSERT_EQ(count.line_ends, expected.line_ends) << "size " << size << ", " << cut.size() << " cuts";
            }
        }
    }
}

// A lane of the vector counts a byte of each block up to 255 times before
// the lanes are added up: bytes all of one kind find a lane that overflows.
TEST(QuoteScan, CountsLongRunsOfOneByte) {
    for (const char c : {'"', '\n', '\r'}) {
        for (const std::size_t size : {255u * 16, 255u * 16 + 1, 256u * 16 + 1, 256u * 16 + 17, 1000u * 16 + 3}) {
            const std::string bytes(size, c);
            quote_count count;
            count_quotes_and_line_ends(count, bytes.data(), size);
            if (count.cr) ++count.line_ends;
            const quote_count expected = count_by_bytes(bytes);
            ASSERT_EQ(count.quotes, expected.quotes) << size;
            ASSERT_EQ(count.line_ends, expected.line_ends) << size;
        }
    }
}

TEST(QuoteScan, FindsTheFirstLineEndOrQuoteAtEveryOffset) {
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        // Sparse finds, so that most searches cross words.
        std::string bytes(64, 'a');
        for (int i = 0; i < 3; ++i) bytes[random() % bytes.size()] = "\"\n\r"[random() % 3];
        for (std::size_t from = 0; from <= bytes.size(); ++from) {
            for (std::size_t to = from; to <= bytes.size(); to += 1 + random() % 5) {
                const std::size_t expected = std::min(bytes.find_first_of("\"\n\r", from), to);
                const char* found = find_line_end_or_quote(bytes.data() + from, bytes.data() + to);
                ASSERT_EQ(static_cast<std::size_t>(found - bytes.data()), expected) << from << " to " << to;
            }
        }
    }
}

// The bits of a comparison of sixteen bytes, by the machine's instruction
// and by words, are one bit a byte in the bytes' order: every byte alone,
// and random mixes.
TEST(QuoteScan, BitsOfSixteenComparedBytesAreInTheBytesOrder) {
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        unsigned char bytes[16];
        unsigned expected = 0;
        for (unsigned i = 0; i < 16; ++i) {
            const bool hit = round < 16 ? i == static_cast<unsigned>(round) : random() % 2 == 0;
            bytes[i] = hit ? 'q' : static_cast<unsigned char>(random() % 256 == 'q' ? 'r' : random() % 256);
            if (bytes[i] == 'q') expected |= 1u << i;
        }
        sixteen_bytes v;
        std::memcpy(&v, bytes, sizeof v);
        ASSERT_EQ(bits_of(v == 'q'), expected) << round;
        ASSERT_EQ(bits_by_words(v == 'q'), expected) << round;
    }
}

}  // namespace
