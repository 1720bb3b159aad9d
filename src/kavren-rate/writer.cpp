/*
 * Turns report lines into CSV rows and gets the bytes of a run's outputs to disk in order, with
 * journal entries marking how far they are durable. Rows are gathered in memory; write_chunk hands
 * a finished chunk to write_out, which gathers the bytes in the file's buffer, writes them at once
 * or queues them for the file's own thread. A thread's error is kept under its lock until the next
 * write_out or drain copies it to the file. Counts shared with the threads tell when a slot's
 * memory may be used again.
 */
#include "writer.h"

#include "worker.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kavren_rate {

namespace {

// A row of a CSV file, built at a cursor and written whole.
struct csv_row {
    // The put methods do not check the room left, so a whole row must fit: a number takes up to 20
    // bytes, and a field of n bytes up to 2n + 2, so 130 for the longest reason of 64.
    char text[256];
    std::size_t size = 0;

    void put(const char* bytes, std::size_t n) {
        std::memcpy(text + size, bytes, n);
        size += n;
    }
    void put_separator() { text[size++] = ','; }
    // A number shown at its full width, written without its leading zeros.
    void put_shown_number(const char* digits, std::size_t width) {
        // Stops before the last digit, so 000000125 gives 125 and 000000000 still gives 0.
        std::size_t first = 0;
        while (first + 1 < width && digits[first] == '0') ++first;
        put(digits + first, width - first);
    }
    void put_number(std::uint64_t value) {
        // The largest 64-bit value has 20 digits. They come out lowest first (305 gives 5, 0, 3)
        // and are copied back in reverse; testing after the first digit makes 0 print as one
        // digit.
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
            // A quote inside a quoted field is doubled, as CSV readers expect: a"b becomes "a""b".
            if (field[i] == '"') text[size++] = '"';
        }
        text[size++] = '"';
    }
    void end(byte_buffer& buffer) {
        text[size++] = '\n';
        // The row goes over in one piece, so a full buffer drops it whole and sets overflow rather
        // than keeping half a row.
        put_bytes(buffer, text, size);
    }
};

std::size_t without_trailing_spaces(const char* text, std::size_t size) {
    while (size > 0 && text[size - 1] == ' ') --size;
    return size;
}

}  // namespace

int write_all(int fd, const char* bytes, std::size_t size) {
    // A write may take only part of the bytes; the loop goes on from where it stopped.
    for (std::size_t at = 0; at < size;) {
        const ssize_t wrote = write(fd, bytes + at, size - at);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return wrote < 0 ? errno : ENOSPC;
        at += static_cast<std::size_t>(wrote);
    }
    return 0;
}

