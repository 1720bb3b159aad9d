// CSV lines without quotes are swept straight into their rows when they
// are plainly good, else split in place; the others are walked by libcsv:
// all three ways must give every file the same rows and the same problems,
// and the sweep of the lines of a file in the usual column order must give
// what the general sweep gives,
// in the same order, on the same lines, read in one stream or from a
// record boundary inside the file, as the workers' pieces read it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "csv_lines.h"
#include "input_readers.h"
#include "shared/shared_block.h"

namespace {

using namespace kavren_rate;

// What a reader made of a file: its rows' bytes, then its problems.
struct reading {
    std::string rows;
    std::vector<std::string> shown;
    std::size_t count = 0;
    bool operator==(const reading&) const = default;
};

// How a reader takes the lines without quotes.
// `swept_generally`: swept, without the usual column order's own sweep;
// `swept_in_runs`: swept, the rows of a range read into a row_run (as a
// sweep puts them into the module's block).
enum class way { by_libcsv, split, swept, swept_generally, swept_in_runs };

void take_lines(input_source& source, way how) {
    source.plain_lines = how != way::by_libcsv;
    source.swept_lines = how == way::swept || how == way::swept_generally || how == way::swept_in_runs;
    source.usual_order_lines = how != way::swept_generally;
}

const char* name_of(way how) {
    return how == way::by_libcsv        ? "libcsv"
           : how == way::split          ? "split"
           : how == way::swept          ? "swept"
           : how == way::swept_in_runs  ? "swept in runs"
                                        : "swept generally";
}

// Rows taken in runs of three into a room of their own, then kept.
struct run_of_three {
    row_run run;
    std::uint8_t room[3 * kavren::cdr_row::size];
    std::string* rows;
};

void keep_run(row_run& run) {
    auto& three = *static_cast<run_of_three*>(run.owner);
    three.rows->append(reinterpret_cast<const char*>(three.room), static_cast<std::size_t>(run.next - three.room));
    run.next = three.room;
    run.left = 3;
}

void keep_row(const cdr_bytes& row, void* into) {
    static_cast<std::string*>(into)->append(reinterpret_cast<const char*>(row.data()), row.size());
}

reading read_stream(const std::string& text, bool tariffs, char delimiter, way how) {
    reading got;
    std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    if (text.empty()) in = std::tmpfile();
    input_source source{in, nullptr, delimiter};
    take_lines(source, how);
    input_problems problems;
    if (tariffs) {
        std::vector<tariff_bytes> rows;
        read_tariffs("in", source, input_format::csv, rows, problems);
        for (const tariff_bytes& row : rows) got.rows.append(reinterpret_cast<const char*>(row.data()), row.size());
    } else {
        read_cdrs("in", source, input_format::csv, keep_row, &got.rows, problems);
    }
    std::fclose(in);
    got.shown = problems.shown;
    got.count = problems.count;
    return got;
}

// The header read first, then the rest from the header's end, as the
// first of the workers' pieces takes it.
reading read_ranges(const std::string& text, char delimiter, way how) {
    reading got;
    std::FILE* file = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    input_source source{nullptr, nullptr, delimiter};
    take_lines(source, how);
    source.fd = fileno(file);
    source.end = text.size();
    input_problems problems;
    csv_header header;
    bool whole_file = false;
    std::size_t lines = 0;
    const std::uint64_t taken = read_cdr_header("in", source, header, keep_row, &got.rows, problems, whole_file, lines);
    got.rows += "|";
    if (!whole_file) {
        source.offset = taken;
        source.end = text.size();
        if (how == way::swept_in_runs) {
            run_of_three three;
            three.run = {three.room, 3, 0, keep_run, &three};
            three.rows = &got.rows;
            read_cdr_range("in", source, header, lines, three.run, problems);
            keep_run(three.run);  // the last run, cut short
        } else {
            read_cdr_range("in", source, header, lines, keep_row, &got.rows, problems);
        }
    }
    std::fclose(file);
    got.shown = problems.shown;
    got.count = problems.count;
    return got;
}

std::string shown(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

void expect_same_every_way(const std::string& text) {
    for (const char delimiter : {',', ';', '\t', ' '}) {
        for (const bool tariffs : {false, true}) {
            const reading by_libcsv = read_stream(text, tariffs, delimiter, way::by_libcsv);
            for (const way how : {way::split, way::swept, way::swept_generally}) {
                ASSERT_EQ(read_stream(text, tariffs, delimiter, how), by_libcsv)
                    << name_of(how) << ", delimiter '" << shown(std::string(1, delimiter)) << "' "
                    << (tariffs ? "tariffs " : "cdrs ") << shown(text);
            }
        }
        const reading by_libcsv = read_ranges(text, delimiter, way::by_libcsv);
        for (const way how : {way::split, way::swept, way::swept_generally, way::swept_in_runs}) {
            ASSERT_EQ(read_ranges(text, delimiter, how), by_libcsv)
                << "in ranges, " << name_of(how) << ", delimiter '" << shown(std::string(1, delimiter)) << "' "
                << shown(text);
        }
    }
}

const std::string cdr_header = "id,duration,call_type,surcharge_flag,text_b\n";
const std::string usual_header = "id,duration,call_type,surcharge_flag\n";
const std::string tariff_header = "code,text,base_rate,included_minutes,overage_rate,surcharge_rate,flat_charge,volume_rate\n";

TEST(CsvLines, TrickyLinesReadTheSameEveryWay) {
    const std::string long_field(118, 'x');
    const char* const lines[] = {
        "ABC0000001,10,01,Y,b\n",
        "  ABC0000001 , 10 ,\t01\t,Y , b \n",
        "ABC0000001,10,01,\n\n   \n\t\nABC0000002,20,02,Y\n",
        "ABC0000001;10;01;Y\nABC0000002\t10\t01\tY\nABC0000003 10 01 Y\n",
        "ABC0000001,10,01,Y\r\nABC0000002,x,01,Y\r\n\r\nABC0000003,10,1,Y\r\n",
        "ABC0000001,10,01,Y\rABC0000002,x,01,Y\r\rABC0000003,10,1,Y\r",
        "ABC0000001,10,01,Y",
        "ABC0000001,10,01,Y,b,extra\nABC0000002,10\n,,,\n",
        "\"ABC\n0000002\",10,01,\nABC0000003,y,01,\n",
        "ABC\"03,10,01,\nABC0000004,10,01,\n",
        "\"ABC0000002,10,01,\nABC0000003,10,01,\n",
        "\"A\"\"B\",10,01,Y\n\"ABC0000001\" ,10,01,Y\n\"ABC0000001\"x,10,01,Y\n",
        "ABC0000001,\"10\",01,\"\"\n",
        "ABC0000001,10,01,\"Y\r\nABC0000002\",10,01,\n",
        "ABC0000001,10,01,Y,\"b\nc\"\nABC0000002,x,01,Y\n",
        "ABC0000001,00000000000000000000004294967296,01,Y\n",
        "ABC0000001,4294967295,01,Y\nABC0000001,4294967296,01,Y\n",
        "ÄÖÜÄÖÜ,10,Ä,\n",
        "\x01\xff,10,01,\\\n",
        "\0,10,01,Y\n",
    };
    for (const char* line : lines) {
        expect_same_every_way(cdr_header + line);
        expect_same_every_way(usual_header + line);
        expect_same_every_way("\xEF\xBB\xBF" + cdr_header + line);
        expect_same_every_way(tariff_header + line);
    }
    // Headers of their own: unknown, twice named, empty, in quotes, a BOM.
    for (const char* header : {"ID , Duration,CALL_TYPE,surcharge_flag\n", "id,id,duration,,call_type,surcharge_flag\n",
                               "\"id\",duration,call_type,surcharge_flag\n", "id,duration\r\n", "\n\n  \n", "",
                               "\xEF\xBB\xBF", "\xEF\xBB\xBFid,duration,call_type,surcharge_flag"}) {
        expect_same_every_way(std::string(header) + "ABC0000001,10,01,Y\nABC0000002,x,01,Y\n");
        expect_same_every_way(header);
    }
    // Lines about as long as a line split in place may be, and fields and
    // records past the bounds.
    for (std::size_t length = 110; length <= 135; ++length) {
        expect_same_every_way(cdr_header + "A," + std::string(length, 'x') + ",01,Y\nB,10,01,Y\n");
        expect_same_every_way(cdr_header + std::string(length, 'x') + "\nB,10,01,Y\n");
        expect_same_every_way(cdr_header + "A,1" + std::string(length, ' ') + ",01,Y\nB,10,01,Y\n");
        expect_same_every_way(cdr_header + std::string(length, ',') + "\nB,10,01,Y\n");
    }
    // Blanks, control bytes and the bytes next to a quote's value ('!',
    // '#') at every place in a word, and lines that end with the file, in
    // its last few bytes.
    for (std::size_t pad = 0; pad < 17; ++pad) {
        const std::string id(pad, 'x');
        for (const char* rest : {",1 ,01,!\n", ", 1,\t01,#\n", ",1,01,\x01\n", ",1,01,Y", ",1,0\"1,Y\n", ",1,01,Y\r",
                                 ",1,01,\x7f\n", "!,#,\x21\x23,\n"}) {
            expect_same_every_way(cdr_header + id + rest);
            expect_same_every_way(cdr_header + id + rest + "B,10,01,Y\n");
            expect_same_every_way(usual_header + id + rest + "B,10,01,Y\n");
        }
    }
    expect_same_every_way(cdr_header + long_field + "\n" + std::string(5000, 'A') + "\n");
    std::string long_record = cdr_header;
    for (int i = 0; i < 2100; ++i) long_record += "A,";
    expect_same_every_way(long_record + "\nB,10,01,Y\n");
}

TEST(CsvLines, ManyProblemsKeepTheirOrderAndCount) {
    std::string text = cdr_header;
    for (int i = 0; i < 30; ++i) {
        text += i % 3 == 0 ? "A,x,01,\n" : i % 3 == 1 ? "\"A\",x,1,\n" : "ABCDEFGHIJKL,10,011,Y,b,c\n";
    }
    expect_same_every_way(text);
}

// Files of random lines from pieces that make the cases above: quotes,
// delimiters, blanks, line ends of each kind, long runs.
TEST(CsvLines, RandomFilesReadTheSameEveryWay) {
    std::mt19937 random(20240611);
    const char* const pieces[] = {"ABC0000001", "10", "01", "Y", "x", "4294967296", ",", ",", ",", ";", "\t", " ",
                                  "  ", "\"", "\"\"", "\n", "\n", "\r\n", "\r", "0000", "\xEF\xBB\xBF", "id",
                                  "duration", "call_type", "surcharge_flag"};
    for (int file = 0; file < 3000; ++file) {
        std::string text = file % 2 == 0 ? cdr_header : "";
        const int count = static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) {
            const std::size_t pick = random() % (std::size(pieces) + 1);
            text += pick < std::size(pieces) ? std::string(pieces[pick]) : std::string(random() % 140, 'z');
        }
        expect_same_every_way(text);
        if (file % 2 == 0) expect_same_every_way(usual_header + text.substr(cdr_header.size()));
        if (HasFatalFailure()) return;
    }
}

// The header's walk of a file read in pieces ends at the header's line
// end, before any record: no row comes from it, whatever the file (a file
// read in pieces has no spool to keep one in).
TEST(CsvLines, TheHeadersWalkHandsOnNoRow) {
    std::mt19937 random(20240611);
    const char* const pieces[] = {"ABC0000001", "10", "01", "Y", ",", ",", "\t", " ", "\"", "\"\"", "\n", "\r\n", "\r",
                                  "\xEF\xBB\xBF", "id", "duration", "call_type", "surcharge_flag", "\"id\"",
                                  "\"duration\"\n"};
    for (int file = 0; file < 5000; ++file) {
        std::string text = file % 3 == 0 ? "id,duration,call_type,surcharge_flag" : file % 3 == 1 ? "\n " : "";
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
        text += "\nABC0000002,10,01,Y\n";
        const reading got = read_ranges(text, ',', way::swept);
        ASSERT_EQ(got.rows.substr(0, got.rows.find('|')), "") << shown(text);
    }
}

// A line swept into its row must be read as the field checks read it: the
// numbers' digits at every count, bytes next to a digit's (and ones whose
// carry could leak into a neighbour) at every place, text fields about
// their widths, and headers that put the columns anywhere.
TEST(CsvLines, SweptFieldsReadTheSameEveryWay) {
    std::string numbers;
    for (std::size_t digits = 1; digits <= 21; ++digits) {
        numbers += std::string(digits, '9') + "\n" + std::string(digits - 1, '0') + "7\n";
    }
    for (const char* value : {"4294967295", "4294967296", "0004294967295", "65535", "65536", "18446744073709551615",
                              "18446744073709551616", "99999999999999999999", "0", "00000000", "000000000"}) {
        numbers += std::string(value) + "\n";
    }
    for (std::size_t place = 0; place < 9; ++place) {
        for (const char odd : {'/', ':', '?', 'a', '\x80', '\xb5', '\xfa', '\xff', '\x7f'}) {
            std::string value = std::string(9, '1');
            value[place] = odd;
            numbers += value.substr(0, place + 1) + "\n" + value + "\n";
        }
    }
    // Each number as a duration and as every number of a tariff, after ids
    // of each length, so that the fields fall at every place of a block.
    std::string cdrs = "id,duration,call_type,surcharge_flag\n", tariffs;
    std::size_t line = 0;
    for (std::size_t from = 0, to; (to = numbers.find('\n', from)) != std::string::npos; from = to + 1, ++line) {
        const std::string number = numbers.substr(from, to - from);
        const std::string id = std::string(1 + line % 12, 'I');
        cdrs += id + "," + number + ",0" + std::to_string(line % 4) + "," + std::string(line % 3, 'Y') + "\n";
        tariffs = tariff_header;
        tariffs += std::string(line % 5, 'C') + ",T," + number + "," + number + ",1," + number + "," + number + "," +
                   number + "\n";
        expect_same_every_way(tariffs);
        if (HasFatalFailure()) return;
    }
    expect_same_every_way(cdrs);
    // The columns in other orders, with a column of no one's among them,
    // and headers past any layout.
    std::string wide_header = "duration,call_type";
    for (int i = 0; i < 140; ++i) wide_header += ",x" + std::to_string(i);
    for (const std::string& header :
         {std::string("call_type,surcharge_flag,duration,id\n"), std::string("text_d,id,other,duration,call_type,surcharge_flag,text_b,text_c\n"),
          std::string("id,duration,call_type,surcharge_flag,text_b,text_c,text_d\n"), wide_header + ",id,surcharge_flag\n",
          std::string("id,duration,call_type,surcharge_flag,a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p\n")}) {
        std::string text = header;
        for (std::size_t i = 0; i < 40; ++i) {
            text += std::string(i % 16, 'a') + "," + std::to_string(i * 37) + ",0" + std::to_string(i % 10) + ",";
            text += std::string(i % 2, 'Y') + "," + std::string(i % 15, 'b') + "," + std::string(i % 13, 'c') + ",";
            text += std::string(i % 17, 'd') + (i % 7 == 0 ? ",e" : "") + (i % 5 == 0 ? "\r\n" : "\n");
        }
        expect_same_every_way(text);
        if (HasFatalFailure()) return;
    }
}

// The layout of the usual header, id,duration,call_type,surcharge_flag.
row_layout usual_layout() {
    namespace cdr_row = kavren::cdr_row;
    row_layout layout;
    layout.places[0] = {false, cdr_row::id_offset, 0, cdr_row::id_width};
    layout.places[1] = {true, cdr_row::duration.offset, 0, cdr_row::duration.width};
    layout.places[2] = {false, cdr_row::call_type_offset, cdr_row::call_type_width, cdr_row::call_type_width};
    layout.places[3] = {false, cdr_row::surcharge_flag_offset, 0, 1};
    layout.least_fields = 4;
    layout.usual_order = true;
    return layout;
}

// Any line the sweep leaves is still read right, by the general path: so
// that the sweep is not quietly left for every line, the lines it must
// take are taken, whole, and lines with anything to say are left.
TEST(CsvLines, PlainlyGoodLinesAreSweptAndNoOthers) {
    namespace cdr_row = kavren::cdr_row;
    const row_layout layout = usual_layout();
    const auto sweep = [&](const std::string& line, std::uint64_t* duration = nullptr) {
        std::string bytes = line + std::string(sweep_overread, '\n');
        cdr_bytes row;
        kavren::clear_cdr_row(row.data());
        const char* stop = sweep_plain_line(bytes.data(), bytes.data() + line.size(), ',', layout, row.data());
        if (duration != nullptr) *duration = kavren::read_unsigned(row.data(), cdr_row::duration);
        return stop == nullptr ? std::string::npos : static_cast<std::size_t>(stop - bytes.data());
    };
    std::uint64_t value = 0;
    for (std::size_t digits = 1; digits <= 10; ++digits) {
        for (const char* end : {"\n", "\r\n", "\rX"}) {
            const std::string number = std::string(digits - 1, '0') + "4";
            const std::string line = "MOB000000" + std::to_string(digits % 10) + "," + number + ",01,Y";
            EXPECT_EQ(sweep(line + end, &value), line.size()) << line;
            EXPECT_EQ(value, 4u) << line;
        }
    }
    EXPECT_EQ(sweep("A,4294967295,01,\n", &value), 16u);
    EXPECT_EQ(value, 4294967295u);
    for (const char* left : {"A,4294967296,01,Y\n", "A,1 ,01,Y\n", "\"A\",1,01,Y\n", "A,1,01\n", "A,1,01,Y,Z\n", "\n",
                             "A,,01,Y\n", "A,1,1,Y\n", "A,1,01,YY\n", "ABCDEFGHIJK,1,01,Y\n", "A,1,01,Y", "A,1,01,Y\r",
                             "A,1,01,Y\tZ\n"}) {
        EXPECT_EQ(sweep(left), std::string::npos) << shown(left);
    }
}

// The usual column order's own sweep takes only lines that the general
// sweep takes, into the same rows with the same line ends, and takes all
// of them with durations of up to eight digits: a table of lines made of
// fields of every kind about their bounds, each cut by the end of the
// bytes at every place, with any bytes after the end.
TEST(CsvLines, TheUsualOrdersSweepGivesTheGeneralSweepsRows) {
    const row_layout layout = usual_layout();
    const char* const ids[] = {"", "A", "ABC0000001", "ABCDEFGHIJ", "ABCDEFGHIJK", "A B", "\xff\x80", "A\"", "!#"};
    const char* const durations[] = {"",         "0",          "7",     "12345678", "99999999", "00000000", "123456789",
                                     "00000001", "4294967295", "1x",    "1 ",       " 1",       "1/",       ":1",
                                     "4294967296", "1\x80"};
    const char* const types[] = {"01", "1", "011", "0\"", "\x80\xff", "  "};
    const char* const flags[] = {"", "Y", "YY", " ", "\x01", "\""};
    const char* const ends[] = {"\n", "\r\n", "\r", "\rX", ";\n", ",\n", ",Z\n", "\t\n", ""};
    std::size_t taken = 0;
    for (const char delimiter : {',', ';', '\t'}) {
        const std::string d(1, delimiter);
        for (const char* id : ids) {
            for (const char* duration : durations) {
                for (const char* type : types) {
                    for (const char* flag : flags) {
                        for (const char* end : ends) {
                            const std::string line = std::string(id) + d + duration + d + type + d + flag + end;
                            for (const char after : {'\n', ',', 'x'}) {
                                const std::string bytes = line + std::string(sweep_overread, after);
                                for (std::size_t size = 0; size <= line.size(); ++size) {
                                    cdr_bytes general, usual;
                                    kavren::clear_cdr_row(general.data());
                                    usual.fill(0xAA);
                                    const char* const begin = bytes.data();
                                    const char* const by_general = sweep_plain_line(begin, begin + size, delimiter, layout, general.data());
                                    const char* const by_usual = sweep_usual_line(begin, begin + size, delimiter, usual.data());
                                    const std::string label = shown(line) + " in " + std::to_string(size) + " bytes";
                                    if (by_usual != nullptr) {
                                        ++taken;
                                        ASSERT_EQ(by_usual, by_general) << label;
                                        ASSERT_EQ(usual, general) << label;
                                    } else if (by_general != nullptr) {
                                        ASSERT_GT(std::strlen(duration), 8u) << label;
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(taken, 1000u);
}

// The readers read a file in chunks of a mebibyte: a line cut by a
// chunk's end, at every place (between a CR and its LF too), is read as
// one line every way.
TEST(CsvLines, LinesCutByAReadReadTheSameEveryWay) {
    const std::string filler = "FIX0000001,2206,02,Y\n";
    for (std::size_t cut = 0; cut < 24; ++cut) {
        std::string text = cdr_header;
        const std::size_t want = (std::size_t{1} << 20) - 24 + cut;
        while (text.size() + filler.size() <= want) text += filler;
        text += std::string(want - text.size(), 'A') + ",1,01,Y\r\n";  // a line about the chunk's end
        text += "B,12345678,02,\r\nC,x,03,Y\r\nD,7,01,\r";
        for (const std::string& header : {cdr_header, usual_header}) {
            text.replace(0, text.find('\n') + 1, header);
            const reading by_libcsv = read_stream(text, false, ',', way::by_libcsv);
            ASSERT_EQ(read_stream(text, false, ',', way::swept), by_libcsv) << "cut " << cut;
            const reading ranges = read_ranges(text, ',', way::by_libcsv);
            ASSERT_EQ(read_ranges(text, ',', way::swept), ranges) << "cut " << cut;
            ASSERT_EQ(read_ranges(text, ',', way::swept_in_runs), ranges) << "cut " << cut;
        }
    }
}

// A record's bytes count towards its bound from its line's start, blanks
// included, wherever a chunk's end cuts it: in its leading blanks, in a
// field's, between a quoted CR and its LF. Each line, read in one stream
// and in ranges, with a chunk's end at each place, gives one verdict: its
// row, the bound (its 4097th byte, before a quote libcsv refuses after
// it), or libcsv's error (before the bound's byte).
TEST(CsvLines, ARecordsBytesCountWhereverAReadCutsThem) {
    const std::string bound = "csv: a record runs past 4096 bytes";
    const std::string strict = "csv: error parsing data while strict checking enabled";
    const struct {
        std::string line;
        std::string verdict;  // empty: rated
    } cases[] = {
        {std::string(4087, ' ') + "A,1,01,Y,\n", ""},  // 4096 bytes and the line end that ends it
        {std::string(4087, ' ') + "A,1,01,Y,\r\n", ""},
        {std::string(4088, ' ') + "A,1,01,Y,\n", bound},
        {std::string(4088, ' ') + "A,1,01,Y,\r\n", bound},
        {std::string(4088, '\t') + "A,1,01,Y,\n", bound},
        {std::string(70000, ' ') + "A,1,01,Y,\n", bound},
        {"A," + std::string(4087, ' ') + "1,01,Y,\n", ""},
        {"A," + std::string(4088, ' ') + "1,01,Y,\n", bound},
        {std::string(4081, ' ') + "A,1,01,Y,\"x\r\ny\"\n", ""},  // the quoted line end the record's
        {std::string(4082, ' ') + "A,1,01,Y,\"x\r\ny\"\n", bound},
        {std::string(4100, ' ') + "A,1\"1,01,Y,\n", bound},
        {std::string(4090, ' ') + "A,1\"1,01,Y,\n", strict},
        {"A,1\"1,01,Y," + std::string(5000, ' ') + "\n", strict},
        {std::string(5000, ' ') + "\nA,1,01,Y,\n", ""},  // a line of blanks is no record
    };
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    const std::string filler = "FIX0000001,2206,02,Y,\n";
    for (const auto& c : cases) {
        std::vector<std::size_t> cuts{1, 100, 4087, c.line.size() - 1};
        if (const std::size_t lf = c.line.find("\r\n"); lf != std::string::npos) cuts.push_back(lf + 1);
        // The chunk's end where one stream's first read ends, and where
        // the range's after the header does.
        for (const std::size_t chunk_end : {mebibyte, cdr_header.size() + mebibyte}) {
            for (const std::size_t cut : cuts) {
                if (cut >= c.line.size()) continue;
                std::string text = cdr_header;
                const std::size_t start = chunk_end - cut;
                std::size_t records = 0;
                for (; text.size() + filler.size() + 2 <= start; ++records) text += filler;
                text += std::string(start - text.size() - 1, ' ') + "\n";  // a line of blanks up to it
                const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
                text += c.line + "B,10,01,Y,\n";
                std::vector<std::string> expected;
                if (!c.verdict.empty()) expected.push_back("in:" + std::to_string(line) + ": " + c.verdict);
                const std::string label = shown(c.line.substr(c.line.size() - 20)) + ", " +
                                          std::to_string(c.line.size()) + " bytes, cut at " + std::to_string(cut);
                const reading stream = read_stream(text, false, ',', way::swept);
                EXPECT_EQ(stream.shown, expected) << label;
                EXPECT_EQ(read_ranges(text, ',', way::swept).shown, expected) << "in ranges, " << label;
                if (c.verdict.empty()) {
                    EXPECT_EQ(stream.rows.size(), (records + 2) * kavren::cdr_row::size) << label;
                }
            }
        }
    }
}

// ---- What the readers accept and how they say what they do not --------------

// The duration a CDR row holds, from its binary field.
std::uint64_t duration_of(const std::string& rows, std::size_t row) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rows.data()) + row * kavren::cdr_row::size;
    return kavren::read_unsigned(bytes, kavren::cdr_row::duration);
}

// Leading zeros and the spaces around a field are bounded by the record
// alone, however the line is read; a quote left open is still stopped at
// the end of the line where its field passes the field's bound.
TEST(InputRules, LeadingZerosAndSpacesCountOnlyTowardsTheRecord) {
    const std::string header = "id,duration,call_type,surcharge_flag\n";
    const std::string zeros(130, '0');
    const std::string spaces(200, ' ');
    const std::string text = header + "A," + zeros + "60,01,Y\n" + "B" + spaces + ",10,01,Y\n" + spaces +
                             "C,10,01,Y\n" + "D,\"" + zeros + "7\"" + spaces + ",01,Y\n" + "E," + zeros + spaces + "9" +
                             ",01,Y\n";
    for (const way how : {way::swept, way::split, way::by_libcsv}) {
        const reading got = read_stream(text, false, ',', how);
        ASSERT_EQ(got.count, 1u) << ::testing::PrintToString(got.shown);
        EXPECT_EQ(got.shown[0], "in:6: duration: not a whole number");
        ASSERT_EQ(got.rows.size(), 4 * kavren::cdr_row::size);
        EXPECT_EQ(duration_of(got.rows, 0), 60u);
        EXPECT_EQ(got.rows.substr(kavren::cdr_row::size, kavren::cdr_row::id_width), "B         ");
        EXPECT_EQ(got.rows.substr(2 * kavren::cdr_row::size, kavren::cdr_row::id_width), "C         ");
        EXPECT_EQ(duration_of(got.rows, 3), 7u);
    }
    expect_same_every_way(text);
    // A field past a whole record's bytes is the record's problem.
    const reading past = read_stream(header + "A," + std::string(5000, '0') + "1,01,Y\n", false, ',', way::swept);
    EXPECT_EQ(past.shown, std::vector<std::string>{"in:2: csv: a record runs past 4096 bytes"});
    for (const std::size_t open : {100u, 127u, 128u, 129u, 300u, 4000u}) {
        const std::string left_open = header + "A,10,01,Y\nB,\"" + std::string(open, '1') + "\n60\",01,Y\nC,1,01,Y\n";
        const reading got = read_stream(left_open, false, ',', way::swept);
        const std::vector<std::string> refused{"in:3: csv: a field runs past 128 bytes (a quote left open?)"};
        const std::vector<std::string> not_whole{"in:3: duration: not a whole number"};
        EXPECT_EQ(got.shown, open + 1 > 128 ? refused : not_whole) << open;
        expect_same_every_way(left_open);
    }
}

TEST(InputRules, ATariffCodeGivenTwiceIsAProblemOfTheTariffFile) {
    const std::string text = tariff_header + "AAA,One,1,1,1,1,1,1\nBBB,Two,1,1,1,1,1,1\nAAA,Three,1,1,1,1,1,1\n"
                                             "\"BB \",Four,1,1,1,1,1,1\nBB,Five,1,1,1,1,1,1\n";
    const reading got = read_stream(text, true, ',', way::swept);
    EXPECT_EQ(got.shown, (std::vector<std::string>{"in:4: code: given twice (first on line 2)",
                                                   "in:6: code: given twice (first on line 5)"}));
    EXPECT_EQ(got.count, 2u);
    // Fixed-length records name the record.
    std::string records(2 * kavren::tariff_row::size, '1');
    records.replace(0, 3, "ABC");
    records.replace(kavren::tariff_row::size, 3, "ABC");
    std::FILE* in = fmemopen(records.data(), records.size(), "rb");
    input_source source{in, nullptr, ','};
    input_problems problems;
    std::vector<tariff_bytes> rows;
    read_tariffs("in", source, input_format::records, rows, problems);
    std::fclose(in);
    EXPECT_EQ(problems.shown, std::vector<std::string>{"in:2: code: given twice (first in record 1)"});
}

TEST(InputRules, NamesShowCharactersThatShowNothingAsTheirBytes) {
    const std::string text = "\xEF\xBB\xBF\xEF\xBB\xBFid,duration,call_type,surcharge_flag,a\xE2\x80\xAE" "b,\xE2\x80\x8B,"
                             "\xC2\xAD,Gr\xC3\xB6\xC3\x9F" "e\nA,1,01,Y\n";
    const reading got = read_stream(text, false, ',', way::swept);
    EXPECT_EQ(got.shown, (std::vector<std::string>{
                             "in:1: \\xEF\\xBB\\xBFid: unknown column", "in:1: a\\xE2\\x80\\xAEb: unknown column",
                             "in:1: \\xE2\\x80\\x8B: unknown column", "in:1: \\xC2\\xAD: unknown column",
                             "in:1: Größe: unknown column", "in:1: id: missing column"}));
}

}  // namespace
