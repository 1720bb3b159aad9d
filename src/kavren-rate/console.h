// kavren-rate's standard error: on a terminal the progress count is
// rewritten in place at the start of a line ("\r..."), and any other
// message first ends that line, so that it stands on a line of its own.
// (The report on standard output is written by the ordered writer, which
// keeps the reason of a failed write for the run to stop on.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavren_rate {

// Puts the stream in place of the C library's stderr (taken already, it
// does nothing). Called once the runtime has started, or in a run that
// starts none; for the first pass's count, taken and given back before the
// runtime starts, which starts on the C library's own stderr.
bool take_console();
void give_console_back();

// The progress count on a terminal, drawn again in place on the console
// (taken): the records done so far and how far through the input they
// reach, in percent; neither needs the input's count of records ahead.
void draw_progress(std::uint64_t records, unsigned percent);
// The first pass's count, in the same place before the rating's, on a line
// of its own: a stream's records as it is read, before any is rated ("N
// records read"); a file's as they are checked, on a road that checks the
// whole file first ("N records checked, P% of the input").
void draw_records_read(std::uint64_t records);
void draw_records_checked(std::uint64_t records, unsigned percent);
// The count's line ended, if one is drawn: it stays, and what follows
// starts below.
void end_progress();

// The closing line said on standard error too, once the report holds it
// (on `report_fd`, or -1 for a named file closed since), unless the
// report is on a terminal or is standard error's own file (2>&1): a batch
// job's log, like a terminal, shows how the run ended beside its messages.
void say_closing_line(int report_fd, const char* closing, std::size_t size);

// A hint to try a lower --jobs, after a message whose error (errno) says
// that a run of `workers` workers lacks descriptors, processes or memory,
// which every worker adds to ("; fewer workers need ..."); "" for any
// other error, or for one worker.
const char* lower_jobs_hint(int error, unsigned workers);

// kavren-rate speaks English at every --jobs, whatever LANG and LC_* say.
// The runtime's start (cob_init) sets the locale from the environment but
// LC_CTYPE and LC_NUMERIC to "C", so a translated message would show a '?'
// for each letter outside ASCII. Around the start, in the process that
// starts it: before, its own messages are asked for untranslated; after,
// the messages' locale goes back to "C", for strerror and the runtime
// alike. Numbers and character classes stay as the runtime sets them, so
// the module's report does not change.
void untranslated_while_runtime_starts();
void untranslated_from_now_on();

}  // namespace kavren_rate
