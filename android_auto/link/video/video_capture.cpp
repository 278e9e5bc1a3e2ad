#include "video_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vyn_clock.h"
#include "vyn_number.h"

namespace vyn {

const uint8_t aud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
const uint8_t head[5] = {0x00, 0x00, 0x00, 0x01, 0x0C};

namespace {

constexpr uint8_t kFiller = 0xFF;
constexpr uint8_t kEnd = 0x80;

// Optional sign and leading decimal digits, the rest ignored. False when no digit follows.
bool leading_number(const char* v, long* out) {
  long long n = 0;  // saturated far beyond every limit
  VynNumResult r = vyn_number(v, kVynNumNoSpace, -100000000, 100000000, &n);
  if (r != kVynNumOk && r != kVynNumClamped) return false;
  *out = static_cast<long>(n);
  return true;
}

bool is_full(const Capture& c, uint32_t length) {
  const LiveQueue& q = c.queue;
  if (static_cast<uint64_t>(q.queuedBytes) + length > kLiveQueueByteLimit) return true;
  return c.frameLimit != 0 && q.units.size() >= static_cast<size_t>(c.frameLimit);
}

bool starts_with_start_code(const uint8_t* d, uint32_t n) {
  if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return true;
  return n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

// Appends a copy of the unit (a frame with its trailer) and wakes the writer. Queue mutex held.
void append_unit(Capture& c, const uint8_t* data, uint32_t length, bool config) {
  LiveQueue& q = c.queue;
  std::vector<uint8_t> unit;
  if (!q.spares.empty()) {
    unit.swap(q.spares.back());
    q.spares.pop_back();
    unit.clear();
  }
  if (!config && c.pad < 0) c.pad = pad_from(std::getenv("VYN_AA_PAD"));
  // Room for the trailer is reserved up front: the unit is copied once.
  unit.reserve(length + (config ? 0 : trailer_size(c.pad, length)));
  unit.assign(data, data + length);
  if (!config) append_trailer(unit, c.pad, length);
  q.queuedBytes += static_cast<uint32_t>(unit.size());
  q.units.push_back(std::move(unit));
  q.ackFlags.push_back(!config);
  q.cv.notify_one();
}

}  // namespace

long live_max_frames(const char* value) {
  if (value == nullptr || *value == '\0') return kLiveQueueFrameDefault;
  long n = 0;
  if (!leading_number(value, &n)) return 0;
  if (n > kLiveQueueFrameMax || n < 0) return kLiveQueueFrameDefault;
  return n;
}

long pad_from(const char* value) {
  long n = 0;
  if (value == nullptr || *value == '\0' || !leading_number(value, &n)) return 0;
  if (n > kPadLimit || n < 0) return 0;
  return n;
}

size_t trailer_size(long pad, size_t length) {
  if (pad == 0) return sizeof aud;
  if (length + 6 >= static_cast<size_t>(pad)) return 0;
  return static_cast<size_t>(pad) - length;
}

void append_trailer(std::vector<uint8_t>& unit, long pad, size_t length) {
  if (pad == 0) {
    unit.insert(unit.end(), aud, aud + sizeof aud);
    return;
  }
  if (length + 6 >= static_cast<size_t>(pad)) return;  // close to the pad size: nothing appended
  unit.insert(unit.end(), head, head + sizeof head);
  unit.insert(unit.end(), static_cast<size_t>(pad) - length - 6, kFiller);
  unit.push_back(kEnd);
}

bool has_idr(const uint8_t* d, size_t n) {
  for (size_t i = 0; i + 3 < n; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == 5) return true;
  return false;
}

void video_consumed(Capture& c, uint32_t count) {
  if (count > 0 && c.consumed != nullptr && c.session != nullptr) c.consumed(c.session, count);
}

void live_enqueue(Capture& c, const uint8_t* data, uint32_t length, bool config, int64_t now_ms) {
  LiveQueue& q = c.queue;
  std::lock_guard<std::mutex> lock(q.mutex);
  // Whether a frame is a key frame matters only to a drop decision (a drop run going on, or a
  // full queue); the scan of the frame's bytes is made only then.
  int idr_known = -1;  // -1: not scanned yet
  auto idr = [&] {
    if (idr_known < 0) idr_known = !config && has_idr(data, length) ? 1 : 0;
    return idr_known == 1;
  };
  auto sync = [&] { return config || idr(); };
  if (q.dropping && !sync()) {
    q.dropped += 1;
    video_consumed(c, 1);
    return;
  }
  if (c.frameLimit < 0) {
    c.frameLimit = live_max_frames(std::getenv("VYN_AA_LIVE_FRAMES"));
    std::printf("AA_LIVE_QUEUE limit %ld frames, %u bytes\n", c.frameLimit, kLiveQueueByteLimit);
  }
  if (is_full(c, length)) {
    if (!sync()) {
      q.dropping = true;
      q.dropRuns += 1;
      q.dropped += 1;
      video_consumed(c, 1);
      return;
    }
    // Evicting from the front could drop parameter sets or references that queued frames still
    // need. So a sync unit clears the queue of frames: a key frame starts a new chain of
    // references (the newest queued configuration stays in front so the decoder still gets its
    // parameter sets); a configuration supersedes every queued one, and when frames had to go the
    // drop run goes on after it until the next key frame (the frames that follow may refer to the
    // evicted ones).
    uint32_t acks = 0;
    std::vector<uint8_t> keep;
    bool have_config = false;
    for (size_t i = 0; i < q.units.size(); ++i) {
      if (q.ackFlags[i]) {
        acks += 1;
      } else if (idr()) {
        keep.swap(q.units[i]);  // a later configuration supersedes an earlier one
        have_config = true;
      }
    }
    const bool frames_evicted = acks > 0;
    q.dropped += static_cast<uint32_t>(q.units.size()) - (have_config ? 1 : 0);
    q.units.clear();
    q.ackFlags.clear();
    q.queuedBytes = 0;
    if (have_config) {
      q.queuedBytes = static_cast<uint32_t>(keep.size());
      q.units.push_back(std::move(keep));
      q.ackFlags.push_back(false);
    }
    video_consumed(c, acks);
    if (config && frames_evicted) {
      if (!q.dropping) q.dropRuns += 1;
      q.dropping = true;
      append_unit(c, data, length, true);
      return;
    }
  }
  if (now_ms >= c.nextLog) {
    c.nextLog = now_ms + 5000;
    std::printf("AA_LIVE_QUEUE depth %u frames %u bytes, dropped %u in %u runs\n",
                static_cast<unsigned>(q.units.size()), q.queuedBytes, q.dropped, q.dropRuns);
  }
  q.dropping = false;
  append_unit(c, data, length, config);
}

void save(Capture& c, const uint8_t* data, uint32_t length, uint64_t timestamp, bool config,
          int64_t now_ms) {
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.invalid || c.frames >= c.maxFrames) return;
  if (length < 4 || !starts_with_start_code(data, length) || length > kLargestUnit ||
      (!c.live && static_cast<uint64_t>(c.bytes) + length > kCaptureByteLimit)) {
    c.invalid = 1;
    return;
  }
  char line[160];
  int n = std::snprintf(line, sizeof line, "%s,%u,%llu,%u,%u\n", config ? "config" : "frame",
                        c.frames, static_cast<unsigned long long>(config ? 0 : timestamp), c.bytes,
                        length);
  if (c.live) {
    live_enqueue(c, data, length, config, now_ms);
    return;
  }
  if (n > 0 && write_all(c.video, data, length) &&
      write_all(c.list, reinterpret_cast<const uint8_t*>(line), static_cast<size_t>(n))) {
    c.bytes += length;
    if (config) {
      c.configs += 1;
    } else {
      c.frames += 1;
    }
  } else {
    c.invalid = 1;
  }
}

bool write_all(int fd, const uint8_t* data, size_t length) {
  int64_t deadline = 0;
  while (length > 0) {
    ssize_t w = ::write(fd, data, length);
    if (w > 0) {
      data += w;
      length -= static_cast<size_t>(w);
      continue;
    }
    if (w == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    int64_t now = vyn_clock_ms();
    if (deadline == 0) deadline = now + 2000;
    if (now >= deadline) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

size_t fit_pipe(int fd, size_t unit, size_t have) {
#ifndef F_SETPIPE_SZ
  (void)fd;
  (void)unit;
  return have;  // the pipe's size is the system's
#else
  if (have == 0 || unit <= have || have >= kFifoPipeMax) return have;
  size_t want = have;
  while (want < unit && want < kFifoPipeMax) want *= 2;
  if (want > kFifoPipeMax) want = kFifoPipeMax;
  const int got = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want));
  return got > 0 && static_cast<size_t>(got) > have ? static_cast<size_t>(got) : have;
#endif
}

void live_writer(Capture& c) {
  LiveQueue& q = c.queue;
  std::vector<uint8_t> unit;
#ifdef F_GETPIPE_SZ
  const int pipe_bytes = ::fcntl(c.video, F_GETPIPE_SZ);
#else
  const int pipe_bytes = 0;
#endif
  size_t pipe_size = pipe_bytes > 0 ? static_cast<size_t>(pipe_bytes) : 0;
  for (;;) {
    bool frame = false;
    {
      std::unique_lock<std::mutex> lock(q.mutex);
      // The buffer just written goes back for a later unit.
      if (unit.capacity() > 0 && q.spares.size() < kLiveQueueSpares) {
        q.spares.push_back(std::move(unit));
      }
      unit = std::vector<uint8_t>();
      q.cv.wait(lock, [&] { return q.stop || !q.units.empty(); });
      if (q.stop) return;
      unit.swap(q.units.front());
      frame = q.ackFlags.front();
      q.units.pop_front();
      q.ackFlags.pop_front();
      q.queuedBytes -= static_cast<uint32_t>(unit.size());
    }
    pipe_size = fit_pipe(c.video, unit.size(), pipe_size);
    size_t off = 0;
    while (off < unit.size()) {
      ssize_t w = ::write(c.video, unit.data() + off, unit.size() - off);
      if (w > 0) {
        off += static_cast<size_t>(w);
        continue;
      }
      int err = w == 0 ? 0 : errno;
      if (w < 0 && err == EINTR) continue;
      if (w < 0 && err == EAGAIN) {
        {
          std::lock_guard<std::mutex> lock(q.mutex);
          if (q.stop) return;
        }
        struct pollfd p = {c.video, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.invalid = 1;
      }
      std::printf("AA_LIVE_WRITER_FAILED errno=%d\n", err);
      return;
    }
    {
      // What the FIFO was handed counts like what file mode writes.
      std::lock_guard<std::mutex> lock(c.mutex);
      c.bytes += static_cast<uint32_t>(unit.size());
      if (frame) {
        c.frames += 1;
      } else {
        c.configs += 1;
      }
    }
    if (frame) video_consumed(c, 1);
  }
}

}  // namespace vyn
