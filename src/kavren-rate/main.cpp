// kavren-rate: rates a CDR file of any length through KAVREN.so, calling the
// module through the GnuCOBOL runtime exactly as a COBOL batch job would.
//
// The input is never held in memory. The first pass checks all of it
// (nothing is rated if anything is wrong) and spools every record, in the
// block's fixed-length row form, to an unlinked temporary file; the second
// pass hands the spooled rows to the module eight at a time. So the rows
// rated are exactly the rows checked, standard input works like a file,
// and the second pass costs a read of 53 bytes a record, not a parse. Bills and rejects are written as CSV from the
// module's own report lines; with a journal the run can be restarted after
// a crash and carries on where its last journal entry left it.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "decimal_option.h"
#include "journal.h"
#include "module/cob_runtime.h"
#include "rate_input.h"

namespace {

namespace shared_block = kavren::shared_block;
using kavren_rate::cdr_bytes;

constexpr int exit_all_billed = 0;
constexpr int exit_some_failed = 1;
constexpr int exit_unusable = 2;

struct options {
    std::string tariffs_path;
    std::string cdrs_path;
    std::string format = "csv";
    unsigned checkpoint = 8;
    unsigned batch = 8;
    std::uint32_t posted = 0;
    std::string module_dir;
    std::string bills_path;
    std::string rejects_path;
    std::string journal_path;
    std::string delimiter = ",";
    unsigned journal_interval_ms = 250;
};

// The module is found the way the runtime finds any module: on
// COB_LIBRARY_PATH. --module-dir names the folder; with neither, the
// KAVREN.so built beside this program, or else the installed one in the
// runtime's module folder.
void point_runtime_at_module(const std::string& module_dir) {
    std::string dir = module_dir;
    const char* library_path = std::getenv("COB_LIBRARY_PATH");
    if (dir.empty() && library_path != nullptr && *library_path != '\0') return;
    if (dir.empty()) {
        std::error_code error;
        const std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
        dir = std::filesystem::exists(beside / "KAVREN.so", error) ? beside.string() : KAVREN_MODULE_DIR;
    }
    setenv("COB_LIBRARY_PATH", dir.c_str(), 1);
}

std::uint32_t posted_count(const std::uint8_t* block) {
    return static_cast<std::uint32_t>(kavren::read_number(block, shared_block::posted_count));
}

// ---- Output files ---------------------------------------------------------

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
};

bool drain(output_file& file) {
    for (std::size_t at = 0; at < file.used && !file.failed;) {
        const ssize_t wrote = write(file.fd, file.buffer + at, file.used - at);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            file.failed = true;
            file.error = wrote < 0 ? errno : ENOSPC;
        } else {
            at += static_cast<std::size_t>(wrote);
        }
    }
    file.used = 0;
    return !file.failed;
}

void write_out(output_file& file, const char* bytes, std::size_t size) {
    if (file.used + size > file.capacity) drain(file);
    std::memcpy(file.buffer + file.used, bytes, size);
    file.used += size;
    file.length += size;
}

// Flushes the file to disk: true when every byte so far is there.
bool make_durable(output_file& file) {
    if (file.fd < 0) return true;
    if (drain(file) && fsync(file.fd) != 0) {
        file.failed = true;
        file.error = errno;
    }
    return !file.failed;
}

bool close_output(output_file& file) {
    if (file.fd < 0) return true;
    drain(file);
    if (close(file.fd) != 0 && !file.failed) {
        file.failed = true;
        file.error = errno;
    }
    file.fd = -1;
    return !file.failed;
}

bool report_write_failure(const output_file& file) {
    if (!file.failed) return false;
    std::fprintf(stderr, "kavren-rate: %s: cannot write: %s\n", file.path, std::strerror(file.error));
    return true;
}

void give_buffer(output_file& file) {
    static char buffers[3][1 << 20];
    static int used = 0;
    file.buffer = buffers[used++ % 3];
    file.capacity = sizeof buffers[0];
}

