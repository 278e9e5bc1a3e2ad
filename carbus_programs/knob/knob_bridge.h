// The controller bridge's parts: the input-FIFO writer, the key policy (which events reach the
// phone, when a key leaves the phone page), the raw hook that learns the controller's counters,
// the imitated NAV and MENU presses, the trace tap and the command line.
//
// Threads: the policy, ctlHook, onBridgeLink and onTap run on the car-bus connection thread; the
// injections and the request poll on the main thread. forward() takes g_mx for the descriptor and
// the counters. g_ctl* and g_mydev are single atomic words. g_navDownMs belongs to the connection
// thread.
//
// Paths: every marker lives under "<g_root>/fs/ram3"; g_root is "" in the program (tests point it
// at a temporary folder).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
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

extern std::string g_root;
// "<g_root>/fs/ram3/<name>"
std::string ram3(const char* name);

constexpr const char* kDefaultFifo = kVynInputFifoPath;
constexpr int64_t kNavLongMs = 600;
constexpr int64_t kNavGapMs = 5000;
constexpr int64_t kMenuGapMs = 1500;

// The input FIFO writer.
extern std::string g_fifo;  // the path as opened (g_root not applied)
extern int g_fd;
extern std::mutex g_mx;
extern unsigned g_sent;
extern unsigned g_dropped;
void forward(const char* line, size_t len);
void closeFifo();

// The policy.
extern std::atomic<int> g_mydev;
extern std::atomic<int> g_ctlSeen;
extern std::atomic<int> g_ctlCnt;
extern std::atomic<int> g_ctlDst;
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
extern unsigned g_traced;
void onTap(const vyn::most::View& v, vyn::most::MsgClass cls, void* user);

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
