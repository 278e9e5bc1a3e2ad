// The controller bridge's parts: the input-FIFO writer, the key policy (which events reach the
// phone, when a key leaves the phone page), the raw hook that learns the controller's counters,
// the imitated NAV and MENU presses, the trace tap, the controller decoder's settings and the
// command line.
//
// Threads: the policy, ctlHook, onBridgeLink and onTap run on the car-bus connection thread; the
// injections and the request poll on the main thread. forward() takes g_mx for the descriptor and
// the counters, and counters() reads them under it. What ctlHook learns of the controller and the
// own device address are single atomic words. g_navDownMs belongs to the connection thread.
//
// Paths: every marker lives under "<root>/fs/ram3"; the root is "" in the program (tests point it
// at a temporary folder with setRoot).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "most_client.h"
#include "tarn_input.h"
#include "vyn_input_line.h"

namespace vyn::knob {

// What the bridge needs of the bus: the link state and sending (a Client, or a test's recorder).
class BusPort {
 public:
  virtual ~BusPort() = default;
  virtual bool up() = 0;
  virtual bool send(const vyn::most::Msg& m) = 0;
};

class ClientPort : public BusPort {
 public:
  explicit ClientPort(vyn::most::Client& c) : c_(c) {}
  bool up() override { return c_.state() == vyn::most::kUp; }
  bool send(const vyn::most::Msg& m) override { return c_.send(m); }

 private:
  vyn::most::Client& c_;
};

using ForwardFn = void (*)(const char* line, size_t len);

// "" in the program; everything the bridge reads and writes then lies under `root`.
void setRoot(const std::string& root);
// "<root>/fs/ram3/<name>"
std::string ram3(const char* name);

constexpr const char* kDefaultFifo = kVynInputFifoPath;
constexpr int64_t kNavLongMs = 600;
constexpr int64_t kNavGapMs = 5000;
constexpr int64_t kMenuGapMs = 1500;

// The input FIFO writer. The path is kDefaultFifo until set (the root is put before it when it
// is opened); the descriptor is opened at the first line and again after an error.
void setFifo(const std::string& path);
void forward(const char* line, size_t len);
void closeFifo();

// What the status lines show: lines written whole to the FIFO, lines not written, messages the
// trace tap printed. A copy taken under the writer's lock.
struct Counters {
  unsigned sent = 0;
  unsigned dropped = 0;
  unsigned traced = 0;
};
Counters counters();

// The own bus address (0: not known), learned by the main thread once the link is up; the raw
// hook swallows what comes from it, the trace filter passes it.
void setOwnDevice(int device);
int ownDevice();

// The policy.
void onKnobAt(const vyn::car::TarnEvent& e, int64_t nowMs);
void onKnob(const vyn::car::TarnEvent& e, void* user);
// NAV's release after a link loss has code 0 and never reaches onKnob: on any state but up the
// navdown marker is removed and the press forgotten here.
void onBridgeLink(vyn::most::LinkState s, void* user);
bool ctlHook(const vyn::most::View& v);
int nextCnt(int counter);
vyn::most::Msg ctlMsg(int counter, int state, uint8_t mask);
void resetState();  // tests: everything back to its start value

// Injections; `sleepMs` waits between the messages.
using SleepFn = void (*)(int ms);
void sendHmiNav(BusPort& bus, int64_t nowMs, SleepFn sleepMs);
void sendHmiMenu(BusPort& bus, int64_t nowMs, SleepFn sleepMs);
// One loop step's requests: a taken "vyn-aa-hmi-nav" injects NAV, a taken "vyn-aa-oem" MENU.
void pollRequests(BusPort& bus, int64_t nowMs, SleepFn sleepMs);

// The trace tap.
void onTap(const vyn::most::View& v, vyn::most::MsgClass cls, void* user);

// The controller decoder's settings from the environment: its instances (VYN_KNOB_INST,
// VYN_KNOB_TARN_INST, hexadecimal, "0x" before the digits or not), the inverted rotary, the key
// code of each slot (VYN_KEY_<slot>: decimal, "0x" hexadecimal or "0" octal; BACK 4 and the
// others 0 unless set, those defaults put into the environment without overwriting) and the
// assistant on push-to-talk. A value that is not a whole number of its range, or that carries a
// sign, keeps the default (an instance) or leaves the key unmapped, with a line naming it.
vyn::car::TarnConfig tarnConfig();

// Command line.
struct Options {
  bool probe = false;
  bool trace = false;
  long seconds = 0;
  std::string fifo = kDefaultFifo;
  std::vector<vyn::most::Msg> sends;
};
// 0: go on; 2: usage (the message printed on standard error).
int parseOptions(int argc, char** argv, Options* o);
// "--probe": 0 every entry point there, 3 the library did not load, 4 entries missing.
int probe();

int64_t nowMsKnob();

}  // namespace vyn::knob