// Opens the file fresh with its header line, or, when a run resumes, cut
// back to the length that the journal recorded.
bool open_output(output_file& file, const char* header, bool resume, std::uint64_t resume_length) {
    if (file.path == nullptr) return true;
    file.fd = open(file.path, O_WRONLY | O_CREAT | (resume ? 0 : O_TRUNC), 0644);
    if (file.fd < 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot open: %s\n", file.path, std::strerror(errno));
        return false;
    }
    give_buffer(file);
    if (!resume) {
        write_out(file, header, std::strlen(header));
        return true;
    }
    struct stat st;
    if (fstat(file.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < resume_length) {
        std::fprintf(stderr, "kavren-rate: %s: shorter than the journal recorded; cannot resume\n", file.path);
        return false;
    }
    if (ftruncate(file.fd, static_cast<off_t>(resume_length)) != 0 || lseek(file.fd, 0, SEEK_END) < 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot cut back: %s\n", file.path, std::strerror(errno));
        return false;
    }
    file.length = resume_length;
    return true;
}

// A row of a CSV file, built at a cursor and written whole.
struct csv_row {
    char text[256];
    std::size_t size = 0;

    void put(const char* bytes, std::size_t n) {
        std::memcpy(text + size, bytes, n);
        size += n;
    }
    void put_separator() { text[size++] = ','; }
    // A number shown at its full width, written without its leading zeros.
    void put_shown_number(const char* digits, std::size_t width) {
        std::size_t first = 0;
        while (first + 1 < width && digits[first] == '0') ++first;
        put(digits + first, width - first);
    }
    void put_number(std::uint64_t value) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) text[size++] = digits[--n];
    }
    // Quoted when it holds a separator, a quote or a line end, or begins or
    // ends with a space that a reader would otherwise trim. At most 64 bytes.
    void put_field(const char* field, std::size_t n) {
        bool quote = n > 0 && (field[0] == ' ' || field[n - 1] == ' ');
        for (std::size_t i = 0; i < n && !quote; ++i) {
            quote = field[i] == ',' || field[i] == '"' || field[i] == '\n' || field[i] == '\r';
        }
        if (!quote) return put(field, n);
        text[size++] = '"';
        for (std::size_t i = 0; i < n; ++i) {
            text[size++] = field[i];
            if (field[i] == '"') text[size++] = '"';
        }
        text[size++] = '"';
    }
    void end(output_file& file) {
        text[size++] = '\n';
        write_out(file, text, size);
    }
};

std::size_t without_trailing_spaces(const char* text, std::size_t size) {
    while (size > 0 && text[size - 1] == ' ') --size;
    return size;
}

// ---- The first pass: check the input, count it, spool standard input -----

struct check_pass {
    std::uint64_t records = 0;
    output_file spool;
};

void count_row(const cdr_bytes& row, void* context) {
    auto* pass = static_cast<check_pass*>(context);
    ++pass->records;
    write_out(pass->spool, reinterpret_cast<const char*>(row.data()), row.size());
}

// An unnamed file in TMPDIR (or /tmp): nothing of it is left however the
// run ends.
bool open_spool(output_file& spool) {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    spool.path = "the spool file";
    spool.fd = open(dir, O_TMPFILE | O_RDWR, 0600);
    if (spool.fd < 0) {
        std::string name = std::string(dir) + "/kavren-rate-spool-XXXXXX";
        spool.fd = mkstemp(name.data());
        if (spool.fd >= 0) unlink(name.c_str());
    }
    if (spool.fd < 0) {
        std::fprintf(stderr, "kavren-rate: cannot make a spool file in %s: %s\n", dir, std::strerror(errno));
        return false;
    }
    give_buffer(spool);
    return true;
}

// The tariffs' stream, then the CDRs': each gets a buffer of its own, as
// standard input (either of them may be "-") stays open to the end.
std::FILE* open_input(const std::string& path) {
    static char buffers[2][1 << 16];
    static int opened = 0;
    std::FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    std::setvbuf(in, buffers[opened++ % 2], _IOFBF, sizeof buffers[0]);
    return in;
}