bool read_at(int fd, char* into, std::size_t size, std::uint64_t at) {
    for (std::size_t done = 0; done < size;) {
        // pread takes its own position, so the descriptor's file offset neither matters nor moves.
        const ssize_t got = pread(fd, into + done, size - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

namespace {

struct background_job {
    // Not a copy: the memory belongs to whoever called write_out.
    const char* bytes;
    std::size_t size;
    int slot;
};

// A file's writer thread and what waits for it.
struct background_file {
    int fd = -1;
    // Guards queue, busy and error. The thread waits on work for a job; wait_until_written waits
    // on idle.
    std::mutex lock;
    std::condition_variable work, idle;
    std::deque<background_job> queue;
    // True while a job already off the queue is being written; an empty queue alone does not mean
    // that its last bytes are out.
    bool busy = false;
    int error = 0;  // the first failed write's
};

// Never destroyed: the threads wait on them until the process ends.
constexpr int max_background_files = 4;
background_file* background_files[max_background_files];
int background_count = 0;
// Writes waiting, a slot. Never freed either: a writer thread may still be
// counting down a failed run's writes while the process exits.
std::atomic<unsigned>* slot_writes = nullptr;
unsigned slot_count = 0;
int written_signal = -1;
// Read by write_out for each job it queues, so it must be set before a slot's bytes are handed
// over and set back to -1 for others.
int current_slot = -1;

void write_queued(background_file* file) {
    std::unique_lock<std::mutex> hold(file->lock);
    for (;;) {
        file->work.wait(hold, [&] { return !file->queue.empty(); });
        const background_job job = file->queue.front();
        file->queue.pop_front();
        file->busy = true;
        // After a failed write the later jobs are still taken, unwritten, so that the slot counts
        // go down and nobody waits for ever. They yield error 0, which keeps the first error in
        // place.
        const bool failed = file->error != 0;
        // Released during the write, so that write_out can go on queueing.
        hold.unlock();
        const int error = failed ? 0 : write_all(file->fd, job.bytes, job.size);
        // fetch_sub returns the count before it: 1 means that this was the slot's last waiting
        // write. The count can touch zero and rise again while a chunk's pieces are still being
        // queued, so zero settles the matter only after the last of them.
        if (job.slot >= 0 && slot_writes[static_cast<unsigned>(job.slot)].fetch_sub(1) == 1) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored = write(written_signal, &one, sizeof one);
        }
        hold.lock();
        if (error != 0) file->error = error;
        file->busy = false;
        if (file->queue.empty()) file->idle.notify_all();
    }
}

// Waits, holding the thread's lock, until its queue is written.
void wait_until_written(background_file* b, std::unique_lock<std::mutex>& hold) {
    // The lock is released while waiting and held again on return, so the caller can read the
    // thread's error straight after.
    b->idle.wait(hold, [&] { return b->queue.empty() && !b->busy; });
}

// A failed write of the thread's is the file's failure.
void take_thread_error(const background_file* b, output_file& file) {
    // The caller holds the thread's lock. An error that the file already has is kept.
    if (b->error != 0 && !file.failed) {
        file.failed = true;
        file.error = b->error;
    }
}

// The file's own writes done; a failure of them is the file's.
void finish_file(output_file& file) {
    if (file.background < 0) return;
    background_file* const b = background_files[file.background];
    std::unique_lock<std::mutex> hold(b->lock);
    wait_until_written(b, hold);
    take_thread_error(b, file);
}

}  // namespace

void write_in_background(output_file& file) {
    // Without a descriptor, or with four threads already started, the file simply stays with its
    // buffer.
    if (file.fd < 0 || background_count == max_background_files) return;
    // Must come before background is set: from then on drain only waits for the thread and would
    // never write what the buffer holds.
    drain(file);
    auto* b = new background_file;
    b->fd = file.fd;
    file.background = background_count;
    background_files[background_count++] = b;
    std::thread(write_queued, b).detach();
}

void set_write_slots(unsigned count) {
    // The parentheses start each count at zero. This must run before the first write from a slot,
    // as write_out uses the array without a check.
    slot_writes = new std::atomic<unsigned>[count]();
    slot_count = count;
    written_signal = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void writing_from_slot(int slot) { current_slot = slot; }

// A slot outside the array counts as written; before set_write_slots that is every slot, and the
// null array is not touched.
bool slot_written(unsigned slot) { return slot >= slot_count || slot_writes[slot].load() == 0; }

int slots_written_signal() { return written_signal; }

void clear_slots_written_signal() {
    std::uint64_t count;
    // One read takes the whole count back to zero and returns at once if there was none. Several
    // slots may lie behind one signal, so clear it first and then look at each slot; the other way
    // round, one finishing in between could be missed.
    [[maybe_unused]] const ssize_t ignored = read(written_signal, &count, sizeof count);
}

// Only waits: an error stays with the thread until the file's next write_out or drain.
void finish_writes() {
    for (int i = 0; i < background_count; ++i) {
        background_file* const b = background_files[i];
        std::unique_lock<std::mutex> hold(b->lock);
        wait_until_written(b, hold);
    }
}

bool drain(output_file& file) {
    if (file.background >= 0) {
        finish_file(file);
        return !file.failed;
    }
    if (!file.failed && file.used > 0) {
        const int error = write_all(file.fd, file.buffer, file.used);
        if (error != 0) {
            file.failed = true;
            file.error = error;
        }
    }
    // Emptied after a failure too, so that later small pieces still have room; their bytes are
    // dropped.
    file.used = 0;
    return !file.failed;
}

void write_out(output_file& file, const char* bytes, std::size_t size) {
    // Length and digest count the bytes handed over, written or not; record_point uses them only
    // once both files are durable.
    file.length += size;
    if (file.bound) file.content.add(bytes, size);
    if (file.background >= 0) {
        background_file* const b = background_files[file.background];
        std::lock_guard<std::mutex> hold(b->lock);
        // The error found here is from an earlier job, so a failure shows up at a later call than
        // the one that handed over the bytes.
        take_thread_error(b, file);
        if (file.failed || size == 0) return;
        if (current_slot >= 0) slot_writes[static_cast<unsigned>(current_slot)].fetch_add(1);
        b->queue.push_back({bytes, size, current_slot});
        b->work.notify_one();
        return;
    }
    // With a 1048576-byte buffer holding 900000, a piece of 200000 does not fit, so the buffer is
    // drained first and the piece then copied. A piece of 262144 or more drains it too, to keep
    // the order, and is written directly; so is everything when the capacity is 0.
    if (file.used + size > file.capacity) drain(file);
    if (size >= file.capacity / 4) {
        // Large: straight from where it is.
        drain(file);
        if (!file.failed) {
            const int error = write_all(file.fd, bytes, size);
            if (error != 0) {
                file.failed = true;
                file.error = error;
            }
        }
    } else {
        std::memcpy(file.buffer + file.used, bytes, size);
        file.used += size;
    }
}

void put_bytes(byte_buffer& buffer, const char* bytes, std::size_t size) {
    if (buffer.used + size > buffer.capacity) {
        buffer.overflow = true;
        return;
    }
    // A shorter piece may still fit after one was left out, so a buffer with overflow set can have
    // a gap in the middle.
    std::memcpy(buffer.data + buffer.used, bytes, size);
    buffer.used += size;
}

bool make_durable(output_file& file) {
    if (file.fd < 0) return true;
    // fsync covers only what has reached the kernel, so the buffer or the thread's queue is
    // emptied first.
    if (drain(file) && fsync(file.fd) != 0) {
        file.failed = true;
        file.error = errno;
    }
    return !file.failed;
}

bool close_output(output_file& file) {
    if (file.fd < 0) return true;
    // The thread writes through the same descriptor, so its queue must be empty before the close.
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
    static char buffers[4][1 << 20];
    static int used = 0;
    // Handed out in turn: a fifth call gets the first buffer again, so at most four files may hold
    // one at a time.
    file.buffer = buffers[used++ % 4];
    file.capacity = sizeof buffers[0];
}

bool open_output(output_file& file, const char* header, bool resume, std::uint64_t resume_length) {
    if (file.path == nullptr) return true;
    // An open descriptor is emptied only for a fresh run and a regular file; a pipe or a device
    // has no length to cut.
    if (file.fd < 0) {
        file.fd = open(file.path, O_WRONLY | O_CREAT | (resume ? 0 : O_TRUNC), 0644);
    } else if (struct stat held; !resume && fstat(file.fd, &held) == 0 && S_ISREG(held.st_mode) && ftruncate(file.fd, 0) != 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot empty: %s\n", file.path, std::strerror(errno));
        return false;
    }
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
    // Checked before the cut, because ftruncate would lengthen a short file with zero bytes.
    if (fstat(file.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < resume_length) {
        std::fprintf(stderr, "kavren-rate: %s: shorter than the journal recorded; cannot resume\n", file.path);
        return false;
    }
    // ftruncate leaves the file offset alone, hence the seek. A file of 5000 bytes with 4200
    // recorded loses 800, and writing goes on at 4200.
    if (ftruncate(file.fd, static_cast<off_t>(resume_length)) != 0 || lseek(file.fd, 0, SEEK_END) < 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot cut back: %s\n", file.path, std::strerror(errno));
        return false;
    }
    file.length = resume_length;
    return true;
}

void write_bill(byte_buffer& bills, std::uint64_t record, const char* line) {
    csv_row row;
    row.put_number(record);
    row.put_separator();
    // Offsets follow the fixed layout of the bill line: id at 6, type at 22, duration at 29, total
    // at 45.
    row.put_field(line + 6, without_trailing_spaces(line + 6, 10));
    row.put_separator();
    row.put_field(line + 22, 2);
    row.put_separator();
    row.put_shown_number(line + 29, 9);
    row.put_separator();
    row.put_shown_number(line + 45, 9);
    row.end(bills);
}

void write_reject(byte_buffer& rejects, std::uint64_t record, const cdr_bytes& cdr, const char* error_line,
                  std::size_t error_size) {
    const char* bytes = reinterpret_cast<const char*>(cdr.data());
    csv_row row;
    row.put_number(record);
    row.put_separator();
    // The id, type and duration come from the record itself; the error line supplies only the
    // reason.
    row.put_field(bytes + kavren::cdr_row::id_offset,
                  without_trailing_spaces(bytes + kavren::cdr_row::id_offset, kavren::cdr_row::id_width));
    row.put_separator();
    row.put_field(bytes + kavren::cdr_row::call_type_offset, kavren::cdr_row::call_type_width);
    row.put_separator();
    row.put_number(kavren::read_unsigned(cdr.data(), kavren::cdr_row::duration));
    row.put_separator();
    // Such a line carries the record's raw type bytes, so a fixed text stands in the row instead.
    // The size is tested first so that memcmp stays within the line.
    if (error_size >= sizeof unknown_type_prefix - 1 &&
        std::memcmp(error_line, unknown_type_prefix, sizeof unknown_type_prefix - 1) == 0) {
        row.put_field("unknown call type", 17);
    } else {
        const std::size_t prefix = sizeof error_prefix - 1;
        // The size counts the prefix and the line end: a line of 30 bytes has a reason of 30 - 7 -
        // 1 = 22. The cap is the most that put_field allows for.
        const std::size_t reason = std::min<std::size_t>(error_size - prefix - 1, 64);
        row.put_field(error_line + prefix, reason);
    }
    row.end(rejects);
}

double seconds_since(const timespec& then) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 10.9 s to 12.1 s is 2 - 0.8 = 1.2. The earlier
    // time must come from the same clock.
    return static_cast<double>(now.tv_sec - then.tv_sec) + static_cast<double>(now.tv_nsec - then.tv_nsec) / 1e9;
}

bool record_point(run_outputs& out, bool finished, int status) {
    if (out.journal == nullptr) return true;
    if (!make_durable(out.bills) || !make_durable(out.rejects)) return false;
    out.done.bills_length = out.bills.length;
    out.done.rejects_length = out.rejects.length;
    for (unsigned lane = 0; lane < 2; ++lane) {
        out.done.bills_digest[lane] = out.bills.content.value(lane);
        out.done.rejects_digest[lane] = out.rejects.content.value(lane);
    }
    // 0 means that the run is still going, so a finished run stores its status plus one: status 0
    // is kept as 1.
    out.done.finished = finished ? 1 + static_cast<std::uint32_t>(status) : 0;
    if (!append_entry(*out.journal, out.done)) return false;
    clock_gettime(CLOCK_MONOTONIC, &out.last_entry);
    return true;
}

// Chunks must come in record order, as records_done is simply set to the end. Files with a thread
// keep pointers into the chunk, so its memory must last until they are written.
bool write_chunk(run_outputs& out, const chunk_result& chunk, std::uint64_t end) {
    write_out(out.report, chunk.report.data, chunk.report.used);
    if (out.bills.fd >= 0) write_out(out.bills, chunk.bills.data, chunk.bills.used);
    if (out.rejects.fd >= 0) write_out(out.rejects, chunk.rejects.data, chunk.rejects.used);
    out.done.records_done = end;
    out.done.billed += chunk.billed;
    out.done.failed += chunk.failed;
    out.done.calls += chunk.calls;
    constexpr std::uint64_t posted_limit = kavren::powers_of_ten[kavren::shared_block::posted_count.digits];
    // Wraps like a counter of that many decimal digits: with three, 998 + 5 gives 3.
    out.done.posted_count = static_cast<std::uint32_t>((out.done.posted_count + chunk.billed) % posted_limit);
    // Standard output failing stops the run, which says so itself.
    if (out.report.failed || report_write_failure(out.bills) || report_write_failure(out.rejects)) return false;
    if (out.journal != nullptr && seconds_since(out.last_entry) >= out.journal_interval && !record_point(out, false, 0)) {
        report_point_failure(out);
        return false;
    }
    return true;
}

void report_point_failure(const run_outputs& out) {
    if (report_write_failure(out.bills) || report_write_failure(out.rejects)) return;
    // errno is still the one from the failed append, so this must be called straight after
    // record_point fails.
    std::fprintf(stderr, "kavren-rate: %s: cannot write the journal: %s\n", out.journal->path, std::strerror(errno));
}

}  // namespace kavren_rate
