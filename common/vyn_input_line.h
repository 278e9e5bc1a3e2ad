// The input event lines: the controller bridge writes the car's keys and rotary steps as text
// lines into the input FIFO, and whichever phone program runs (Android Auto or CarPlay) reads
// them. The format, the FIFO's path and both ends' opening rules live here once.
//
//   "K <code> <pressed>\n"  a key: the phone key code and 1 (pressed) or 0 (released)
//   "R <code> <steps>\n"    a rotary movement: code 65536 and the signed number of steps
//
// A line is at most 47 characters with its line end and is written with one write(), so a reader
// never sees half a line from one writer. What a reader does with a code is its own policy; this
// reader only cuts the byte stream into lines and the lines into their three fields.
//
// Threads: nothing here is shared; a VynInputLines belongs to its reading thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern const char kVynInputFifoPath[];  // "/fs/ram3/vyn-aa-native/input.fifo"
// Its name in the runtime folder "/fs/ram3/vyn-aa-native", where the supervisor makes it.
extern const char kVynInputFifoName[];  // "input.fifo"

enum : size_t { kVynInputLineMax = 47 };  // characters of a line, its "\n" included
enum : uint32_t { kVynRotaryCode = 65536 };

// --- writer ----------------------------------------------------------------------------------------

// Formats one line ("K" or "R" by `kind`) into `out`, terminated: its length, or 0 when it would
// be longer than kVynInputLineMax (nothing is written then) or `kind` is neither 'K' nor 'R'.
size_t vyn_input_line(char out[kVynInputLineMax + 1], char kind, uint32_t code, long long value);

// Opens the FIFO for writing, non-blocking and close-on-exec, never through a symbolic link: the
// descriptor, or -1 (errno kept; ENXIO while no reader has it open, EINVAL for anything at the
// path that is no FIFO).
int vyn_input_fifo_open_write(const char* path);

// --- reader ----------------------------------------------------------------------------------------

// Opens the FIFO for reading and writing (so it never reads an end of file while writers come and
// go), non-blocking and close-on-exec, never through a symbolic link: the descriptor, or -1
// (errno kept; ENOENT when missing, EINVAL for anything at the path that is no FIFO).
int vyn_input_fifo_open_read(const char* path);

struct VynInputEvent {
  char kind;      // 'K' or 'R'
  uint32_t code;  // the phone key code, or 65536 for the rotary
  int32_t value;  // a key: 1 pressed / 0 released (as written); a rotary: the steps
};

// One line without its "\n": kind 'K' or 'R', one blank, the code as decimal digits (0..2^32-1),
// one blank, the value as decimal digits with an optional sign (a signed 32-bit number), nothing
// after it. False for anything else (and *ev untouched).
bool vyn_input_parse(const char* line, size_t len, VynInputEvent* ev);

// Cuts the bytes read from the FIFO into lines. Holds at most `capacity` pending bytes (at most
// kVynInputPendingMax): when that many are pending without a line end they are thrown away, and
// the bytes after them start a new (probably unreadable) line.
enum : size_t { kVynInputPendingMax = 511 };
class VynInputLines {
 public:
  explicit VynInputLines(size_t capacity);
  // Calls `each(line, len, ctx)` for every complete line in order (without its "\n"); an
  // unfinished last line stays pending for the next feed.
  using LineFn = void (*)(const char* line, size_t len, void* ctx);
  void feed(const char* bytes, size_t n, LineFn each, void* ctx);
  size_t pending() const { return used_; }

 private:
  char data_[kVynInputPendingMax];
  size_t capacity_;
  size_t used_ = 0;
};