bool report_read_failure(const std::string& path, const kavren_rate::input_source& source) {
    if (!source.read_failed) return false;
    std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", path.c_str(), std::strerror(source.read_errno));
    return true;
}

// ---- The second pass: the records through the module ---------------------

// Where the module's report of one call lands before it is copied to the
// console and read for the bills and rejects. A call reports at most a
// start line, eight bill and eight checkpoint lines, an error line and the
// summary: well under this.
char call_report[8192];

struct rating_run {
    int (*kavren)(void*) = nullptr;
    std::uint8_t* block = nullptr;
    std::FILE* console = nullptr;
    std::FILE* capture = nullptr;
    unsigned batch = 8;

    // Records read but not yet handed to the module; the first of them is
    // the record after the `done.records_done` already done.
    cdr_bytes pending[8];
    unsigned pending_count = 0;
    std::uint64_t seen = 0;  // records read in this pass
    std::uint64_t skip = 0;  // records done before a restart

    kavren_rate::run_point done;  // what a journal entry records
    output_file bills;
    output_file rejects;
    kavren_rate::journal* journal = nullptr;
    double journal_interval = 0.25;  // seconds between journal entries
    timespec last_entry{};

    bool progress = false;
    std::uint64_t total_records = 0;
    bool stopped = false;  // a failure that ends the run with exit status 2
};

void show_progress(const rating_run& run) {
    std::fprintf(stderr, "\rkavren-rate: %llu of %llu records", static_cast<unsigned long long>(run.done.records_done),
                 static_cast<unsigned long long>(run.total_records));
}

constexpr char bill_prefix[] = "BILL: ";
constexpr char error_prefix[] = "ERROR: ";
// The error line of an unknown call type shows the type's two bytes,
// whatever they are: "ERROR: type=" type(2) "\n".
constexpr char unknown_type_prefix[] = "ERROR: type=";
constexpr std::size_t unknown_type_line_size = sizeof unknown_type_prefix - 1 + 2 + 1;
// "BILL: " id(10) " TYPE:" type(2) " DUR:" duration(9) " TOTAL:" total(9) "\n"
constexpr std::size_t bill_line_size = 6 + 10 + 6 + 2 + 5 + 9 + 7 + 9 + 1;

// The module's bill line for a record, as a row of the bills file.
void write_bill(rating_run& run, std::uint64_t record, const char* line) {
    csv_row row;
    row.put_number(record);
    row.put_separator();
    row.put_field(line + 6, without_trailing_spaces(line + 6, 10));
    row.put_separator();
    row.put_field(line + 22, 2);
    row.put_separator();
    row.put_shown_number(line + 29, 9);
    row.put_separator();
    row.put_shown_number(line + 45, 9);
    row.end(run.bills);
}

// A record that the module failed, with the reason its error line gives.
void write_reject(rating_run& run, std::uint64_t record, const cdr_bytes& cdr, const char* error_line,
                  std::size_t error_size) {
    const char* bytes = reinterpret_cast<const char*>(cdr.data());
    csv_row row;
    row.put_number(record);
    row.put_separator();
    row.put_field(bytes + kavren::cdr_row::id_offset,
                  without_trailing_spaces(bytes + kavren::cdr_row::id_offset, kavren::cdr_row::id_width));
    row.put_separator();
    row.put_field(bytes + kavren::cdr_row::call_type_offset, kavren::cdr_row::call_type_width);
    row.put_separator();
    row.put_number(kavren::read_unsigned(cdr.data(), kavren::cdr_row::duration));
    row.put_separator();
    if (error_size >= sizeof unknown_type_prefix - 1 &&
        std::memcmp(error_line, unknown_type_prefix, sizeof unknown_type_prefix - 1) == 0) {
        row.put_field("unknown call type", 17);
    } else {
        const std::size_t prefix = sizeof error_prefix - 1;
        const std::size_t reason = std::min<std::size_t>(error_size - prefix - 1, 64);
        row.put_field(error_line + prefix, reason);
    }
    row.end(run.rejects);
}

