// The cost of one call of KAVREN through the runtime's CALL, beside its
// floor: KAVFLOOR, called the same way, writing the same report bytes in one
// write. Standard output goes to /dev/null.
//
//   call_benchmark [benchmark options]         timings and ratios
//   call_benchmark --fixed-calls=N MODULE RECORDS
//                                              N calls and nothing else, for
//                                              counting instructions
//   call_benchmark --flatness                  1,000,000 calls of KAVREN with
//                                              a cancel every 100, timed in
//                                              segments of 100,000
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <map>
#include <string>

#include <libcob.h>

namespace {

constexpr int block_size = 577;
unsigned char* block = nullptr;
unsigned char* floor_report = nullptr;

void put_be(unsigned char* at, unsigned long value, int width) {
    for (int i = width - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<unsigned char>(value & 0xFF);
}

// A batch of `records` (0 to 8) over all three charge models, with a
// checkpoint every four records.
void fill_block(int records) {
    std::memset(block, ' ', block_size);
    const struct {
        const char* code;
        unsigned base, minutes, overage, surcharge, flat, volume;
    } tariffs[] = {{"MOB", 1, 30, 3, 2, 150, 4}, {"FIX", 0, 0, 1, 0, 99, 2}, {"DAT", 0, 0, 0, 0, 250, 15}};
    for (int t = 0; t < 3; ++t) {
        unsigned char* row = block + t * 29;
        std::memcpy(row, tariffs[t].code, 3);
        put_be(row + 15, tariffs[t].base, 2);
        put_be(row + 17, tariffs[t].minutes, 4);
        put_be(row + 21, tariffs[t].overage, 2);
        put_be(row + 23, tariffs[t].surcharge, 2);
        put_be(row + 25, tariffs[t].flat, 2);
        put_be(row + 27, tariffs[t].volume, 2);
    }
    block[145] = 3;
    const char* prefixes[] = {"MOB", "FIX", "DAT"};
    const char* types[] = {"01", "02", "03"};
    for (int i = 0; i < 8; ++i) {
        unsigned char* row = block + 147 + i * 53;
        char id[11];
        std::snprintf(id, sizeof id, "%s%07d", prefixes[i % 3], i + 1);
        std::memcpy(row, id, 10);
        put_be(row + 46, 1700 + 311u * i, 4);
        std::memcpy(row + 50, types[(i + i / 3) % 3], 2);
        row[52] = i % 2 ? 'Y' : ' ';
    }
    block[146] = static_cast<unsigned char>(records);
    put_be(block + 571, 4, 2);
    put_be(block + 573, 0, 4);
}

int call(const char* module) {
    unsigned char status[4];
    void* args[1] = {status};
    return cob_call(module, 1, args);
}

// Renders KAVREN's report for the current block once, into the floor's block.
void render_floor_report() {
    const int saved = dup(STDOUT_FILENO);
    const int capture = memfd_create("report", 0);
    std::fflush(stdout);
    dup2(capture, STDOUT_FILENO);
    call("KAVREN");
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    const off_t length = lseek(capture, 0, SEEK_END);
    const unsigned stored = static_cast<unsigned>(length);
    std::memcpy(floor_report, &stored, sizeof stored);
    if (pread(capture, floor_report + sizeof stored, static_cast<std::size_t>(length), 0) != length) std::abort();
    close(capture);
}

void set_up_runtime() {
    cob_init(0, nullptr);
    block = static_cast<unsigned char*>(cob_external_addr("COMMONMEMORY", block_size));
    floor_report = static_cast<unsigned char*>(cob_external_addr("FLOORREPORT", 4096));
    const int null_output = open("/dev/null", O_WRONLY);
    dup2(null_output, STDOUT_FILENO);
    close(null_output);
}

void calls_of(benchmark::State& state, const char* module) {
    const int records = static_cast<int>(state.range(0));
    fill_block(records);
    render_floor_report();
    for (auto _ : state) benchmark::DoNotOptimize(call(module));
    state.SetItemsProcessed(state.iterations() * records);
}

void BM_KAVREN(benchmark::State& state) { calls_of(state, "KAVREN"); }
void BM_floor(benchmark::State& state) { calls_of(state, "KAVFLOOR"); }
BENCHMARK(BM_KAVREN)->Arg(8)->Arg(1)->Arg(0);
BENCHMARK(BM_floor)->Arg(8)->Arg(1)->Arg(0);

// A run that failed or was skipped has no time to compare. Google Benchmark
// 1.7 marks it with error_occurred; 1.8 replaced that with skipped, whose
// value for a run that went ahead (NotSkipped) is zero.
template <typename Run>
bool run_without_time(const Run& run) {
    if constexpr (requires { run.skipped; })
        return static_cast<bool>(run.skipped);
    else
        return run.error_occurred;
}

// Prints, after the usual table, KAVREN's time per call over the floor's
// for each block.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    ratio_reporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions, the median of each case; otherwise its one run.
        for (const Run& run : runs) {
            if (run_without_time(run)) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || run.run_type == Run::RT_Iteration) nanoseconds_[run.run_name.str()] = run.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* records : {"8", "1", "0"}) {
            const double kavren = nanoseconds_["BM_KAVREN/" + std::string(records)];
            const double floor = nanoseconds_["BM_floor/" + std::string(records)];
            if (kavren > 0 && floor > 0) {
                char line[160];
                std::snprintf(line, sizeof line, "ratio KAVREN/floor, %s-record block: %.2f (%.0f ns against %.0f ns a call)\n",
                              records, kavren / floor, kavren, floor);
                GetOutputStream() << line;
            }
        }
    }

private:
    std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strncmp(argv[1], "--fixed-calls=", 14) == 0) {
        set_up_runtime();
        fill_block(std::atoi(argv[3]));
        render_floor_report();
        const long calls = std::atol(argv[1] + 14);
        for (long i = 0; i < calls; ++i) call(argv[2]);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--flatness") == 0) {
        const int table = dup(STDOUT_FILENO);
        set_up_runtime();
        fill_block(8);
        FILE* out = fdopen(table, "w");
        for (int segment = 1; segment <= 10; ++segment) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 1; i <= 100000; ++i) {
                call("KAVREN");
                if (i % 100 == 0) cob_cancel("KAVREN");
            }
            const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
            std::fprintf(out, "calls %7d to %7d: %.0f ns a call\n", (segment - 1) * 100000 + 1, segment * 100000,
                         spent.count() / 100000);
        }
        std::fclose(out);
        return 0;
    }
    // The modules' output goes to /dev/null; the table to the standard
    // output the program was started with.
    const int table = dup(STDOUT_FILENO);
    set_up_runtime();
    benchmark::Initialize(&argc, argv);
    __gnu_cxx::stdio_filebuf<char> table_buffer(table, std::ios::out);
    std::ostream table_out(&table_buffer);
    ratio_reporter reporter;
    reporter.SetOutputStream(&table_out);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    table_out.flush();
    return 0;
}
