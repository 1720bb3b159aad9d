#include "run_binding.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "module_choice.h"
#include "output_check.h"
#include "parts_folder.h"

namespace kavren_rate {

namespace {

// A run refused before it wrote anything: the files it created go again,
// so that every file is as it was.
int refused(std::span<guarded_file> files) {
    remove_created(files);
    return exit_unusable;
}

input_digest digest_of_text(const std::string& text) {
    input_digest digest;
    digest.add_number(text.size());
    digest.add_text(text);
    return digest;
}

input_digest digest_of_number(std::uint64_t value) {
    input_digest digest;
    digest.add_number(value);
    return digest;
}

input_digest digest_of_output(const options& opts, const std::string& path, const char* kind) {
    return digest_of_text(opts.range.whole ? path : part_name(opts.range.shard, kind));
}

void bind_words(run_binding& bound, binding b, const std::uint64_t (&digest)[2]) {
    bound.digests[b][0] = digest[0];
    bound.digests[b][1] = digest[1];
}

}  // namespace

void bind(run_binding& bound, binding b, const input_digest& digest) {
    bound.digests[b][0] = digest.value(0);
    bound.digests[b][1] = digest.value(1);
}

void bind_options(const options& opts, run_binding& binding) {
    bind(binding, bound_format, digest_of_text(format_name(opts.rating.format)));
    bind(binding, bound_delimiter, digest_of_number(static_cast<unsigned char>(opts.rating.delimiter)));
    bind(binding, bound_checkpoint, digest_of_number(opts.rating.checkpoint));
    bind(binding, bound_batch, digest_of_number(opts.rating.batch));
    bind(binding, bound_posted, digest_of_number(opts.rating.posted));
    bind(binding, bound_bills, digest_of_output(opts, opts.bills_path, "bills"));
    bind(binding, bound_rejects, digest_of_output(opts, opts.rejects_path, "rejects"));
    bind(binding, bound_report, digest_of_output(opts, opts.report_path, "report"));
}

void bind_planned_shard(const options& opts, run_binding& binding) {
    bind_words(binding, bound_tariffs, opts.range.tariffs_digest);
    bind_words(binding, bound_cdrs, opts.range.cdrs_digest);
    bind_words(binding, bound_module, opts.range.module_digest);
    bind_options(opts, binding);
}

bool digest_module_or_say(const std::string& path, input_digest& digest) {
    if (digest_module(path, digest)) return true;
    std::fprintf(stderr, "kavren-rate: %s: cannot read the module: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

namespace {

// What binds a journal to its run: both inputs and the module, byte for
// byte, and every option that changes what the run writes. False, with a
// message, when the module cannot be read.
bool bind_run(const options& opts, const input_digests& inputs, run_binding& binding) {
    bind(binding, bound_tariffs, inputs.tariffs);
    bind(binding, bound_cdrs, inputs.cdrs);
    binding.module_path = module_to_load(opts);
    input_digest module;
    if (!digest_module_or_say(binding.module_path, module)) return false;
    bind(binding, bound_module, module);
    if (!opts.range.whole && (module.value(0) != opts.range.module_digest[0] || module.value(1) != opts.range.module_digest[1])) {
        std::fprintf(stderr, "kavren-rate: %s: not the module the plan in %s was made with (its bytes differ); nothing rated\n",
                     binding.module_path.c_str(), opts.parts_dir.c_str());
        return false;
    }
    bind_options(opts, binding);
    return true;
}

}  // namespace

bool check_outputs_at(const journal& j, const output_at (&at)[file_count], run_outputs& out) {
    const bool finished = j.last.finished != 0;
    if (out.bills.path != nullptr && !check_output(out.bills.path, at[bills_file].fd, at[bills_file].missing,
                                                   j.last.bills_length, j.last.bills_digest, finished, out.bills.content)) {
        return false;
    }
    if (out.report.path != nullptr &&
        !check_output(out.report.path, at[report_file].fd, at[report_file].missing, j.last.report_length,
                      j.last.report_digest, finished, out.report.content)) {
        return false;
    }
    return out.rejects.path == nullptr ||
           check_output(out.rejects.path, at[rejects_file].fd, at[rejects_file].missing, j.last.rejects_length,
                        j.last.rejects_digest, finished, out.rejects.content);
}

int open_run_journal(const options& opts, const input_digests& inputs, std::span<guarded_file> files,
                     kavren_rate::journal& journal, journal_state& state) {
    state = journal_state::fresh;
    journal.path = opts.journal_path.c_str();
    journal.fd = files[journal_file].fd;
    files[journal_file].fd = -1;  // the journal's now
    run_binding binding;
    if (!bind_run(opts, inputs, binding)) return refused(files);
    state = open_journal(journal, binding);
    if (state == journal_state::unusable) return refused(files);
    return -1;
}

int say_finished(const options& opts, const kavren_rate::journal& journal, const char* outcome) {
    const int status = static_cast<int>(journal.last.finished - 1);
    std::fprintf(stderr, "kavren-rate: %s: this run has finished (exit status %d); %s\n", journal.path, status, outcome);
    // A finished shard is done, whether or not records failed.
    return !opts.range.whole && status == exit_some_failed ? exit_all_billed : status;
}

void take_run_journal(const options& opts, kavren_rate::journal& journal, journal_state state, run_outputs& out) {
    if (state == journal_state::resume) out.done = journal.last;
    out.journal = &journal;
    out.journal_interval = opts.journal_interval_ms / 1000.0;
    out.bills.bound = out.rejects.bound = true;
    out.report.bound = out.report.path != nullptr;
}

int read_run_journal(const options& opts, const input_digests& inputs, std::span<guarded_file> files,
                     kavren_rate::journal& journal, journal_state& state, run_outputs& out) {
    state = journal_state::fresh;
    if (opts.journal_path.empty()) return -1;
    if (const int status = open_run_journal(opts, inputs, files, journal, state); status >= 0) return status;
    // The outputs, written in place, checked where they are.
    output_at at[file_count];
    for (std::size_t f = 0; f < file_count; ++f) at[f] = {files[f].fd, files[f].created};
    if (state != journal_state::fresh && !check_outputs_at(journal, at, out)) return refused(files);
    if (state == journal_state::finished) return say_finished(opts, journal, "nothing rated");
    take_run_journal(opts, journal, state, out);
    return -1;
}

bool check_against_plan(const options& opts, int cdrs_fd, const input_digests& digests, std::uint64_t records) {
    const cdr_range& s = opts.range;
    if (digests.tariffs.value(0) != s.tariffs_digest[0] || digests.tariffs.value(1) != s.tariffs_digest[1]) {
        std::fprintf(stderr, "kavren-rate: %s: not the tariff file the plan in %s was made for; nothing rated\n",
                     opts.tariffs_path.c_str(), opts.parts_dir.c_str());
        return false;
    }
    // Every shard reads the header: told apart from its part, the header is
    // what a change there concerns.
    input_digest header;
    if ((digests.cdrs.value(0) != s.cdrs_digest[0] || digests.cdrs.value(1) != s.cdrs_digest[1]) &&
        s.header_end > 0 && digest_file(cdrs_fd, s.header_end, header) &&
        (header.value(0) != s.header_digest[0] || header.value(1) != s.header_digest[1])) {
        std::fprintf(stderr,
                     "kavren-rate: %s: its header (bytes 0 to %llu) is not the one the plan in %s was made for; "
                     "nothing rated\n",
                     opts.cdrs_path.c_str(), static_cast<unsigned long long>(s.header_end), opts.parts_dir.c_str());
        return false;
    }
    if (digests.cdrs.value(0) != s.cdrs_digest[0] || digests.cdrs.value(1) != s.cdrs_digest[1]) {
        std::fprintf(stderr,
                     "kavren-rate: %s: bytes %llu to %llu are not those the plan in %s was made for; nothing rated\n",
                     opts.cdrs_path.c_str(), static_cast<unsigned long long>(s.begin),
                     static_cast<unsigned long long>(s.end), opts.parts_dir.c_str());
        return false;
    }
    if (records != s.records) {
        std::fprintf(stderr, "kavren-rate: %s: shard %u holds %llu records, not the plan's %llu; nothing rated\n",
                     opts.cdrs_path.c_str(), s.shard, static_cast<unsigned long long>(records),
                     static_cast<unsigned long long>(s.records));
        return false;
    }
    return true;
}

}  // namespace kavren_rate