double seconds_since(const timespec& then) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - then.tv_sec) + static_cast<double>(now.tv_nsec - then.tv_nsec) / 1e9;
}

// A journal entry for the point reached: the bills and rejects are made
// durable first, so that an entry never covers bytes that could be lost.
bool record_point(rating_run& run, bool finished, int status) {
    if (run.journal == nullptr) return true;
    if (!make_durable(run.bills) || !make_durable(run.rejects)) return false;
    run.done.bills_length = run.bills.length;
    run.done.rejects_length = run.rejects.length;
    run.done.finished = finished ? 1 + static_cast<std::uint32_t>(status) : 0;
    if (!kavren_rate::append_entry(*run.journal, run.done)) return false;
    clock_gettime(CLOCK_MONOTONIC, &run.last_entry);
    return true;
}

// Copies the module's report of one call to the console and turns its bill
// lines, and the error line of the record it stopped at, into rows of the
// bills and rejects files. False, with a message, when the report does not
// agree with the growth of posted_count.
bool read_bills_and_rejects(rating_run& run, unsigned posted, unsigned count) {
    const auto report_size = static_cast<std::size_t>(std::ftell(run.capture));
    const std::uint64_t first_record = run.done.records_done + 1;  // the call's first record
    std::fwrite(call_report, 1, report_size, run.console);
    unsigned bills = 0;
    bool failed = false;
    for (std::size_t at = 0; at < report_size;) {
        const char* line = call_report + at;
        std::size_t size;
        if (std::strncmp(line, bill_prefix, sizeof bill_prefix - 1) == 0) {
            size = bill_line_size;
            if (bills < posted && run.bills.fd >= 0) write_bill(run, first_record + bills, line);
            ++bills;
        } else {
            const char* end = static_cast<const char*>(std::memchr(line, '\n', report_size - at));
            size = end == nullptr ? report_size - at : static_cast<std::size_t>(end - line) + 1;
            if (std::strncmp(line, unknown_type_prefix, sizeof unknown_type_prefix - 1) == 0) size = unknown_type_line_size;
            if (std::strncmp(line, error_prefix, sizeof error_prefix - 1) == 0 && !failed && posted < count) {
                if (run.rejects.fd >= 0) write_reject(run, first_record + posted, run.pending[posted], line, size);
                failed = true;
            }
        }
        at += size;
    }
    if (bills != posted || failed != (posted < count)) {
        std::fprintf(stderr, "kavren-rate: KAVREN posted %u of %u records but reported %u bills%s\n", posted, count,
                     bills, failed ? " and an error" : "");
        return false;
    }
    return true;
}

// Says why a journal entry could not be recorded: the bills or rejects
// could not be made durable, or the journal could not be written.
void report_point_failure(const rating_run& run) {
    if (report_write_failure(run.bills) || report_write_failure(run.rejects)) return;
    std::fprintf(stderr, "kavren-rate: %s: cannot write the journal: %s\n", run.journal->path, std::strerror(errno));
}

