// The signals that ask a run to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT),
// taken over from the runtime, which would end the process with a status
// of its own. A signal ignored when the run started (nohup) stays ignored.
// A closed pipe on standard output is a write error to handle, not a
// signal: SIGPIPE is ignored, and so is SIGXFSZ (a file-size limit is a
// write error like a full disk). Only the parent takes them; the workers,
// which alone start the runtime, ignore them and are stopped by the parent.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <span>

namespace kavren_rate {

// Until the run writes anything: a stop signal removes the files the run
// created (they are empty) and ends it at once, saying it stopped
// `outcome` ("before rating; nothing changed": text that lives as long as
// the process). Installed before the first
// pass; by a merge and a plan before their first file. Called again, it
// takes the new list and outcome.
void stop_at_once(std::span<const char* const> created, const char* outcome = "before rating; nothing changed");

// A file or folder made while a stop ends the process at once, removed by
// the stop too (the last made first, so a folder once what is in it is),
// until it is kept again: renamed into place, taken as the command's own
// outcome, or removed. Either may be called with the stop signals held.
void remove_at_stop(const char* path);
void keep_at_stop(const char* path);

// From the first write on: a stop signal is only noted, and the parent
// stops the run at once, whatever its workers and writers are doing, with
// a journal entry for what is written. A second signal ends it at once, as
// a kill would, with a line that says so; a journal still resumes from its
// last entry.
void stop_keeping_what_is_written();

// In one pass, from the first write on: as stop_keeping_what_is_written,
// but a second signal ends the run at once with every file as it was: the files
// remove_at_stop names (the outputs' temporaries, those the run made)
// removed, and `cut` (standard output, or -1) cut back to `at`.
void stop_with_nothing_changed(int cut, off_t at);

// Whether standard error's last line is a count drawn in place, with no
// line end yet: what a stop says at once then starts a line of its own.
void note_open_line(bool open);

// 0 until a stop signal came, then its number.
int stop_signal();

// Readable once a stop signal came: for the parent's waits to watch.
int stop_signal_fd();

// "SIGINT" for SIGINT, and so on.
const char* signal_name(int signal);

// Holds the stop signals back (while the runtime starts, or across a fork),
// and lets them through again.
void hold_stop_signals();
void release_stop_signals();

// The same for a step that may run inside another hold: the signals as
// they were before, which `restore_stop_signals` puts back.
sigset_t hold_stop_signals_within();
void restore_stop_signals(const sigset_t& was);

// A worker's: the stop signals ignored, as the parent owns them, and let
// through again (they were held back across the fork).
void ignore_stop_signals();

}  // namespace kavren_rate
