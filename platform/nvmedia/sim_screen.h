// The simulated screen shared by the display and window stand-ins. The window stand-in keeps the
// window table in $SIM_DIR/screen/windows.txt; the display stand-in appends one line per shown
// picture to $SIM_DIR/screen/frames.txt,
//   <n> <stream id> <width> <height> <window visible 0|1> <md5 of the picture as planar I420>
// and keeps the latest picture as $SIM_DIR/screen/last.png: the first one at once, then whenever
// the pictures pause for 100 ms, or, with SIM_SCREEN_PNG=live, as they come (at most four times a
// second). With SIM_SCREEN_TIMES set it also appends "<n> <monotonic microseconds>" per picture to
// $SIM_DIR/screen/shown_at.txt. Without SIM_DIR nothing is recorded.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace simscreen {

// What the library lays over a picture while it is being shown (its sub-picture): given the
// picture as recorded (its number in frames.txt and its planes), it may give back a composited
// copy of the same layout, which the screen then shows (the PNG) in its place. frames.txt keeps the
// picture's own MD5.
class Overlay {
 public:
  virtual bool compose(unsigned long n, uint32_t width, uint32_t height, const uint8_t* y,
                       const uint8_t* u, const uint8_t* v, std::vector<uint8_t>* out) = 0;

 protected:
  ~Overlay() = default;
};
// The overlay of the calling thread's shows until it is set again (null: none).
void setThreadOverlay(Overlay* overlay);

// "$SIM_DIR/screen" (created), or "" without SIM_DIR.
std::string dir();

// The window a display stream shows in: the head unit's layer numbering puts stream id s into
// window s + 1052.
uint32_t windowOfStream(int32_t stream_id);

struct Window {
  uint32_t id = 0;
  int visible = 0;
  uint32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t z = 0;
};
// Replaces the row of `w.id` in the window table (atomically, the whole file).
void putWindow(const Window& w);
// Visibility from the table: 0 when the window is unknown.
int windowVisible(uint32_t id);

// Processor time the stand-in itself spends (its conversions, hashing and picture files), kept
// for benchmarks in $SIM_DIR/screen/standin.cpu as one line "cpu_us <n> caller_tid <t> png_tid
// <p>\n", rewritten when a picture is shown. A CpuSpan adds the calling thread's processor time
// between its construction and its end.
void addCpuUs(int64_t us);
struct CpuSpan {
  CpuSpan();
  ~CpuSpan();
  CpuSpan(const CpuSpan&) = delete;
  CpuSpan& operator=(const CpuSpan&) = delete;
  int64_t start_us;
};

// Records one shown picture (planar I420, tightly packed planes).
void show(int32_t stream_id, uint32_t width, uint32_t height, const uint8_t* y, const uint8_t* u,
          const uint8_t* v);

// The MD5 of a planar I420 picture, as 32 lower-case hexadecimal digits.
std::string md5I420(uint32_t width, uint32_t height, const uint8_t* y, const uint8_t* u,
                    const uint8_t* v);

// Writes a picture as an RGB PNG (stored deflate blocks); false when it cannot be written.
bool writePng(const std::string& path, uint32_t width, uint32_t height, const uint8_t* y,
              const uint8_t* u, const uint8_t* v);

}  // namespace simscreen
