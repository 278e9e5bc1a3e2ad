// The cluster program's core on an injected clock, for its unit tests: the sender's calls recorded
// (with an optional responder that answers them at once), answers of the cluster fed through the
// tap, and the program's files in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "cluster_draw.h"
#include "cluster_loop.h"
#include "cluster_nav.h"
#include "manual_clock.h"
#include "temp_dir.h"

namespace vyn::cluster::fake {

// The clocks the core reads: monotonic milliseconds, moved by hand and by every pause of the
// core (t_now is the clock's reading), and wall seconds.
inline vyn::test::ManualClock t_clock;
inline int64_t& t_now = t_clock.ms;
inline int64_t t_wall = 0;
inline int64_t fakeWallSec() { return t_wall; }
inline void fakeSleepMs(int ms) { t_clock.ms += ms; }
// The core on these clocks.
inline void useFakeTime() { setTime({t_clock.source(), fakeWallSec, fakeSleepMs}); }

// A call the program sent.
struct Call {
  uint16_t fkt;
  Bytes p;
  uint32_t tx;
  int inst() const { return p.size() >= 2 ? (p[0] << 8 | p[1]) : -1; }
};

inline std::string hex(const Bytes& b) {
  std::string s;
  char x[4];
  for (uint8_t c : b) {
    snprintf(x, sizeof x, "%02X", c);
    s += x;
  }
  return s;
}

// An answer of the cluster (by default the cluster device itself) through the tap.
inline void answer(uint16_t fkt, uint8_t op, const Bytes& data, most::MsgClass cls = most::kNormal,
                   uint32_t varB = 0, uint16_t source = 0x0101) {
  most::View v;
  v.source = source;
  v.target = 0x0180;
  v.fblock = 0x82;
  v.fkt = fkt;
  v.op = op;
  v.varA = 2;
  v.varB = varB;
  v.data = data.data();
  v.len = static_cast<uint32_t>(data.size());
  onMsg(v, cls, nullptr);
}

class CoreTest : public ::testing::Test {
 protected:
  explicit CoreTest(const char* dirName) : dir(dirName) {}

  void SetUp() override {
    resetAll();
    t_now = 1000000;
    t_wall = 1800000000;
    useFakeTime();
    g_paths.installDir = dir.path();
    g_paths.navState = dir.file("nav.state");
    g_paths.sessionState = dir.file("vyn-aa-state");
    g_paths.demoFile = dir.file("vyn-cluster-demo");
    setBusSender([this](const most::Msg& m) {
      calls.push_back({m.fkt, m.payload, m.tx});
      if (responder) responder(m);
    });
  }
  void TearDown() override {
    setBusSender(nullptr);
    setCallSink(nullptr);
    resetAll();
    setTime({});
  }

  // Texts sent to an instance, decoded from the UTF-16 form.
  std::vector<std::string> textsTo(int inst) const {
    std::vector<std::string> out;
    for (const Call& c : calls)
      if (c.fkt == kFktText && c.inst() == inst) {
        std::string s;
        for (size_t i = 3; i + 1 < c.p.size(); i += 2)
          if (c.p[i] || c.p[i + 1]) s += static_cast<char>(c.p[i + 1]);
        out.push_back(s);
      }
    return out;
  }

  // The loop set up with the cluster answering its layout probe (the small layout refuses it),
  // and the calls of the set-up forgotten.
  void setUpLoop(bool small) {
    responder = [small](const most::Msg& m) {
      if (m.fkt == kFktImageSize && m.payload.size() >= 2 && m.payload[1] == 0x17)
        answer(m.fkt, small ? most::kOpErrorAck : most::kOpStatusResult, {0x00, 0x17});
    };
    loop.setUp();
    responder = nullptr;
    calls.clear();
  }
  // One pass of the loop, then its 250 ms pause.
  void cycle() {
    bool leave = false;
    loop.cycle(&leave);
    t_now += 250;
  }

  vyn::test::TempDir dir;
  std::vector<Call> calls;
  std::function<void(const most::Msg&)> responder;
  NavLoop loop;
};

}  // namespace vyn::cluster::fake
