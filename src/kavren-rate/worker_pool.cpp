#include "worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "console.h"
#include "stop_signals.h"

namespace kavren_rate {

namespace {

// Runs in a worker, for its whole life: the tasks its socket brings, each
// done by the crew's work, with what it says on standard error kept at the
// end of the task's slot.
[[noreturn]] void worker_main(crew& c, unsigned index, int socket) {
    // Killed when the parent dies, whatever kills it; if it is already gone,
    // nothing is left to work for.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    c.self = index + 1;
    for (unsigned w = 0; w < index; ++w) close(c.sockets[w]);
    for (const int fd : c.parent_only) close(fd);
    // The stop signals were held back across the fork, so none reaches a
    // handler of the parent's here.
    ignore_stop_signals();
    // Only the parent writes outputs: anything that reaches a worker's
    // standard output is thrown away.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    for (;;) {
        task t;
        const ssize_t got = recv(socket, &t, sizeof t, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got != sizeof t) _exit(0);  // the parent is done with this worker
        char* const said = slot_at(c, t.slot) + c.slot_size - message_room;
        said[0] = '\0';
        std::FILE* const messages = fmemopen(said, message_room, "w");
        std::FILE* const console = stderr;
        if (messages != nullptr) {
            // Unbuffered, so that what the runtime or the module said is in
            // the slot even when the process ends in the middle of the task.
            std::setvbuf(messages, nullptr, _IONBF, 0);
            stderr = messages;
        }
        task_reply reply = c.work.run(c, t, c.work.context);
        if (messages != nullptr) {
            std::fflush(messages);
            reply.message_size = static_cast<std::uint32_t>(std::min<long>(std::ftell(messages), message_room - 1));
            stderr = console;
            std::fclose(messages);
        }
        if (send(socket, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) _exit(1);
    }
}

std::string name_held(const crew& c, const task& range) {
    char text[256];
    c.work.name_held(range, text, sizeof text, c.work.context);
    return text;
}

// How worker `w` ended, once it has: waits for it.
std::string how_it_ended(crew& c, unsigned w) {
    int status = 0;
    std::string how = "ended";
    if (waitpid(c.pids[w], &status, 0) == c.pids[w]) {
        if (WIFSIGNALED(status)) how = "was killed by signal " + std::to_string(WTERMSIG(status));
        if (WIFEXITED(status)) how = "exited with status " + std::to_string(WEXITSTATUS(status));
        c.pids[w] = -1;
    }
    return how;
}

// Says that worker `w` is lost, `how` (its ending, or the limit it went
// past), after what it said in the tasks it held.
void report_lost_worker(crew& c, unsigned w, const std::vector<task>& sent, const std::vector<int>& owner,
                        std::uint64_t taken, std::uint64_t next, const std::string& how) {
    // The tasks it was given whose results are not taken, done or not;
    // tasks that follow each other are named as one range.
    std::string held;
    task range;
    bool open = false;
    const auto close_range = [&] {
        if (!open) return;
        // "held records 1 to 8 and records 17 to 24": the verb once.
        std::string text = name_held(c, range);
        if (!held.empty() && held.compare(0, 5, "held ") == 0 && text.compare(0, 5, "held ") == 0) text.erase(0, 5);
        held += held.empty() ? "" : " and ";
        held += text;
        open = false;
    };
    for (std::uint64_t i = taken; i < next; ++i) {
        const task& t = sent[i % c.slot_count];
        if (owner[i % c.slot_count] != static_cast<int>(w)) continue;
        // What it said in the task, up to where it ended: often the
        // runtime's or the module's last words.
        const char* const said = slot_at(c, static_cast<std::uint32_t>(i % c.slot_count)) + c.slot_size - message_room;
        const std::size_t size = strnlen(said, message_room - 1);
        if (size > 0) {
            std::fwrite(said, 1, size, stderr);
            if (said[size - 1] != '\n') std::fputc('\n', stderr);
        }
        if (open && t.kind == range.kind && t.first == range.end) {
            range.end = t.end;
            continue;
        }
        close_range();
        range = t;
        open = true;
    }
    close_range();
    std::fprintf(stderr, "kavren-rate: worker %u %s while it %s; the run stops\n", w + 1, how.c_str(),
                 held.empty() ? "held no records" : held.c_str());
}

// The seconds since `last`, which then becomes now.
double seconds_since_last_look(timespec& last) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double seconds = static_cast<double>(now.tv_sec - last.tv_sec) + (now.tv_nsec - last.tv_nsec) / 1e9;
    last = now;
    return seconds;
}

// Each worker's time without a sign of life while it holds a task. The time
// is counted in the parent's own steps, each taken as two seconds at most,
// so that a parent that was itself stopped (a terminal's ^Z) or kept
// from running does not blame its workers for the time it was away; a
// worker that is merely slow bumps its word at each call and is never
// quiet for long.
struct quiet_watch {
    std::uint64_t seen = 0;  // its progress word when last looked at
    double quiet = 0;        // seconds since then
};

// The parent wakes at least this often while a worker holds a task.
constexpr int watch_step_ms = 1000;
constexpr double longest_step = 2.0 * watch_step_ms / 1000;

// The first worker that has held a task for the call limit without a sign
// of life, or -1. `step` is the time since the last look.
int quiet_worker(const crew& c, std::vector<quiet_watch>& watch, double step) {
    step = std::min(step, longest_step);
    for (unsigned w = 0; w < c.size; ++w) {
        const std::uint64_t now = c.progress[w].load(std::memory_order_relaxed);
        if (c.held[w] == 0 || now != watch[w].seen) {
            watch[w] = {now, 0};
            continue;
        }
        watch[w].quiet += step;
        if (watch[w].quiet >= c.call_limit) return static_cast<int>(w);
    }
    return -1;
}

bool fork_workers(crew& c) {
    for (unsigned w = 0; w < c.size; ++w) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            std::fprintf(stderr, "kavren-rate: cannot start worker %u: %s%s\n", w + 1, std::strerror(errno),
                         lower_jobs_hint(errno, c.size));
            return false;
        }
        c.sockets.push_back(pair[0]);
        const pid_t pid = fork();
        if (pid < 0) {
            std::fprintf(stderr, "kavren-rate: cannot start worker %u: %s%s\n", w + 1, std::strerror(errno),
                         lower_jobs_hint(errno, c.size));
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

char* slot_at(const crew& c, std::uint32_t slot) { return c.slots + static_cast<std::size_t>(slot) * c.slot_size; }

std::atomic<std::uint64_t>* progress_word(const crew& c) { return c.self > 0 ? &c.progress[c.self - 1] : nullptr; }

bool start_crew(crew& c, unsigned count, std::size_t result_room, const crew_work& work) {
    c.work = work;
    // One worker at least: the module runs in a process of its own, so
    // that nothing it does can end the run without the parent saying how.
    c.size = count > 1 ? count : 1;
    // Two tasks in flight a worker, one being done and one waiting, and
    // room for results whose writes are not done yet.
    c.slot_count = 2 * c.size + 3;
    // The work's shared area, the slots' use counts (the parent's alone), the
    // workers' progress words, then the slots; never unmapped.
    c.slot_size = result_room + message_room;
    const std::size_t shared_size = (work.shared_size + 4095) / 4096 * 4096;
    const std::size_t counts_size = (slot_counts_size(c.slot_count) + 4095) / 4096 * 4096;
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "progress words shared between processes");
    const std::size_t progress_size = (c.size * sizeof(std::atomic<std::uint64_t>) + 4095) / 4096 * 4096;
    void* memory = mmap(nullptr, shared_size + counts_size + progress_size + c.slot_count * c.slot_size,
                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::fprintf(stderr, "kavren-rate: cannot set up memory for the workers' results: %s%s\n",
                     std::strerror(errno), lower_jobs_hint(errno, c.size));
        return false;
    }
    c.shared_area = memory;
    if (!make_slot_counts(c.uses, c.slot_count, static_cast<char*>(memory) + shared_size)) {
        std::fprintf(stderr, "kavren-rate: cannot set up the workers' slots: %s%s\n", std::strerror(errno),
                     lower_jobs_hint(errno, c.size));
        return false;
    }
    c.progress = new (static_cast<char*>(memory) + shared_size + counts_size) std::atomic<std::uint64_t>[c.size]();
    c.slots = static_cast<char*>(memory) + shared_size + counts_size + progress_size;
    std::fflush(stdout);
    std::fflush(stderr);
    hold_stop_signals();
    const bool started = fork_workers(c);
    release_stop_signals();
    return started;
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

tasks_end run_tasks(crew& c, const task_list& tasks) {
    const std::size_t slots = c.slot_count;
    std::vector<task> sent(slots);
    std::vector<task_reply> replies(slots);
    std::vector<int> owner(slots, -1);
    std::vector<char> ready(slots, 0);
    std::vector<pollfd> watched(c.size + 2);
    std::vector<quiet_watch> watch(c.size);
    timespec last_look;
    seconds_since_last_look(last_look);
    std::uint64_t next = 0, taken = 0;
    std::string said_before;
    bool idle_work = tasks.idle != nullptr;
    while (taken < tasks.count) {
        // Hand out tasks while a slot is free and a worker has room, to the
        // least busy worker.
        while (next < tasks.count && next < taken + slots && slot_free(c.uses, static_cast<unsigned>(next % slots))) {
            const auto least = std::min_element(c.held.begin(), c.held.end());
            if (*least >= 2) break;
            const auto w = static_cast<unsigned>(least - c.held.begin());
            const std::size_t slot = next % slots;
            sent[slot] = tasks.make(next, tasks.context);
            sent[slot].slot = static_cast<std::uint32_t>(slot);
            owner[slot] = static_cast<int>(w);
            ready[slot] = 0;
            if (send(c.sockets[w], &sent[slot], sizeof(task), MSG_NOSIGNAL) != sizeof(task)) {
                report_lost_worker(c, w, sent, owner, taken, next + 1, how_it_ended(c, w));
                return tasks_end::worker_lost;
            }
            ++c.held[w];
            ++next;
        }
        for (unsigned w = 0; w < c.size; ++w) watched[w] = {c.sockets[w], POLLIN, 0};
        // A slot whose writes end may let the next task out.
        watched[c.size] = {c.uses.signal, POLLIN, 0};
        // A stop signal ends the wait whatever the workers and the writers
        // are doing (stopped, stuck in a call, or blocked on a reader).
        watched[c.size + 1] = {stop_signal_fd(), POLLIN, 0};
        if (idle_work) idle_work = tasks.idle(tasks.context);
        if (stop_signal() != 0) return tasks_end::stopped;
        const bool holding = std::any_of(c.held.begin(), c.held.end(), [](unsigned held) { return held > 0; });
        if (poll(watched.data(), c.size + 2, idle_work ? 0 : holding ? watch_step_ms : -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "kavren-rate: cannot watch the workers: %s\n", std::strerror(errno));
            return tasks_end::stopped;
        }
        if (watched[c.size].revents != 0) clear_free_signal(c.uses);
        for (unsigned w = 0; w < c.size; ++w) {
            if (watched[w].revents == 0) continue;
            task_reply reply;
            const ssize_t got = recv(c.sockets[w], &reply, sizeof reply, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got != sizeof reply || c.held[w] == 0) {
                report_lost_worker(c, w, sent, owner, taken, next, how_it_ended(c, w));
                return tasks_end::worker_lost;
            }
            watch[w].quiet = 0;
            // A worker does its tasks in the order it was given them.
            std::uint64_t oldest = taken;
            while (owner[oldest % slots] != static_cast<int>(w) || ready[oldest % slots]) ++oldest;
            ready[oldest % slots] = 1;
            replies[oldest % slots] = reply;
            --c.held[w];
        }
        // A worker that holds a task and neither answers nor moves within
        // the limit (hung in a call, stopped) is killed, and lost.
        if (const int w = quiet_worker(c, watch, seconds_since_last_look(last_look)); w >= 0) {
            kill(c.pids[w], SIGKILL);
            how_it_ended(c, static_cast<unsigned>(w));  // reaped: gone before the run goes on
            const std::string how = "did not answer within " + std::to_string(c.call_limit) + " second" +
                                    (c.call_limit == 1 ? "" : "s") + " (--call-limit)";
            report_lost_worker(c, static_cast<unsigned>(w), sent, owner, taken, next, how);
            return tasks_end::worker_lost;
        }
        // The results, in task order; this is also the one place between
        // tasks where the run can stop.
        while (taken < next && ready[taken % slots]) {
            const std::size_t slot = taken % slots;
            if (replies[slot].message_size > 0) {
                const std::string_view said(slot_at(c, static_cast<std::uint32_t>(slot)) + c.slot_size - message_room,
                                            replies[slot].message_size);
                if (!tasks.say_once || said != said_before) std::fwrite(said.data(), 1, said.size(), stderr);
                if (tasks.say_once) said_before = said;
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
