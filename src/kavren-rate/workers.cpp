#include "workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "first_pass.h"
#include "stop_signals.h"

namespace kavren_rate {

namespace {

// This process's own: the spool it checks into, and its runtime, started
// at its first chunk.
struct own_state {
    std::uint32_t spool_file = 0;
    output_file spool;
    rating_run run;
    bool module_started = false;
};
own_state own;

constexpr std::size_t rate_slot_size =
    max_chunk_records * (report_room_per_record + bill_room_per_record + reject_room_per_record);

// A rating task's reply: values[0..2] the sizes of the report, bills and
// rejects in the slot (at 0, and after the room for each), [3..5] billed,
// failed and calls.
task_reply start_task(const crew& c) {
    task_reply reply;
    if (!own.module_started) {
        // The runtime installs handlers of its own for the stop signals:
        // they are held back meanwhile, then ignored in a worker and taken
        // back by the parent.
        hold_stop_signals();
        const bool started = start_module(*c.opts, c.shared->tariffs, c.shared->tariff_count, own.run);
        if (c.size > 0) {
            for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_IGN);
            release_stop_signals();
        } else {
            take_stop_signals_back();
        }
        if (!started) return reply;
        own.module_started = true;
    }
    reply.good = 1;
    return reply;
}

task_reply rate_task(const crew& c, const task& t) {
    task_reply reply;
    rating_run& run = own.run;
    if (!own.module_started) {
        std::fprintf(stderr, "kavren-rate: the module was not started before rating\n");
        return reply;
    }
    char* slot = slot_at(c, t.slot);
    chunk_result out;
    out.report = {slot, 0, max_chunk_records * report_room_per_record};
    out.bills = {out.report.data + out.report.capacity, 0, max_chunk_records * bill_room_per_record};
    out.rejects = {out.bills.data + out.bills.capacity, 0, max_chunk_records * reject_room_per_record};
    const spool_map spool{c.spools.data(), c.shared->segments, c.shared->segment_count};
    if (!rate_chunk(run, spool, t.first, t.end, out)) return reply;
    reply.good = 1;
    reply.values[0] = out.report.used;
    reply.values[1] = out.bills.used;
    reply.values[2] = out.rejects.used;
    reply.values[3] = out.billed;
    reply.values[4] = out.failed;
    reply.values[5] = out.calls;
    return reply;
}

[[noreturn]] void worker_main(crew& c, unsigned index, int socket) {
    // Killed when the parent dies, whatever kills it; if it is already gone,
    // nothing is left to work for.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    for (unsigned w = 0; w < index; ++w) close(c.sockets[w]);
    for (const int fd : c.parent_only) close(fd);
    // The parent owns the signals that stop a run; they were held back
    // across the fork, so none reaches a handler of the parent's here.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_IGN);
    release_stop_signals();
    // Only the parent writes outputs: the module's report is captured, and
    // anything else that reaches standard output is thrown away.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    own.spool_file = index + 1;
    own.spool.path = "the spool file";
    own.spool.fd = c.spools[own.spool_file];
    give_buffer(own.spool);
    for (;;) {
        task t;
        const ssize_t got = recv(socket, &t, sizeof t, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got != sizeof t) _exit(0);  // the parent is done with this worker
        char* const said = slot_at(c, t.slot) + c.slot_size - message_room;
        std::FILE* const messages = fmemopen(said, message_room, "w");
        std::FILE* const console = stderr;
        if (messages != nullptr) stderr = messages;
        task_reply reply = do_task(c, t);
        if (messages != nullptr) {
            std::fflush(messages);
            reply.message_size = static_cast<std::uint32_t>(std::min<long>(std::ftell(messages), message_room - 1));
            stderr = console;
            std::fclose(messages);
        }
        if (send(socket, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) _exit(1);
    }
}

// The range a task held, for the message when its worker dies.
std::string what_it_held(const crew& c, const task& t) {
    char text[256];
    if (t.kind == task_kind::rate) {
        std::snprintf(text, sizeof text, "records %llu to %llu", static_cast<unsigned long long>(t.first + 1),
                      static_cast<unsigned long long>(t.end));
    } else {
        std::snprintf(text, sizeof text, "bytes %llu to %llu of %s", static_cast<unsigned long long>(t.first),
                      static_cast<unsigned long long>(t.end), c.opts->cdrs_path.c_str());
    }
    return text;
}

void report_lost_worker(crew& c, unsigned w, const std::vector<task>& sent, const std::vector<int>& owner,
                        std::uint64_t taken, std::uint64_t next) {
    // The tasks it was given whose results are not written, done or not;
    // chunks that follow each other are named as one range.
    std::string held;
    task range;
    bool open = false;
    const auto close_range = [&] {
        if (!open) return;
        held += held.empty() ? "" : " and ";
        held += what_it_held(c, range);
        open = false;
    };
    for (std::uint64_t i = taken; i < next; ++i) {
        const task& t = sent[i % c.slot_count];
        if (owner[i % c.slot_count] != static_cast<int>(w)) continue;
        if (open && t.kind == range.kind && t.first == range.end) {
            range.end = t.end;
            continue;
        }
        close_range();
        range = t;
        open = true;
    }
    close_range();
    int status = 0;
    std::string how = "ended";
    if (waitpid(c.pids[w], &status, 0) == c.pids[w]) {
        if (WIFSIGNALED(status)) how = "was killed by signal " + std::to_string(WTERMSIG(status));
        if (WIFEXITED(status)) how = "exited with status " + std::to_string(WEXITSTATUS(status));
        c.pids[w] = -1;
    }
    std::fprintf(stderr, "kavren-rate: worker %u %s while it held %s; the run stops\n", w + 1, how.c_str(),
                 held.empty() ? "no records" : held.c_str());
}

// Forks the workers of `c`, each with a socket of its own.
bool fork_workers(crew& c);

}  // namespace

char* slot_at(const crew& c, std::uint32_t slot) { return c.slots + static_cast<std::size_t>(slot) * c.slot_size; }

bool start_crew(crew& c, const options& opts, unsigned count, int cdrs_fd) {
    c.opts = &opts;
    c.cdrs_fd = cdrs_fd;
    c.size = count > 1 ? count : 0;
    // Two tasks in flight a worker, one being done and one waiting, and
    // room for results whose writes are not done yet.
    c.slot_count = c.size == 0 ? 3 : 2 * c.size + 3;
    set_write_slots(c.slot_count);
    c.slot_size = rate_slot_size + message_room;
    const std::size_t shared_size = (sizeof(shared_state) + 4095) / 4096 * 4096;
    void* memory = mmap(nullptr, shared_size + c.slot_count * c.slot_size, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::fprintf(stderr, "kavren-rate: cannot set up memory for the workers: %s\n", std::strerror(errno));
        return false;
    }
    c.shared = new (memory) shared_state;
    c.slots = static_cast<char*>(memory) + shared_size;
    for (unsigned s = 0; s <= c.size; ++s) {
        output_file spool;
        if (!open_spool(spool)) return false;
        c.spools.push_back(spool.fd);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    hold_stop_signals();
    const bool started = fork_workers(c);
    release_stop_signals();
    return started;
}

namespace {

bool fork_workers(crew& c) {
    for (unsigned w = 0; w < c.size; ++w) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            std::fprintf(stderr, "kavren-rate: cannot start a worker: %s\n", std::strerror(errno));
            return false;
        }
        c.sockets.push_back(pair[0]);
        const pid_t pid = fork();
        if (pid < 0) {
            std::fprintf(stderr, "kavren-rate: cannot start a worker: %s\n", std::strerror(errno));
            close(pair[1]);
            return false;
        }
        if (pid == 0) {
            close(pair[0]);
            worker_main(c, w, pair[1]);
        }
        close(pair[1]);
        c.pids.push_back(pid);
        c.held.push_back(0);
    }
    return true;
}

}  // namespace

