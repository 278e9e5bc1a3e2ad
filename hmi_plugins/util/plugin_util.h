// Helpers both plug-ins use: their log files, car-data texts, and starting a shell that the HMI
// process never waits for.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace vyn::hmi {

// Size above which a plug-in log is started afresh.
constexpr long kLogLimit = 65536;

// Appends `len` bytes to the log at `path` (mode 0644); when the file is larger than kLogLimit it
// is truncated first. Never follows a link planted at the path. False on any failure (dropped).
bool appendLog(const char* path, const char* line, size_t len);

// Converts a zero-terminated UTF-16 text to ASCII: code units 32..126 are kept, every other one
// becomes '?'; at most `max` characters, `out` must hold max + 1. Returns the length.
size_t utf16ToAscii(const unsigned short* text, char* out, size_t max);

// Starts `argv[0]` with `argv` in a new process group, with standard input, output and error on
// the open descriptor `devnull`, an empty signal mask, every signal at its default action, and the
// environment `envp`. An intermediate child starts it and exits at once, and is reaped here, so
// the started program is never a child of this process (nothing to wait for, no zombie left).
// False when nothing could be started.
bool spawnDetached(const char* const* argv, const char* const* envp, int devnull);

}  // namespace vyn::hmi