// One call of the module over the pending records. When the module stops
// at a record of unknown call type, the records after it stay pending for
// the next call, so that every record is billed or failed exactly once;
// where it stopped is read from the growth of posted_count.
void call_module(rating_run& run) {
    const unsigned count = run.pending_count;
    for (unsigned i = 0; i < count; ++i) {
        std::memcpy(kavren::cdr_row_at(run.block, i + 1), run.pending[i].data(), kavren::cdr_row::size);
    }
    kavren::store_number(run.block, shared_block::cdr_count, count);
    const std::uint32_t before = posted_count(run.block);

    // For bills and rejects the module's report is caught on its way to the
    // console (glibc lets a program point stdout elsewhere); otherwise it
    // goes straight there.
    const bool read_report = run.bills.fd >= 0 || run.rejects.fd >= 0;
    std::uint8_t status[4];
    int result;
    if (read_report) {
        std::rewind(run.capture);
        stdout = run.capture;
        result = run.kavren(status);
        std::fflush(run.capture);
        stdout = run.console;
    } else {
        result = run.kavren(status);
    }
    if (result != 0) {
        std::fprintf(stderr, "kavren-rate: the runtime refused to enter KAVREN after %llu calls\n",
                     static_cast<unsigned long long>(run.done.calls));
        run.stopped = true;
        return;
    }
    constexpr std::uint32_t posted_limit = kavren::powers_of_ten[shared_block::posted_count.digits];
    const unsigned posted = static_cast<unsigned>((posted_count(run.block) + posted_limit - before) % posted_limit);
    const bool failed = posted < count;
    if (read_report && !read_bills_and_rejects(run, posted, count)) {
        run.stopped = true;
        return;
    }

    const unsigned consumed = posted + (failed ? 1 : 0);
    std::memmove(run.pending, run.pending + consumed, (count - consumed) * sizeof run.pending[0]);
    run.pending_count = count - consumed;
    run.done.records_done += consumed;
    run.done.billed += posted;
    run.done.failed += failed ? 1 : 0;
    run.done.calls += 1;
    run.done.posted_count = posted_count(run.block);
    if (report_write_failure(run.bills) || report_write_failure(run.rejects)) {
        run.stopped = true;
        return;
    }
    if (run.journal != nullptr && seconds_since(run.last_entry) >= run.journal_interval) {
        if (!record_point(run, false, 0)) {
            report_point_failure(run);
            run.stopped = true;
            return;
        }
    }
    if (run.progress && run.done.calls % 4096 == 0) show_progress(run);
}

void rate_row(const cdr_bytes& row, void* context) {
    auto* run = static_cast<rating_run*>(context);
    if (run->stopped || ++run->seen <= run->skip) return;
    run->pending[run->pending_count++] = row;
    if (run->pending_count == run->batch) call_module(*run);
}

// Reads the spool back a large block of whole rows at a time.
bool rate_spooled_rows(rating_run& run, int spool) {
    static cdr_bytes rows[(1 << 20) / sizeof(cdr_bytes)];
    if (lseek(spool, 0, SEEK_SET) != 0) return false;
    std::size_t held = 0;  // bytes in `rows`
    for (;;) {
        const ssize_t got = read(spool, reinterpret_cast<char*>(rows) + held, sizeof rows - held);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::fprintf(stderr, "kavren-rate: cannot read the spool file back: %s\n", std::strerror(errno));
            return false;
        }
        held += static_cast<std::size_t>(got);
        const std::size_t whole = held / sizeof(cdr_bytes);
        for (std::size_t i = 0; i < whole && !run.stopped; ++i) rate_row(rows[i], &run);
        if (run.stopped) return false;
        const std::size_t rest = held - whole * sizeof(cdr_bytes);
        std::memmove(rows, reinterpret_cast<char*>(rows) + whole * sizeof(cdr_bytes), rest);
        held = rest;
        if (got == 0) break;
    }
    if (held != 0 || run.seen != run.total_records) {
        std::fprintf(stderr, "kavren-rate: the spool file does not hold the records checked\n");
        return false;
    }
    return true;
}

// ---- The run ----------------------------------------------------------------

// What binds a journal to its run: both inputs, byte for byte, and every
// option that changes what the run writes.
void digest_options(kavren_rate::input_digest& digest, const options& opts) {
    for (const std::string* text : {&opts.format, &opts.delimiter, &opts.bills_path, &opts.rejects_path}) {
        digest.add_number(text->size());
        digest.add_text(*text);
    }
    digest.add_number(opts.checkpoint);
    digest.add_number(opts.batch);
    digest.add_number(opts.posted);
}