bool start_modules(crew& c) {
    const auto make = [](std::uint64_t, void*) {
        task t;
        t.kind = task_kind::start;
        return t;
    };
    const auto take = [](std::uint64_t, const task&, const task_reply&, void*) { return true; };
    // One task a worker: each goes to a worker that holds none.
    return run_tasks(c, {std::max(1u, c.size), make, take, nullptr, nullptr}) == tasks_end::done;
}

void stop_crew(crew& c, bool killed) {
    for (unsigned w = 0; w < c.pids.size(); ++w) {
        if (c.pids[w] > 0 && killed) kill(c.pids[w], SIGKILL);
        if (w < c.sockets.size() && c.sockets[w] >= 0) close(c.sockets[w]);
        c.sockets[w] = -1;
    }
    for (pid_t& pid : c.pids) {
        if (pid > 0) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pid = -1;
    }
}

task_reply do_task(const crew& c, const task& t) {
    switch (t.kind) {
        case task_kind::start:
            return start_task(c);
        case task_kind::scan:
            return scan_piece(c, t);
        case task_kind::check:
            if (own.spool.fd < 0) {
                own.spool.path = "the spool file";
                own.spool.fd = c.spools[0];
                give_buffer(own.spool);
            }
            return check_piece(c, t, own.spool, own.spool_file);
        case task_kind::rate:
            return rate_task(c, t);
    }
    return {};
}

