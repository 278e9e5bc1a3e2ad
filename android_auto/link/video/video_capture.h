// Video hand-off of the Android Auto program: the units the session takes out of the protocol go
// to the video FIFO through a bounded live queue (live mode) or to a pair of capture files (file
// mode). The session runner drives it; the pieces here are what it shares with its threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "usb_transfer.h"

namespace vyn {

constexpr uint32_t kLiveQueueByteLimit = 3145728;  // 3 MiB
constexpr long kLiveQueueFrameDefault = 45;
constexpr long kLiveQueueFrameMax = 10000;
constexpr long kPadLimit = 65536;
constexpr uint32_t kLargestUnit = 2097152;         // 2 MiB
constexpr size_t kLiveQueueSpares = 4;
constexpr uint32_t kCaptureByteLimit = 8388608;    // 8 MiB, file mode
// The most the live writer lets the video FIFO's pipe hold (see fit_pipe).
constexpr size_t kFifoPipeMax = 262144;            // 256 KiB

// Access unit delimiter (primary picture type 7) and filler data NAL header.
extern const uint8_t aud[6];
extern const uint8_t head[5];

struct LiveQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> units;  // each with its AUD or filler already appended
  std::deque<bool> ackFlags;               // true: a frame, acknowledged after writing
  // Buffers of written units kept for the next ones (at most kLiveQueueSpares), so a steady
  // stream allocates nothing per frame.
  std::vector<std::vector<uint8_t>> spares;
  uint32_t queuedBytes = 0;
  bool stop = false;
  bool dropping = false;
  uint32_t dropped = 0;
  uint32_t dropRuns = 0;
};

// Transfer function of the USB transports (usb_transfer.h).
using TransferFn = vyn_transfer_fn;

struct Capture {
  std::mutex mutex;  // guards the fields down to `live`
  TransferFn transfer = nullptr;
  // The transport's receiving in place (null: the reader receives through `transfer`).
  vyn_receive_fn receive = nullptr;
  void* context = nullptr;
  int socket = -1;
  int video = -1;
  int list = -1;
  int invalid = 0;
  // Units and bytes handed on: written to the capture files (file mode) or whole to the video
  // FIFO by the live writer (live mode).
  uint32_t bytes = 0;
  uint32_t frames = 0;
  uint32_t configs = 0;
  uint32_t maxFrames = 300;
  bool live = false;
  LiveQueue queue;
  // Deferred video acknowledgements: posted to the session through this hook (null: none).
  void (*consumed)(void* session, uint32_t count) = nullptr;
  void* session = nullptr;
  // Settings read once per run: live frame limit and frame padding.
  long frameLimit = -1;  // -1: not read yet
  long pad = -1;         // -1: not read yet
  int64_t nextLog = 0;
};

// VYN_AA_LIVE_FRAMES: optional sign and leading digits; unset/empty 45, no digits 0, 0 no limit,
// above 10000 or negative 45.
long live_max_frames(const char* value);
// VYN_AA_PAD: optional sign and leading digits; unset/empty/no digits 0, above 65536 or negative 0.
long pad_from(const char* value);

// The trailer after a frame of `length` bytes with padding `pad`: the AUD (pad 0), the filler up
// to exactly `pad` bytes (length + 6 < pad), or nothing.
void append_trailer(std::vector<uint8_t>& unit, long pad, size_t length);
// The number of bytes append_trailer adds.
size_t trailer_size(long pad, size_t length);

// A frame is a sync point when it holds an IDR slice (00 00 01 followed by NAL type 5).
bool has_idr(const uint8_t* data, size_t length);

// Acknowledges `count` frames to the phone when deferred acknowledgements are on.
void video_consumed(Capture& c, uint32_t count);

// Admits a unit to the live queue. The caller holds the capture mutex; the queue mutex is taken
// inside. `now_ms` is the monotonic clock. When the queue is full a frame that is no sync point
// starts a drop run; a key frame or a configuration clears the queue of frames first (a key frame
// keeps the newest queued configuration; a configuration supersedes the queued ones and, when
// frames went, keeps the drop run going until the next key frame), so no frame is ever written
// whose parameter sets or references were dropped.
void live_enqueue(Capture& c, const uint8_t* data, uint32_t length, bool config, int64_t now_ms);

// Validates and hands on one unit (session thread). File mode writes the unit and its list line;
// live mode admits it to the queue.
void save(Capture& c, const uint8_t* data, uint32_t length, uint64_t timestamp, bool config,
          int64_t now_ms);

// Writes everything; EINTR repeats; EAGAIN waits (100 ms steps) up to 2000 ms from the first one.
bool write_all(int fd, const uint8_t* data, size_t length);

// Grows the pipe behind `fd` (of `have` bytes, 0 when it is no pipe) so that a unit of `unit`
// bytes fits in it whole: to the smallest power of two that holds it, at most kFifoPipeMax; a
// pipe never shrinks. Returns the pipe's size afterwards (`have` when it could not grow). A unit
// that fits is written with one wake of the writer instead of one per pipe-full the reader takes;
// the bytes sitting in the pipe, where the live queue can no longer drop them, stay below the
// largest unit so far rounded up (at least the pipe's own size, at most kFifoPipeMax).
size_t fit_pipe(int fd, size_t unit, size_t have);

// Live writer thread body: writes queued units to c.video until stop or a write failure; counts
// each unit written whole in the capture's frames or configs and bytes.
void live_writer(Capture& c);

}  // namespace vyn
