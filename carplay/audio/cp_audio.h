// The iPhone's sound in the car: the three audio streams (sealed RTP-like UDP packets, opened,
// turned to 48000 Hz stereo and put into three queues), the car outputs through the head unit's
// audio client library (the main output with the prompts mixed in and the media ducked under them,
// and an optional prompt output of its own), the prompt routing and the car audio connections
// built and removed with the audio-connection program.
//
// Threads and locks:
//   - one receiving thread per open stream (`stream_thread`), started by audio_stream_open and
//     joined by audio_stream_close (AirPlay session threads);
//   - the main audio thread (media want every 100 ms, feeds the main output; with nothing to
//     play it waits on a condition of g_audio_lock, which the stream threads, the prompt thread
//     and audio_stop signal, for at most a second at a time), the prompt thread
//     (prompt routing every 50 ms, feeds the prompt output) and the route thread (runs the
//     audio-connection program), started by audio_start and joined by audio_stop.
//   Lock order: `g_rm` (route lock: the want and quit flags) is never held while taking
//   `g_audio_lock` and the other way round; the audio-connection program runs with neither held.
//   `g_audio_lock` guards every queue field, the routing flags `g_elsewhere`, `g_ready`,
//   `g_alt_main` and the gain `g_duck`; stream threads hold it for one whole packet, the mixers
//   for one whole buffer. The A2I handles are used only by the thread that feeds them.
//
// Timed rules take the time (`now`, monotonic milliseconds) from their caller, so tests drive them
// on their own clock; the threads pass ms_now().
//
// Results: 0 for success, -1 for failure; nothing throws.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "a2i_client.h"
#include "cp_bplist.h"
#include "cp_net_lwip.h"

// --- sockets -------------------------------------------------------------------------------------

// The UDP sockets the streams and the microphone use: the program's own stack (net_udp,
// net_recvfrom, net_sendto, net_close) unless a test sets others. Same results as there.
struct audio_net {
  int (*udp)(uint16_t port, uint16_t* bound);
  int (*recvfrom)(int s, void* buf, unsigned size, int timeout_ms, net_addr* from);
  int (*sendto)(int s, const void* data, unsigned len, const net_addr* to);
  void (*close)(int s);
};
// Null restores the stack's sockets. Set before streams open.
void audio_set_net(const audio_net* net);
const audio_net* audio_net_get();

// --- queues --------------------------------------------------------------------------------------

enum : int { Q_MEDIA = 0, Q_PROMPTS = 1, Q_ALTERNATE = 2 };

struct audio_queue {
  const char* name;
  int16_t* ring;        // capacity stereo frames (left, right), allocated once per process
  uint32_t capacity;    // 0: no ring, the queue takes nothing
  uint32_t rpos, fill;  // oldest frame, frames held
  uint32_t threshold;   // frames needed after running dry before frames are handed out again
  bool waiting;
  uint64_t in, out, dry, dropped;
  uint64_t last_fill;   // ms of the last packet delivered (0: never)
  uint64_t last_sound;  // ms of the last packet with a sample beyond +-64 (0: never)
};

extern audio_queue g_q[3];
extern pthread_mutex_t g_audio_lock;

// Allocates the ring (once; a second call with the same capacity keeps it) zeroed, clears the
// counters, sets waiting. -1 when the ring cannot be allocated (capacity 0 then).
int q_init(audio_queue* q, const char* name, uint32_t capacity, uint32_t threshold);
// Under g_audio_lock. q_put drops the oldest frame of a full queue first.
void q_put(audio_queue* q, int16_t left, int16_t right);
int q_take(audio_queue* q, int16_t* left, int16_t* right);  // 1 with a frame, else 0
// One frame of "prompts" and one of "alternate", summed per channel (no clipping); 1 when either
// gave a frame.
int take_prompt(int* left, int* right);
// Throws away every frame held and starts waiting (stale silence is not played later).
void q_empty(audio_queue* q);

// --- streams -------------------------------------------------------------------------------------