tasks_end run_tasks(crew& c, const task_list& tasks) {
    if (c.size == 0) {
        for (std::uint64_t i = 0; i < tasks.count; ++i) {
            task t = tasks.make(i, tasks.context);
            t.slot = static_cast<std::uint32_t>(i % c.slot_count);
            while (!slot_written(t.slot)) {
                pollfd signal{slots_written_signal(), POLLIN, 0};
                poll(&signal, 1, -1);
                clear_slots_written_signal();
            }
            const task_reply reply = do_task(c, t);
            if (reply.good == 0 || !tasks.take(i, t, reply, tasks.context)) return tasks_end::stopped;
        }
        return tasks_end::done;
    }
    const std::size_t slots = c.slot_count;
    std::vector<task> sent(slots);
    std::vector<task_reply> replies(slots);
    std::vector<int> owner(slots, -1);
    std::vector<char> ready(slots, 0);
    std::vector<pollfd> watched(c.size + 1);
    std::uint64_t next = 0, taken = 0;
    bool idle_work = tasks.idle != nullptr;
    while (taken < tasks.count) {
        // Hand out tasks while a slot is free and a worker has room, to the
        // least busy worker.
        while (next < tasks.count && next < taken + slots && slot_written(static_cast<unsigned>(next % slots))) {
            const auto least = std::min_element(c.held.begin(), c.held.end());
            if (*least >= 2) break;
            const auto w = static_cast<unsigned>(least - c.held.begin());
            const std::size_t slot = next % slots;
            sent[slot] = tasks.make(next, tasks.context);
            sent[slot].slot = static_cast<std::uint32_t>(slot);
            owner[slot] = static_cast<int>(w);
            ready[slot] = 0;
            if (send(c.sockets[w], &sent[slot], sizeof(task), MSG_NOSIGNAL) != sizeof(task)) {
                report_lost_worker(c, w, sent, owner, taken, next + 1);
                return tasks_end::worker_lost;
            }
            ++c.held[w];
            ++next;
        }
        for (unsigned w = 0; w < c.size; ++w) watched[w] = {c.sockets[w], POLLIN, 0};
        // A slot whose writes end may let the next task out.
        watched[c.size] = {slots_written_signal(), POLLIN, 0};
        if (idle_work) idle_work = tasks.idle(tasks.context);
        if (poll(watched.data(), c.size + 1, idle_work ? 0 : -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "kavren-rate: cannot watch the workers: %s\n", std::strerror(errno));
            return tasks_end::stopped;
        }
        if (watched[c.size].revents != 0) clear_slots_written_signal();
        for (unsigned w = 0; w < c.size; ++w) {
            if (watched[w].revents == 0) continue;
            task_reply reply;
            const ssize_t got = recv(c.sockets[w], &reply, sizeof reply, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got != sizeof reply || c.held[w] == 0) {
                report_lost_worker(c, w, sent, owner, taken, next);
                return tasks_end::worker_lost;
            }
            // A worker does its tasks in the order it was given them.
            std::uint64_t oldest = taken;
            while (owner[oldest % slots] != static_cast<int>(w) || ready[oldest % slots]) ++oldest;
            ready[oldest % slots] = 1;
            replies[oldest % slots] = reply;
            --c.held[w];
        }
        // The results, in task order; this is also the one place between
        // tasks where the run can stop.
        while (taken < next && ready[taken % slots]) {
            const std::size_t slot = taken % slots;
            if (replies[slot].message_size > 0) {
                std::fwrite(slot_at(c, static_cast<std::uint32_t>(slot)) + c.slot_size - message_room, 1,
                            replies[slot].message_size, stderr);
            }
            if (replies[slot].good == 0 || !tasks.take(taken, sent[slot], replies[slot], tasks.context)) {
                return tasks_end::stopped;
            }
            ready[slot] = 0;
            owner[slot] = -1;
            ++taken;
        }
    }
    return tasks_end::done;
}

}  // namespace kavren_rate