int run(const options& opts) {
    if (!opts.journal_path.empty() && opts.cdrs_path == "-") {
        std::fprintf(stderr, "kavren-rate: --journal needs a CDR file: standard input cannot be read again\n");
        return exit_unusable;
    }
    const auto format = opts.format == "records" ? kavren_rate::input_format::records : kavren_rate::input_format::csv;
    const char delimiter = opts.delimiter == "tab" || opts.delimiter == "\\t" ? '\t' : opts.delimiter[0];

    // First pass: check everything, count and spool the records, and, for
    // a journal, digest the input.
    kavren_rate::input_digest digest;
    kavren_rate::input_digest* const digest_of_input = opts.journal_path.empty() ? nullptr : &digest;
    kavren_rate::input_problems problems;
    std::vector<kavren_rate::tariff_bytes> tariffs;
    check_pass checked;
    {
        std::FILE* in = open_input(opts.tariffs_path);
        if (in == nullptr) return exit_unusable;
        kavren_rate::input_source source{in, digest_of_input, delimiter};
        kavren_rate::read_tariffs(opts.tariffs_path, source, format, tariffs, problems);
        if (in != stdin) std::fclose(in);
        if (report_read_failure(opts.tariffs_path, source)) return exit_unusable;
    }
    {
        std::FILE* in = open_input(opts.cdrs_path);
        if (in == nullptr) return exit_unusable;
        if (!open_spool(checked.spool)) return exit_unusable;
        kavren_rate::input_source source{in, digest_of_input, delimiter};
        kavren_rate::read_cdrs(opts.cdrs_path, source, format, count_row, &checked, problems);
        if (in != stdin) std::fclose(in);
        if (report_read_failure(opts.cdrs_path, source)) return exit_unusable;
    }
    if (problems.count != 0) {
        for (const std::string& message : problems.shown) std::fprintf(stderr, "%s\n", message.c_str());
        std::fprintf(stderr, "kavren-rate: %zu problem%s in the input; nothing rated\n", problems.count,
                     problems.count == 1 ? "" : "s");
        return exit_unusable;
    }
    if (!drain(checked.spool)) {
        report_write_failure(checked.spool);
        return exit_unusable;
    }
    digest_options(digest, opts);

    // The journal, when there is one: a fresh run, or where to resume.
    rating_run run;
    kavren_rate::journal journal;
    bool resume = false;
    if (!opts.journal_path.empty()) {
        journal.path = opts.journal_path.c_str();
        const kavren_rate::journal_state state = kavren_rate::open_journal(journal, digest);
        if (state == kavren_rate::journal_state::unusable) return exit_unusable;
        if (state == kavren_rate::journal_state::finished) {
            const int status = static_cast<int>(journal.last.finished - 1);
            std::fprintf(stderr, "kavren-rate: %s: this run has finished (exit status %d); nothing rated\n",
                         journal.path, status);
            return status;
        }
        resume = state == kavren_rate::journal_state::resume;
        if (resume) run.done = journal.last;
        run.journal = &journal;
        run.journal_interval = opts.journal_interval_ms / 1000.0;
    }

    point_runtime_at_module(opts.module_dir);
    cob_init(0, nullptr);
    auto* block = static_cast<std::uint8_t*>(cob_external_addr(kavren::shared_block_name,
                                                               static_cast<int>(kavren::shared_block_size)));
    run.kavren = reinterpret_cast<int (*)(void*)>(cob_resolve("KAVREN"));
    if (run.kavren == nullptr) {
        std::fprintf(stderr, "kavren-rate: cannot load KAVREN: %s\n", cob_resolve_error());
        return exit_unusable;
    }

    if (!opts.bills_path.empty()) run.bills.path = opts.bills_path.c_str();
    if (!opts.rejects_path.empty()) run.rejects.path = opts.rejects_path.c_str();
    if (!open_output(run.bills, "record,id,call_type,duration,total\n", resume, run.done.bills_length) ||
        !open_output(run.rejects, "record,id,call_type,duration,reason\n", resume, run.done.rejects_length)) {
        return exit_unusable;
    }
    if (!resume) {
        run.done.posted_count = opts.posted;
        if (run.journal != nullptr && !record_point(run, false, 0)) {
            report_point_failure(run);
            return exit_unusable;
        }
    }

    std::memset(block, 0, kavren::shared_block_size);
    for (std::size_t t = 0; t < tariffs.size(); ++t) {
        std::memcpy(kavren::tariff_row_at(block, static_cast<unsigned>(t + 1)), tariffs[t].data(), kavren::tariff_row::size);
    }
    kavren::store_number(block, shared_block::tariff_count, tariffs.size());
    kavren::store_number(block, shared_block::checkpoint_interval, opts.checkpoint);
    kavren::store_number(block, shared_block::posted_count, run.done.posted_count);

    run.block = block;
    run.batch = opts.batch;
    run.console = stdout;
    run.capture = fmemopen(call_report, sizeof call_report, "w");
    if (run.capture == nullptr) {
        std::fprintf(stderr, "kavren-rate: cannot capture the module's report: %s\n", std::strerror(errno));
        return exit_unusable;
    }
    static char capture_buffer[sizeof call_report];
    std::setvbuf(run.capture, capture_buffer, _IOFBF, sizeof capture_buffer);
    run.skip = run.done.records_done;
    run.total_records = checked.records;
    run.progress = isatty(STDERR_FILENO) == 1;
    clock_gettime(CLOCK_MONOTONIC, &run.last_entry);

    // Second pass: the checked records, read back from the spool.
    if (!rate_spooled_rows(run, checked.spool.fd)) return exit_unusable;
    close(checked.spool.fd);
    while (run.pending_count > 0 && !run.stopped) call_module(run);
    std::fclose(run.capture);
    if (run.progress) {
        show_progress(run);
        std::fputc('\n', stderr);
    }
    if (run.stopped) return exit_unusable;

    // With a journal, the finished entry follows the files onto the disk;
    // without one, closing them is enough.
    const int status = run.done.failed == 0 ? exit_all_billed : exit_some_failed;
    if (!record_point(run, true, status)) {
        report_point_failure(run);
        return exit_unusable;
    }
    if (!close_output(run.bills) || !close_output(run.rejects)) {
        report_write_failure(run.bills);
        report_write_failure(run.rejects);
        return exit_unusable;
    }
    std::printf("kavren-rate: read=%llu billed=%llu failed=%llu calls=%llu posted=%08u\n",
                static_cast<unsigned long long>(checked.records), static_cast<unsigned long long>(run.done.billed),
                static_cast<unsigned long long>(run.done.failed), static_cast<unsigned long long>(run.done.calls),
                posted_count(block));
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    options opts;
    CLI::App app{"Rates a CDR file of any length through the KAVREN module."};
    app.add_option("--tariffs", opts.tariffs_path, "tariff table: one to five rows")->required();
    app.add_option("--cdrs", opts.cdrs_path, "call detail records; - reads standard input")->required();
    app.add_option("--format", opts.format, "csv (with a header line) or records (fixed-length rows)")
        ->check(CLI::IsMember({"csv", "records"}));
    kavren_rate::add_decimal_option(app, "--checkpoint", opts.checkpoint, 0, 65535, "records between checkpoint lines");
    kavren_rate::add_decimal_option(app, "--batch", opts.batch, 1, 8, "records per call of the module");
    kavren_rate::add_decimal_option(app, "--posted", opts.posted, 0, 99999999, "posted count before the first call");
    app.add_option("--module-dir", opts.module_dir, "folder holding KAVREN.so");
    app.add_option("--bills", opts.bills_path, "CSV file of the billed records");
    app.add_option("--rejects", opts.rejects_path, "CSV file of the records the module failed");
    app.add_option("--journal", opts.journal_path, "journal that makes the run restartable after a crash");
    kavren_rate::add_decimal_option(app, "--journal-interval", opts.journal_interval_ms, 1, 3600000,
                                    "milliseconds between journal entries");
    app.add_option("--delimiter", opts.delimiter, "CSV field separator: one character, or tab")
        ->check(CLI::Validator(
            [](const std::string& value) -> std::string {
                if (value == "tab" || value == "\\t") return "";
                if (value.size() != 1 || value == "\"" || value == "\n" || value == "\r") {
                    return "must be one character other than a quote or a line end, or tab";
                }
                return "";
            },
            "CHAR"));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : exit_unusable;
    }
    try {
        return run(opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavren-rate: %s\n", e.what());
        return exit_unusable;
    }
}