// The lowest set bit of 2..15 decides: 8000, 16000, 24000, 32000, 44100 Hz (even bit mono, odd
// stereo), bit 14 48000 Hz mono, bit 15 48000 Hz stereo; bits 12, 13 or none give 0 and 0.
uint32_t audio_rate(uint64_t format, uint32_t* channels);

enum : unsigned { AUDIO_PACKET_MIN = 36, AUDIO_PACKET_MAX = 4096 };

struct audio_stream {
  bool in_use;
  int type;
  int queue;
  uint32_t rate, channels;
  char audio_type[32];
  uint64_t format;
  uint64_t connection_id;
  uint8_t key[32];
  int data_socket, control_socket;
  uint16_t data_port, control_port;
  pthread_t thread;
  std::atomic<bool> stop;
  int16_t prev_left, prev_right;
  uint32_t phase;
  bool first_seen;
  uint32_t first_rtp;
  uint64_t first_ms;
  uint64_t packets;
  uint64_t not_authentic;
  int wav;
  uint32_t wav_bytes;
};


// Opens (or re-opens: an open stream of the type is closed first) the stream of `type` 100..102:
// its queue, two UDP sockets (ports out), the dump file with --audio-dump, the receiving thread.
int audio_stream_open(int type, const char* audio_type, uint64_t format, uint64_t connection_id,
                      const uint8_t key[32], uint16_t* data_port, uint16_t* control_port);
// Closes the stream of `type`, or every stream for -1; a queue that still holds frames plays them.
void audio_stream_close(int type);
// The stream of `type` 100..102 as it stands (all zero for another type).
struct audio_stream_info {
  bool in_use;        // opened and not closed yet (its thread may have ended on an error)
  int queue;          // Q_MEDIA, Q_PROMPTS or Q_ALTERNATE
  uint32_t rate;      // Hz
  uint64_t packets;   // packets taken since it opened
  bool first_seen;    // its first packet came,
  uint64_t first_ms;  // at this time
};
audio_stream_info audio_stream_state(int type);
// One received datagram of the stream in slot `slot` at `now`: opened, converted into its queue.
// 0 when taken, -1 when shorter than 36 bytes or not authentic.
int stream_packet(audio_stream* s, const uint8_t* packet, unsigned len, uint64_t now);
// Appends one dictionary per open stream to `array` (streams part of /feedback).
void audio_feedback(bp_node* array, uint64_t ntp, uint64_t now);
void audio_feedback(bp_node* array, uint64_t ntp);
// The 44-byte RIFF header at the file's start; the file position is left at its end.
int wav_header(int fd, uint32_t rate, uint32_t channels, uint32_t data_bytes);

// --- outputs and mixing --------------------------------------------------------------------------

struct a2i_table {
  A2iOpenFn open;
  A2iCloseFn close;
  A2iStartFn start;
  A2iStopFn stop;
  A2iGetNotificationFn notification;
  A2iGetBufferFn get_buffer;
  A2iOutWriteFn out_write;
  A2iGetErrorDescriptionFn describe;  // may be null
};
// "/opt/sys/lib/liba2i_client.so", else "liba2i_client.so"; -1 when the library or any function
// but the description is missing. Never unloaded.
int a2i_load(a2i_table* table);
// The eight functions of a library already opened (dlopen), as a2i_load binds them.
int a2i_bind(void* library, a2i_table* table);
// The functions the outputs call: `*table` (copied) instead of the library audio_start loads;
// null clears the table and lets audio_start load the library again. Set while no output is open.
void audio_set_a2i(const a2i_table* table);

struct audio_output {
  const char* role;     // "main", "prompt"
  char endpoint[48];
  A2iHandle handle;     // 0: closed
  uint32_t handle_rest[3];
  uint32_t packets;
  uint64_t last_write;
  uint64_t packet_ms;
  bool mono;
  uint32_t rate;
  uint32_t buffer_bytes;
  double position;
  int16_t last_sample;
};
// The prompt output (the prompt thread opens, feeds and closes it). The main output is
// audio_start's own; the main audio thread's steps below are given it.
extern audio_output g_prompt;

