// The presenter's window: binding of the window library and the policy that shows or hides it.
#pragma once

#include <stdint.h>
#include <time.h>

#include "vyn_clock.h"

// What the policy reads from outside: its clocks, the files of the other programs, and whether a
// display stream exists. The program uses the defaults; tests drive the policy on their own clock
// and files.
struct WindowInputs {
  vyn_clock mono;         // the monotonic clock in ms (the default one is clock_ms's)
  time_t (*wall_s)();     // the wall clock in seconds (file ages)
  bool (*display_exists)();
  const char* hidden_marker;  // "/fs/ram3/vyn-aa-hidden"
  const char* state_file;     // "/fs/ram3/vyn-aa-state"
  const char* pdc_marker;     // "/fs/ram3/vyn-aa-pdc"
  const char* video_wait;     // "/fs/ram3/vyn-aa-videowait"
};
WindowInputs window_default_inputs();
// Puts `in` in place and forgets everything the policy has seen (a fresh start).
void window_reset(const WindowInputs& in);

int open_wal();
void window_set_id(unsigned long id);
unsigned long window_id();
// -1 unknown, 0 hidden, 1 shown (read by the uploader thread).
int window_visibility();
// Hides the window at once (setVisible false when a window exists) and marks it hidden.
void window_hide();
// The window state becomes unknown (after a decoder set-up or fallback).
void window_forget();
// A picture was decoded now: the staleness timing and the "picture gap" line.
void window_note_picture(int64_t now);
// Between persisting sessions: no picture time, no stale mark.
void window_clear_picture_time();

void apply_window_policy();
int boot_wait_over();
int pdc_active();
int session_running(int64_t now);
void mark_display_lost(const char* operation, int32_t result, int64_t elapsed_ms);
// The time the parking camera was last seen on (ms of clock_ms).
int64_t pdc_last_seen_on();
