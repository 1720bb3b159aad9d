// The bill and reject rows, written by the fixed-layout writer, must be
// the bytes that the general CSV row gives: every field quoted, trimmed and
// shown as that row shows it, whatever bytes the module's line holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rows.h"

namespace {

using namespace kavren_rate;

// The row as the general CSV writer builds it: a field quoted when it
// holds a separator, a quote or a line end, or begins or ends with a space;
// numbers without their leading zeros.
std::string field_of(std::string field) {
    bool quote = !field.empty() && (field.front() == ' ' || field.back() == ' ');
    for (const char c : field) quote = quote || c == ',' || c == '"' || c == '\n' || c == '\r';
    if (!quote) return field;
    std::string quoted = "\"";
    for (const char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}
std::string shown(const std::string& digits) {
    std::size_t first = 0;
    while (first + 1 < digits.size() && digits[first] == '0') ++first;
    return digits.substr(first);
}
std::string expected_bill(std::uint64_t record, const std::string& id, const std::string& type, const std::string& duration,
                          const std::string& total) {
    return std::to_string(record) + "," + field_of(trimmed(id)) + "," + field_of(type) + "," + shown(duration) + "," +
           shown(total) + "\n";
}

std::string bill_line(const std::string& id, const std::string& type, const std::string& duration, const std::string& total) {
    std::string line = "BILL: " + id + " TYPE:" + type + " DUR:" + duration + " TOTAL:" + total + "\n";
    EXPECT_EQ(line.size(), bill_line_size);
    return line;
}

// A chunk's bills buffer with a bill written at its end; the line lies at
// the end of its own allocation, so that a read past it is caught by the
// sanitizer.
std::string written_bill(std::uint64_t record, const std::string& line, std::size_t room = bill_room_per_record * 4) {
    std::vector<char> bills_room(room);
    byte_buffer bills{bills_room.data(), 0, room};
    std::vector<char> at_end(line.begin(), line.end());
    shown_record shown;
    write_bill(shown, record, bills, at_end.data());
    EXPECT_FALSE(bills.overflow);
    return std::string(bills.data, bills.used);
}

struct bill_case {
    const char* what;
    std::uint64_t record;
    const char* id;
    const char* type;
    const char* duration;
    const char* total;
};

TEST(BillRows, TrickyLinesGiveTheGeneralRow) {
    const bill_case cases[] = {
        {"a plain line", 1, "A000000001", "01", "000000060", "000000150"},
        {"zero numbers", 9, "ID        ", "02", "000000000", "000000000"},
        {"nine-digit numbers", 123456789, "ID        ", "03", "999999999", "100000000"},
        {"a number with one leading zero", 10, "ID        ", "01", "012345678", "000000001"},
        {"an id of spaces", 1, "          ", "01", "000000001", "000000002"},
        {"an id with a leading space", 2, " A        ", "01", "000000001", "000000002"},
        {"an id with inner spaces", 3, "A B C     ", "01", "000000001", "000000002"},
        {"an id with a comma", 4, "A,B       ", "01", "000000001", "000000002"},
        {"an id with a comma at its last byte", 4, "ABCDEFGHI,", "01", "000000001", "000000002"},
        {"an id of quotes", 5, "\"\"\"\"\"\"\"\"\"\"", "01", "000000001", "000000002"},
        {"an id with a line end", 6, "A\nB\rC     ", "01", "000000001", "000000002"},
        {"a type with a space", 7, "ABCDEFGHIJ", " 1", "000000001", "000000002"},
        {"a type ending in a space", 7, "ABCDEFGHIJ", "1 ", "000000001", "000000002"},
        {"a type with a quote", 8, "ABCDEFGHIJ", "\"1", "000000001", "000000002"},
        {"a type with a comma", 8, "ABCDEFGHIJ", ",,", "000000001", "000000002"},
        {"bytes past ASCII", 11, "\xc3\xa9\xff\x80      ", "\xff\x80", "000000001", "000000002"},
        {"record 999,999,999", 999999999, "ID", "01", "000000001", "000000002"},
        {"record 1,000,000,000", 1000000000, "ID", "01", "000000001", "000000002"},
        {"record 2^64 - 1", 18446744073709551615u, "ID", "01", "000000001", "000000002"},
        {"record 0", 0, "ID", "01", "000000001", "000000002"},
    };
    for (const bill_case& c : cases) {
        std::string id = c.id;
        id.resize(10, ' ');
        const std::string line = bill_line(id, c.type, c.duration, c.total);
        EXPECT_EQ(written_bill(c.record, line), expected_bill(c.record, id, c.type, c.duration, c.total)) << c.what;
    }
}

TEST(BillRows, AnyBytesGiveTheGeneralRow) {
    std::mt19937_64 random(20);
    const char alphabet[] = " ,\"\n\rA0z\x80";
    const auto text = [&](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += alphabet[random() % (sizeof alphabet - 1)];
        return t;
    };
    const auto digits = [&] {
        std::string d = std::to_string(random() % 1000000000);
        d.insert(0, 9 - d.size(), '0');
        // Runs of leading zeros of every length are as likely as any number.
        const std::size_t zeros = random() % 10;
        for (std::size_t i = 0; i < zeros && i < 9; ++i) d[i] = '0';
        return d;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string id = text(10), type = text(2), duration = digits(), total = digits();
        const std::uint64_t record = random() >> (random() % 64);
        EXPECT_EQ(written_bill(record, bill_line(id, type, duration, total)),
                  expected_bill(record, id, type, duration, total));
    }
}

// Rows of one chunk share the last record shown: the next one's digits are
// stepped from it, across every carry, and worked out again after a gap.
TEST(BillRows, RecordsInTurnAndAfterGaps) {
    const std::string line = bill_line("ID        ", "01", "000000060", "000000150");
    const std::uint64_t starts[] = {0, 1, 8, 98, 998, 999999990, 18446744073709551600u};
    std::vector<char> room(bill_room_per_record * 64);
    for (const std::uint64_t start : starts) {
        byte_buffer bills{room.data(), 0, room.size()};
        shown_record shown;
        std::string expected;
        for (std::uint64_t record = start; record < start + 13; ++record) {
            write_bill(shown, record, bills, line.data());
            expected += expected_bill(record, "ID        ", "01", "000000060", "000000150");
            if (record % 5 == 3) ++record;  // a record failed between two bills
        }
        EXPECT_EQ(std::string(bills.data, bills.used), expected) << "from record " << start;
    }
}

TEST(BillRows, RowsFollowEachOtherAndOverflowOnlyWhenTheyDoNotFit) {
    const std::string line = bill_line("\"QUOTED\" ,", "01", "000000060", "000000150");
    const std::string row = expected_bill(4096, "\"QUOTED\" ,", "01", "000000060", "000000150");
    // Exactly room for three rows: the last is built aside and still fits.
    std::vector<char> room(3 * row.size());
    byte_buffer bills{room.data(), 0, room.size()};
    shown_record shown;
    for (int i = 0; i < 3; ++i) write_bill(shown, 4096, bills, line.data());
    EXPECT_FALSE(bills.overflow);
    EXPECT_EQ(std::string(bills.data, bills.used), row + row + row);
    write_bill(shown, 4096, bills, line.data());
    EXPECT_TRUE(bills.overflow);
    EXPECT_EQ(bills.used, 3 * row.size());
}

// A call's bill lines in a row, as the capture hands them over: each row
// the general row of its line, whatever mix of plain lines (id and type
// copied whole) and others, however the record's digits carry, wherever
// the lines end (they lie at the end of their own allocation, so that a
// read past them is caught by the sanitizer) and however little room the
// bills have left.
TEST(BillRows, LinesInARowGiveTheGeneralRows) {
    struct line_case {
        const char* id;
        const char* type;
        const char* duration;
        const char* total;
    };
    const line_case plain = {"FIX0000001", "02", "000002206", "000000099"};
    const line_case zero_total = {"FIX0000002", "03", "000000000", "000000000"};
    const line_case short_id = {"AB        ", "01", "000000060", "000000150"};
    const line_case quoted = {"A,\"B\"     ", "01", "000000001", "000000000"};
    const line_case odd_type = {"ABCDEFGHIJ", " 1", "999999999", "100000000"};
    const line_case high_bytes = {"\xc3\xa9\xff\x80\x80\x80\x80\x80\x80\x80", "\xff\x80", "010000000", "000000010"};
    struct run_case {
        const char* what;
        std::vector<line_case> lines;
    };
    const run_case runs[] = {
        {"one plain line", {plain}},
        {"plain lines", {plain, plain, plain, plain, plain, plain, plain, plain}},
        {"plain lines ending in zeros", {plain, zero_total, zero_total}},
        {"a trimmed id among plain lines", {plain, short_id, plain, plain}},
        {"quotes first and last", {quoted, plain, plain, quoted}},
        {"an odd type between", {plain, odd_type, plain}},
        {"bytes past ASCII", {high_bytes, plain, high_bytes}},
        {"nothing plain", {short_id, quoted, odd_type}},
    };
    // What may follow the bill lines in the report: the call's checkpoint
    // and summary, cut at every place (nothing yet, a line too short to be
    // told, ...).
    const std::string rest = "COMMIT: 00000008 recs\nKAVREN: billed=000000008 errors=000000000 total=000000000005675\n";
    std::vector<std::string> afters;
    for (std::size_t cut = 0; cut <= 24; ++cut) afters.push_back(rest.substr(0, cut));
    afters.push_back(rest);
    const std::uint64_t starts[] = {1, 7, 95, 999, 999999999999995u, 9999999999999995u, 18446744073709551606u};
    const std::size_t rooms[] = {bill_room_per_record * 64, 100, 0};
    std::mt19937_64 random(30);
    for (const run_case& run : runs) {
        for (const std::string& after : afters) {
            for (const std::uint64_t start : starts) {
                for (const std::size_t room_size : rooms) {
                    std::string report;
                    std::string expected;
                    std::vector<std::string> rows;
                    for (std::size_t i = 0; i < run.lines.size(); ++i) {
                        const line_case& l = run.lines[i];
                        report += bill_line(l.id, l.type, l.duration, l.total);
                        rows.push_back(expected_bill(start + i, l.id, l.type, l.duration, l.total));
                    }
                    report += after;
                    std::vector<char> lines(report.begin(), report.end());
                    // A chunk whose bills buffer already holds rows: all
                    // the room it has left, or a few bytes more than
                    // some of the rows take.
                    const std::size_t room = room_size > 0 ? room_size : rows[0].size() * 2 + random() % 9;
                    std::vector<char> bills_room(room);
                    byte_buffer bills{bills_room.data(), 0, room};
                    shown_record shown;
                    if (start > 1) write_bill(shown, start - 1, bills, lines.data());  // the row before, the digits to step
                    const std::size_t before = bills.used;
                    std::size_t taken = 0;
                    const unsigned count =
                        write_bills(shown, start, bills, lines.data(), lines.size(), true, taken);
                    EXPECT_EQ(count, run.lines.size()) << run.what;
                    EXPECT_EQ(taken, run.lines.size() * bill_line_size) << run.what;
                    std::size_t all = 0;
                    for (const std::string& row : rows) all += row.size();
                    // Rows that do not all fit mark the buffer overflowed,
                    // not to be used.
                    EXPECT_EQ(bills.overflow, before + all > room) << run.what << ", in " << room << " bytes";
                    if (!bills.overflow) {
                        for (const std::string& row : rows) expected += row;
                        EXPECT_EQ(std::string(bills.data + before, bills.used - before), expected)
                            << run.what << ", from record " << start << ", followed by \"" << after << "\"";
                    }
                }
            }
        }
    }
}

// A call's report taken as it lands: the same bill rows, bill count and
// first error line however its writes cut it, at every place and a byte
// at a time, as when it lands whole.
TEST(ReportLines, AnyCutBetweenWritesTakesTheSameLines) {
    const std::string start = "KAVREN: tariff=04 cdrs=08 processing...\n";
    const std::string plain = bill_line("FIX0000001", "02", "000002206", "000000099");
    const std::string quoted = bill_line("A,\"B\"     ", "01", "000000001", "000000000");
    const std::string commit = "COMMIT: 00000004 recs\n";
    const std::string summary = "KAVREN: billed=000000003 errors=000000001 total=000000000000099\n";
    const std::string odd_type = "ERROR: type=\n9\n";  // a type of a line end and a nine
    const std::string too_many = "ERROR: cdrs=100 exceeds 99\n";
    struct report_case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<std::string> bills;  // the bill lines among them, for their rows
        unsigned bill_count;
        std::size_t error_line;  // the index of the first error line, or the number of lines
    };
    const report_case cases[] = {
        {"bills and a checkpoint", {start, plain, quoted, plain, plain, commit, plain, summary},
         {plain, quoted, plain, plain, plain}, 5, 8},
        {"an unknown type of odd bytes", {start, plain, quoted, odd_type, summary}, {plain, quoted}, 2, 3},
        {"a count refused", {start, too_many, summary}, {}, 0, 1},
        {"two errors: the first kept", {start, plain, too_many, odd_type, summary}, {plain}, 1, 2},
        {"lines that begin like bills and errors", {start, "BILLS\n", "B\n", "ERR\n", "E\n", plain, summary},
         {plain}, 1, 7},
        {"a bill cut short at the end", {start, plain, plain.substr(0, 20)}, {plain}, 2, 3},
        {"a line without its end", {start, plain, "KAVREN: billed=0"}, {plain}, 1, 3},
    };
    const std::uint64_t first_record = 99;
    for (const report_case& c : cases) {
        std::string report;
        std::size_t error_at = 0, error_size = 0;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            if (i == c.error_line) error_at = report.size(), error_size = c.lines[i].size();
            report += c.lines[i];
        }
        std::string rows;
        for (std::size_t i = 0; i < c.bills.size(); ++i) {
            const std::string& l = c.bills[i];
            rows += expected_bill(first_record + i, l.substr(6, 10), l.substr(22, 2), l.substr(29, 9), l.substr(45, 9));
        }
        // Writes of `cut` bytes each, or the first `cut` bytes and the rest
        // (cut 0: the report whole).
        for (int byte_at_a_time = 0; byte_at_a_time < 2; ++byte_at_a_time) {
            for (std::size_t cut = 0; cut < report.size(); ++cut) {
                if (byte_at_a_time && cut > 0) break;
                std::vector<char> room(chunk_room);
                chunk_result out = chunk_in(room.data(), 0, 0, 0);
                call_lines call;
                const auto land = [&](std::size_t from, std::size_t size) {
                    put_bytes(out.report, report.data() + from, size);
                    take_report_lines(call, out, first_record, true, false);
                };
                if (byte_at_a_time) {
                    for (std::size_t i = 0; i < report.size(); ++i) land(i, 1);
                } else {
                    land(0, cut);
                    land(cut, report.size() - cut);
                }
                take_report_lines(call, out, first_record, true, true);
                const std::string where = std::string(c.what) + (byte_at_a_time ? ", a byte at a time" : ", cut at ") +
                                          (byte_at_a_time ? std::string() : std::to_string(cut));
                EXPECT_EQ(call.bills, c.bill_count) << where;
                EXPECT_EQ(std::string(out.bills.data, out.bills.used), rows) << where;
                EXPECT_EQ(call.error_size, error_size) << where;
                if (error_size > 0) {
                    EXPECT_EQ(call.error_at, error_at) << where;
                }
                EXPECT_GE(call.line_at, report.size()) << where;
            }
        }
    }
}