// Fills `count` stereo frames; `now` judges how recent the last sound of a queue is.
typedef void (*audio_mixer)(int16_t* frames, unsigned count, uint64_t now);
int out_open(audio_output* o);
void out_close(audio_output* o);
// One step of feeding `o` at `now`: 1 when a buffer was written.
int pump(audio_output* o, audio_mixer mixer, uint64_t now);
void mix_main(int16_t* frames, unsigned count, uint64_t now);
void mix_prompt(int16_t* frames, unsigned count, uint64_t now);
// Round-robin at priority 21 for the calling thread; an EPERM refusal is tolerated (0). With the
// setting VYN_CP_AUDIO_RT off ("0", "off", "no", "false") nothing is asked (0).
int raise_priority();

extern bool g_elsewhere, g_ready, g_alt_main;

// The mixing state as it stands: the media gain (0.25..1) and when the media was last heard by
// the media rule (0: never).
struct mix_snapshot {
  double gain;
  uint64_t media_heard;
};
mix_snapshot mix_state();
// Back to the start of a run: the gain 1, the media never heard (its first-sound line again).
void mix_reset();

// The main audio thread's media rule at `now` (every 100 ms): wanted from the first sound, not
// wanted after 10 s without it.
void media_check(uint64_t now);

// The main audio thread's clock: when it last applied the media rule and wrote the counters.
struct main_clock {
  uint64_t last_check;
  uint64_t last_report;
};
// One turn of the main audio thread at `now`: the media rule when 100 ms have passed since the
// last, then one pump of the main output `out` (0), or, when nothing can sound on it, no call into
// the library at all and the milliseconds the thread may wait for sound (1..1000: until the media
// rule or the counters line has something to do, at most a second for the stop flag); the
// counters line every 30 s.
unsigned main_turn(main_clock* c, audio_output* out, uint64_t now);
// Nothing the main mix could take: every queue it reads is empty or waiting below its threshold
// (with the routing flags as they stand), the gain is back at 1, and the main output `out` has its
// first two buffers (or is closed). Under g_audio_lock.
bool main_quiet_locked(const audio_output* out);
// The main audio thread's idle wait: up to `ms` while main_quiet_locked(out) holds. 1 when woken
// by a packet, a release of a closed stream's rest, a change of the prompts' route or the stop;
// 0 when the time ran out or there was something to play already.
int main_wait(const audio_output* out, unsigned ms);
// The 30-second counters line of every queue that took frames.
void queue_report();

// The car audio connections from the environment (only while VYN_SNDLINK names an executable
// file): the media connection VYN_BROWSER_CONN, the prompt connection VYN_PROMPT_CONN when a
// prompt output is configured (or VYN_CP_PROMPT_CONN with VYN_CP_PROMPT_OUT), the keep flag; the
// audio-connection program's environment. Returns the prompt output's name ("" for none).
std::string audio_connections();

int audio_start();
void audio_stop();

// --- routing -------------------------------------------------------------------------------------

enum : int { ROUTE_MEDIA = 0, ROUTE_PROMPT = 1 };

extern pthread_mutex_t g_rm;
extern unsigned long g_media_conn, g_prompt_conn;
extern bool g_media_keep;

void route_want(int which, bool on);
void prompt_request(bool on);
// Runs the audio-connection program named by VYN_SNDLINK (an executable file, checked at every
// run) with "-b" or "-r" and the connection; 0 when it granted.
int sndlink(const char* operation, unsigned long connection);
// One turn of the route thread at `now`: 1 when it built or removed something (the next turn comes
// at once), 0 when there was nothing to do (the thread sleeps 40 ms).
int route_step(uint64_t now);
// The route thread's warm-up and its end (the built prompt connection removed, the media
// connection too unless kept).
void route_warm_up();
void route_release();
// One check of the prompt thread at `now` (every 50 ms).
void prompt_check(uint64_t now);
// The prompt thread's end: a pending request withdrawn, the prompt output closed.
void prompt_end();
// Resets the routing state (prompt thread locals, flags) for a new start.
void route_reset();
// The wants and what is built, as they stand (the wants read under g_rm).
struct route_flags {
  bool want_media, want_prompt;    // the connection is wanted
  bool media_built, prompt_built;  // granted and not removed since
};
route_flags route_state();
