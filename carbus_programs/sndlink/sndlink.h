// sndlink: asks the car's ConnectionMaster (function block 0x03) for an audio connection, gives
// one back, keeps one alive or lists the connection table, over one car-bus client registered as
// "VYNPROJ_SNDLINK". It reports through its exit status and the route marker files in
// "/fs/ram3/vyn-aa-native".
//
//   sndlink -b 0x<conn>                   build          0 granted, 1 refused, 3 no answer
//   sndlink -r 0x<conn>                   remove         the same
//   sndlink -l                            list the table 0 answered, 3 no answer within 2 s
//   sndlink -k 0x<conn> <secs> [visible]  keep           0 at the end (signal or parent gone)
// 2: usage or a connection that is not allowed; 4: client, link, registry or send failure.
//
// Threads: the bus callbacks run on the client's connection thread and only store atomics
// (result, error bytes, registry address); the main thread polls them. The error bytes are
// written before the result is released, and read after the result is seen.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "most_client.h"
#include "vyn_clock.h"

namespace vyn::most::connmaster {

constexpr uint8_t kFblock = 0x03;
constexpr uint16_t kFktBuild = 0x053;
constexpr uint16_t kFktRemove = 0x054;
constexpr uint16_t kFktTable = 0xC03;

// The build (or removal) request: StartResultAck with u16 handle and u16 connection.
Msg connectionRequest(bool build, uint16_t address, uint8_t instance, uint16_t handle,
                      uint16_t connection);

}  // namespace vyn::most::connmaster

namespace vyn::sndlink {

enum class Mode { kBuild, kRemove, kList, kKeep };

struct Args {
  Mode mode = Mode::kList;
  unsigned long conn = 0;
  std::string connText;  // the connection as typed
  long keepSeconds = 0;
  bool keepVisible = false;
};

// Handle families: builds and removals carry kOneShotHandle | (pid & 0xFF), the keeper
// kKeepHandle | (counter & 0xFF).
constexpr uint16_t kOneShotHandle = 0x4E00;
constexpr uint16_t kKeepHandle = 0x4F00;
constexpr uint16_t kFamilyFirst = 0x4E00;
constexpr uint16_t kFamilyLast = 0x4FFF;

constexpr const char* kMarkerDir = "/fs/ram3/vyn-aa-native";
constexpr const char* kHiddenMarker = "/fs/ram3/vyn-aa-hidden";

// A number as the command line takes it: strtoul base 0, consumed whole, 1..0xFFFF.
bool parseConn(const char* text, unsigned long* out);
// 0 with `out` filled, 2 for usage (the caller prints it).
int parseArgs(int argc, char** argv, Args* out);
// Connections 0xB8..0xBA, or any when VYN_SNDLINK_ANY is exactly "1".
bool connAllowed(unsigned long conn, const char* anyEnv);
// "audio-prompt" when the prompt variable (any base) names this connection, else "audio-route".
const char* markerStem(unsigned long conn, const char* promptEnv);

// Write: create or truncate and write the text and a line end, in place (never through a symbolic
// link, never blocking, only a regular file: a FIFO or folder planted there is refused at once).
// Otherwise remove. False when it could not.
bool stateFile(const char* path, bool write, const char* text);

// "refused:" and " %02x" per byte, within 64 characters.
std::string refusedLine(const uint8_t* bytes, unsigned count);
// "table status (%u bytes):" and the first 200 bytes ("  |" before every fifth byte).
std::string tableLine(const uint8_t* data, uint32_t len);

// ---- The answer to the request in flight ----
// The bus tap runs on the client's connection thread and keeps what it sees in atomics; the
// main thread arms the wait before each request and reads the outcome after it.

// Messages for another device than `ownDevice` are not ours (0: not known yet); an answer from
// another address than `masterAddr` is taken but named (0: not known yet).
void setAnswerPeers(int ownDevice, int masterAddr);
// Arms the wait for the final answer to a request of `fkt` with `handle` (-1: any handle).
void armAnswer(int fkt, int handle);
// The wait is over: later answers are ignored.
void disarmAnswer();
// The message tap: the first final answer (ResultAck, ErrorAck, Error) of the armed function
// and handle holds; a transmit status is never an answer, noinfo messages count like normal
// ones; the list mode's table status is printed.
void answerTap(const vyn::most::View& v, vyn::most::MsgClass cls);
// 0 no answer yet, 1 granted (or answered), -1 refused.
int answerResult();

// The clock a wait runs on: the program keeps the default (monotonic) clock and passes sleeps
// that a stop signal cuts short; tests a clock of their own that their sleeps move.
struct WaitIo {
  vyn_clock clock;                       // the monotonic clock unless set
  std::function<void(long ms)> sleepMs;  // one poll step
  std::function<bool()> carryOn;         // false once stopped
};
// Polls `result` (answerResult when empty) every `stepMs` until it is nonzero, `limitMs` have
// passed on io's clock or carryOn() turns false; the result at the end.
int awaitAnswer(const WaitIo& io, long stepMs, long limitMs,
                const std::function<int()>& result = nullptr);

// A build or removal: prints the request line, sends it with `handle` to the ConnectionMaster
// at `cmAddr`/`cmInst` through `send`, waits up to 3 s on io's clock for the answer, prints the
// outcome and writes the route markers in `markerDir` (a build: the built marker on a grant, the
// failed marker with the line otherwise, unless the wait was cut short by a stop; a removal: the
// built marker removed on a grant). Returns 0 granted, 1 refused, 3 no answer, 4 send failure.
int buildOrRemove(const Args& a, uint16_t cmAddr, uint8_t cmInst, uint16_t handle,
                  const WaitIo& io, const std::function<bool(const vyn::most::Msg&)>& send,
                  const std::string& markerDir = kMarkerDir);

// The keeper's outside world. The program keeps the default (monotonic) clock and passes sleeps
// that a stop signal cuts short, its bus client and the fixed marker paths; tests drive the loop
// on a clock of their own. Every hook is called from the keeper's thread only.
struct KeepIo {
  vyn_clock clock;                          // the monotonic clock unless set
  std::function<void(long ms)> sleepMs;     // one poll step
  std::function<bool()> carryOn;            // false once stopped or the parent is gone
  std::function<bool(uint16_t handle)> send;  // arms the answer check, sends a build request
  std::function<int()> result;              // the answer so far: 0 none, 1 granted, -1 refused
  std::function<void()> endWait;            // the answer wait is over: later answers are ignored
  std::string builtMarker = std::string(kMarkerDir) + "/audio-route.built";
  std::string hiddenMarker = kHiddenMarker;
};
constexpr long kKeepPollMs = 200;
constexpr long kAnswerPollMs = 50;
constexpr long kAnswerWaitMs = 3000;

// The keeper's turns until carryOn() turns false: wait the period, skip the turn while the built
// marker is missing (or, in "visible" mode, while the hidden marker exists), otherwise send a
// request with the next keeper handle and wait for its answer. Prints a line when the outcome
// changes and the end line; returns the number of requests sent.
unsigned keepConnection(const Args& a, const KeepIo& io);

// The whole program; returns the exit status (main flushes and leaves with _exit).
int run(int argc, char** argv);

}  // namespace vyn::sndlink
