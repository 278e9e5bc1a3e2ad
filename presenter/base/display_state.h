// Whether the display stream exists: set by the paths that open or close it (display.cpp, the
// GPU paths, the frame exchange) and read by the window policy, which shows the window only over
// a stream. Any thread may ask.
#pragma once

// The display stream as the other modules see it.
bool display_exists();
// The stream is being opened again: no stream until open_display_stream succeeds.
void display_mark_closed();
// The GPU paths set up a display of their own on a decoding stream: it counts as the display
// stream for the window policy.
void display_mark_open();