TEST(RejectRows, TheRecordsFieldsAndTheReason) {
    struct reject_case {
        const char* what;
        std::uint64_t record;
        const char* id;
        const char* type;
        std::uint32_t duration;
        const char* error_line;
        const char* expected;
    };
    const reject_case cases[] = {
        {"an unknown type", 17, "A000000017", "09", 60, "ERROR: type=09\n", "17,A000000017,09,60,unknown call type\n"},
        {"an unknown type of odd bytes", 3, "A,B       ", "\",", 0, "ERROR: type=\",\n",
         "3,\"A,B\",\"\"\",\",0,unknown call type\n"},
        {"a reason with a comma", 1000000000, " LEAD     ", "01", 999999999, "ERROR: bad, very bad\n",
         "1000000000,\" LEAD\",01,999999999,\"bad, very bad\"\n"},
    };
    for (const reject_case& c : cases) {
        cdr_bytes cdr{};
        std::memset(cdr.data(), ' ', cdr.size());
        std::memcpy(cdr.data() + kavren::cdr_row::id_offset, c.id, kavren::cdr_row::id_width);
        std::memcpy(cdr.data() + kavren::cdr_row::call_type_offset, c.type, kavren::cdr_row::call_type_width);
        kavren::store_number(cdr.data(), kavren::cdr_row::duration, c.duration);
        char room[reject_room_per_record];
        byte_buffer rejects{room, 0, sizeof room};
        write_reject(rejects, c.record, cdr, c.error_line, std::strlen(c.error_line));
        EXPECT_EQ(std::string(rejects.data, rejects.used), c.expected) << c.what;
    }
}

}  // namespace
