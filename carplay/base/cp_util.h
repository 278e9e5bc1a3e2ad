// The CarPlay program's shared helpers: the option record, the stop flag, log lines and hex dumps,
// the monotonic clock, byte access, hexadecimal text, flag and state files, the one random
// generator, UUID text and the TLS error line.
//
// Threads: `g_opt` is written by `main` (cp_options_parse) before the first thread starts and is
// read-only afterwards. `g_stop` and `g_reached_at` are atomics any thread may read and set.
// `say` and `hexdump` hold the log lock for one whole line or dump; `cp_rng` holds the random
// generator's lock for one request. No helper takes one of those locks while holding the other.
//
// Results: 0 for success and -1 for failure unless stated otherwise; nothing throws.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>

#include "vyn_input_line.h"

// --- options -------------------------------------------------------------------------------------

// Steps of the test mode `--stop-after`: the program ends the given seconds after reaching one.
enum : int {
  CP_STEP_NONE = 0,
  CP_STEP_USB = 1,      // USB and the NCM network are up
  CP_STEP_IAP2 = 2,     // the CarPlay start message was sent
  CP_STEP_NET = 3,      // an AirPlay TCP connection was accepted
  CP_STEP_AIRPLAY = 4,  // the streams SETUP was answered
  CP_STEP_VIDEO = 5,    // the screen stream runs
};
// "usb", "iap2", "net", "airplay", "video" for steps 1 to 5; "" for any other number.
const char* cp_step_name(int step);

struct cp_options {
  int width = 1280;           // display, pixels (fixed)
  int height = 480;
  int fps = 60;               // --fps N, 15..60
  int phys_width = 243;       // physical size sent to the phone (fixed)
  int phys_height = 91;
  int stop_after = CP_STEP_NONE;  // --stop-after WORD
  int stop_seconds = 15;          // --seconds N, >= 0
  std::string state_dir = "/var/opt/hmi/data/rw/CorvaneRT/carplay";  // --state DIR
  std::string video_fifo = "/fs/ram3/vyn-aa-native/annexb.fifo";      // --fifo PATH; "" = none
  std::string input_fifo = kVynInputFifoPath;                         // --input PATH
  std::string pcap;        // --pcap FILE; "" = none
  std::string dump;        // --dump FILE; "" = none
  std::string audio_dump;  // --audio-dump DIR; "" = none
  bool audio = true;       // --no-audio clears it and `mic`
  bool mic = true;         // --no-mic
  std::string media_out = "input_stereo_1";  // VYN_AA_MEDIA_OUT
  std::string prompt_out;                    // VYN_AA_PROMPT_OUT; "" = none
  unsigned aux_source = 0xF6;                // VYN_AUX_SOURCE, hexadecimal
  bool knob_invert = false;                  // VYN_KNOB_INVERT exactly "1", or --knob-invert
  // AirPlay pair-setup's code, 4 to 8 decimal digits; a file "airplay-setup-code" in the state
  // directory replaces it (read by the AirPlay server). Never logged.
  std::string setup_code = "6172";
};

extern cp_options g_opt;

enum : int { CP_OPTIONS_OK = 0, CP_OPTIONS_USAGE = 2 };

// Fills `*out` from the defaults, the environment (VYN_AA_MEDIA_OUT, VYN_AA_PROMPT_OUT,
// VYN_AUX_SOURCE, VYN_KNOB_INVERT) and the command line argv[1..argc-1]. Returns CP_OPTIONS_OK,
// or CP_OPTIONS_USAGE (the program's exit status) after writing the usage line ("usage:
// vyn_carplay ...", with its newline) to `err` (when not null) for an unknown argument, an option
// missing its value, a --stop-after word that is no step, or a --fps or --seconds that is no whole
// number or lies outside 15..60 or below 0 once every option is read. `*out` is unspecified after
// a usage result.
int cp_options_parse(cp_options* out, int argc, char** argv, FILE* err);

// --- process-wide state --------------------------------------------------------------------------

// The stop flag: starts at 0 and only ever goes to 1. Every loop of every thread looks at it at
// least once a second and ends when it is set. Lock-free, so a signal handler may set it.
extern std::atomic<int> g_stop;

// Millisecond time (ms_now) at which the --stop-after step was reached; 0 while it has not been.
extern std::atomic<uint64_t> g_reached_at;

// When `step` is the --stop-after step of g_opt and no step was reached before: stores the time
// and logs "vyn_carplay: step reached; ending in %d s (--stop-after)". Otherwise nothing, so a
// second call keeps the first time.
void cp_reached(int step);

// --- log -----------------------------------------------------------------------------------------

// One log line on standard output: "%5ld.%03ld " (monotonic seconds modulo 100000 and
// milliseconds), the text, a newline. A failed print is ignored.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "      <label> (<len> bytes):", then the bytes as "%02x", 32 to a row, each row starting with a
// newline and eight blanks, the bytes in a row separated by one blank; then a newline. One block.
void hexdump(const char* label, const void* data, unsigned len);

// "tls: <what>: -0x%04x <mbed TLS's text for the code>" (the code negated, the text at most 160
// characters).
void tls_error(const char* what, int code);

// --- time ----------------------------------------------------------------------------------------

uint64_t ms_now();          // monotonic milliseconds
void sleep_ms(unsigned ms); // the whole time; a signal does not shorten it

// --- bytes ---------------------------------------------------------------------------------------

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put16le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get16le(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t get32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// Lower-case hexadecimal, two characters a byte, NUL-terminated: `out` holds 2 * len + 1.
void tohex(char* out, const void* data, unsigned len);

// --- files ---------------------------------------------------------------------------------------

// Longest path (with the ".tmp" a replace writes first) the file helpers take, terminator
// included. A longer one is refused with a log line, never cut.
enum : unsigned { CP_PATH_MAX = 300 };

// Flag files, for other programs to see. With `text` the file is replaced atomically by one
// holding the text; without, an empty marker is created (an existing file is left as it is).
// Mode 0644. Regular files only, never through a link.
int flag_set(const char* path, const char* text);
// Removes the file; absence is no error.
int flag_clear(const char* path);

// Atomic replace through "<path>.tmp" (mode 0644): a reader sees the old or the new file; on any
// failure the old file stays and the ".tmp" file is gone.
int file_write(const char* path, const void* data, unsigned len);
// Reads at most `n` bytes of a regular file; the number read, or -1 when it cannot be opened.
int file_read(const char* path, void* buf, unsigned n);

// Files in the state directory g_opt.state_dir (pair records, identity, pairings): the directory is
// made 0700 when missing and must be a directory of ours (a link or another user's is refused);
// the file is 0600 from its creation and is on disk (file and directory synced) before 0 is
// returned. A failure logs "state: <full path> could not be written" and returns -1.
int state_write(const char* name, const void* data, unsigned len);
// file_read of the named file in the state directory.
int state_read(const char* name, void* buf, unsigned n);

// --- random numbers ------------------------------------------------------------------------------

// Seeds the program's one CTR-DRBG from the system's entropy (once; later calls return 0).
int cp_random_init();
// The random callback for mbed TLS: fills `buf` under the generator's lock, in pieces of at most
// 1024 bytes; 0, or the generator's first error. `ctx` is ignored. Seeds first when
// cp_random_init has not run.
int cp_rng(void* ctx, unsigned char* buf, size_t len);
// cp_rng, and on failure "random: the generator failed" and abort().
void cp_random(void* buf, size_t len);
uint32_t cp_rand32();

// A random version-4 UUID, upper case, "XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX" (37 bytes with
// the terminator).
void uuid(char out[37]);
