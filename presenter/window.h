// The presenter's window: binding of the window library and the policy that shows or hides it.
#pragma once

#include <stdint.h>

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
