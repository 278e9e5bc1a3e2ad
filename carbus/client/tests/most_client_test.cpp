// The client on its own thread, without a bus: configuration rules, names, the opening line, the
// health line on an injected clock, and the reassembler's choice of slot.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "manual_clock.h"
#include "most_client.h"
#include "most_wire.h"

using namespace vyn::most;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

vyn::test::ManualClock g_clock;

void nop(const View&, void*) {}
void nopTap(const View&, MsgClass, void*) {}
void nopInfo(uint32_t, const uint8_t*, uint32_t, void*) {}
void nopLink(LinkState, void*) {}

// A start whose DSI open fails: the client counts as started, with no connection.
bool startWithoutLibrary(Client& c, const char* name = "t") {
  // DsiClient::open() still tries its built-in paths after this one, so the open fails only on a
  // machine that has none of them.
  setenv("VYN_DSI_LIB", "/nonexistent/libsys_dsi_colibry.so.3", 1);
  return c.start(name);
}

// Builds a header of 32 bytes (three words, twelve fixed bytes that carry fblock, the word 9 and a
// length word), then the payload. The length word is the real payload size unless claim is zero or
// more.
std::vector<uint8_t> message(uint32_t tx, uint32_t varA, uint32_t varB, uint8_t fblock,
                             std::vector<uint8_t> payload, int64_t claim = -1) {
  std::vector<uint8_t> v;
  auto put32 = [&](uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  put32(tx);
  put32(varA);
  put32(varB);
  v.insert(v.end(), {0x80, 0x01, 0x10, 0x01, fblock, 0x01, 0x00, 0x04, 0x0C, 0, 0, 0});
  put32(9);
  put32(claim >= 0 ? static_cast<uint32_t>(claim) : static_cast<uint32_t>(payload.size()));
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}

}  // namespace

// The position in each table is the numeric value, so reordering the values breaks this test just
// as renaming does. Values outside a table, negative ones included, give "?".
TEST(MostNames, OpTypesLinkStatesAndClasses) {
  const char* ops[] = {"Set/Start",     "Get/Abort",    "SetGet/StartResult", "Increment",
                       "Decrement",     "GetInterface", "StartResultAck",     "AbortAck",
                       "StartAck",      "ErrorAck",     "ProcessingAck",      "Processing",
                       "Status/Result", "ResultAck",    "Interface",          "Error"};
  for (unsigned i = 0; i < 16; ++i) EXPECT_STREQ(opName(i), ops[i]) << i;
  EXPECT_STREQ(opName(16), "?");
  EXPECT_STREQ(opName(255), "?");
  const char* links[] = {"detached", "registering", "refused", "comm-not-ok", "up"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(linkStateName(i), links[i]);
  EXPECT_STREQ(linkStateName(5), "?");
  EXPECT_STREQ(linkStateName(-1), "?");
  const char* classes[] = {"normal", "seg-first", "seg-middle", "seg-last", "txstatus", "noinfo"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(msgClassName(i), classes[i]);
  EXPECT_STREQ(msgClassName(6), "?");
}

TEST(MostEncoding, PutLe32PadsToFourThenWritesLittleEndian) {
  std::vector<uint8_t> v = {9};
  putLe32(v, 0x0A0B0C0D);
  EXPECT_EQ(v, (std::vector<uint8_t>{9, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A}));
}

TEST(MostClient, RegistrationCallsKeepTheirLimits) {
  Client c;
  for (int i = 0; i < Client::kMaxRoutes; ++i) EXPECT_TRUE(c.addRoute(0x31, -1, i, -1, &nop, nullptr));
  EXPECT_FALSE(c.addRoute(0x31, -1, -1, -1, &nop, nullptr));
  EXPECT_EQ(c.routeCount, Client::kMaxRoutes);

  Client d;
  EXPECT_FALSE(d.addRoute(0x31, -1, -1, -1, nullptr, nullptr));
  EXPECT_TRUE(d.addDevCtrl(0x3101));
  EXPECT_TRUE(d.addDevCtrl(0x3101));
  EXPECT_EQ(d.devCtrlCount, 1);
  // 0x3101 already holds one place, so counting from 1 fills the rest. None of these values may
  // equal 0x3101, or the list would not be full for the next check.
  for (int i = 1; i < Client::kMaxDevCtrl; ++i) EXPECT_TRUE(d.addDevCtrl(static_cast<uint16_t>(i)));
  EXPECT_FALSE(d.addDevCtrl(0x7777));
  // A known key is accepted even with the list full, so the search for a duplicate has to come
  // before the test for space.
  EXPECT_TRUE(d.addDevCtrl(0x3101));  // already held
  for (int i = 0; i < Client::kMaxListeners; ++i) EXPECT_TRUE(d.addLinkListener(&nopLink, nullptr));
  EXPECT_FALSE(d.addLinkListener(&nopLink, nullptr));
  EXPECT_FALSE(d.addLinkListener(nullptr, nullptr));
  EXPECT_FALSE(d.setTap(nullptr, nullptr));
  EXPECT_TRUE(d.setTap(&nopTap, nullptr));
  EXPECT_FALSE(d.setTap(&nopTap, nullptr));
  EXPECT_FALSE(d.setInfoTap(nullptr, nullptr));
  EXPECT_TRUE(d.setInfoTap(&nopInfo, nullptr));
  EXPECT_FALSE(d.setInfoTap(&nopInfo, nullptr));
}

TEST(MostClient, AFailedOpenStillEndsTheConfiguration) {
  Client c;
  // Without a route or a tap start() would not try to open the library, and the failure under test
  // would not occur.
  ASSERT_TRUE(c.addRoute(0x31, -1, -1, -1, &nop, nullptr));
  CaptureStdout();
  EXPECT_FALSE(startWithoutLibrary(c));
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("[MOST] DSI open FAILED: no MOST messages for any consumer\n"),
            std::string::npos);
  EXPECT_TRUE(c.started);
  EXPECT_FALSE(c.start("again"));
  EXPECT_FALSE(c.addRoute(0x32, -1, -1, -1, &nop, nullptr));
  EXPECT_FALSE(c.addDevCtrl(1));
  EXPECT_FALSE(c.addLinkListener(&nopLink, nullptr));
  EXPECT_FALSE(c.setTap(&nopTap, nullptr));
  EXPECT_FALSE(c.setInfoTap(&nopInfo, nullptr));
  c.setRawLog(true);
  EXPECT_FALSE(c.rawLog);
  EXPECT_EQ(c.state(), kDetached);
  CaptureStdout();
  Msg m;
  EXPECT_FALSE(c.send(m));
  EXPECT_EQ(GetCapturedStdout(), "[MOST] send: link not up\n");
}

// The second row joins an info tap, a key and a link listener: even together they do not make
// start() open the library, while a single route or tap does.
TEST(MostClient, OnlyRoutesOrATapCountAsConsumers) {
  struct Case {
    bool route, tap, info, key, listener;
    bool opens;
  } cases[] = {
      {false, false, true, false, false, false},
      {false, false, true, true, true, false},
      {false, false, false, false, false, false},
      {true, false, false, false, false, true},
      {false, true, false, false, false, true},
  };
  for (auto& k : cases) {
    Client c;
    if (k.route) c.addRoute(0x31, -1, -1, -1, &nop, nullptr);
    if (k.tap) c.setTap(&nopTap, nullptr);
    if (k.info) c.setInfoTap(&nopInfo, nullptr);
    if (k.key) c.addDevCtrl(0x3101);
    if (k.listener) c.addLinkListener(&nopLink, nullptr);
    CaptureStdout();
    bool r = startWithoutLibrary(c);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out.find("[MOST] no consumer attached: client not started\n") == 0, !k.opens) << out;
    EXPECT_EQ(out.find("[MOST] opening") != std::string::npos, k.opens) << out;
    // With no consumer start() returns true, having nothing to open; with one it returns false
    // here, because the library cannot be loaded. The started field tells whether the
    // configuration has ended.
    EXPECT_EQ(r, !k.opens);
    EXPECT_EQ(c.started, k.opens);
  }
}

// Unset variables give the default role and version 4.4. Numbers are read as decimal up to the
// first character that does not fit: "3x" gives 3, "abc" gives 0, and "0x10" gives 0 because
// reading stops at the x. A leading blank or sign is accepted.
TEST(MostClient, RoleAndVersionComeFromTheEnvironment) {
  struct Case {
    const char* role;
    const char* major;
    const char* minor;
    const char* line;
  } cases[] = {
      {nullptr, nullptr, nullptr, "[MOST] opening MOSTSubSystemIntel.DSYSMOSTServer 4.4\n"},
      {"", "", "", "[MOST] opening MOSTSubSystemIntel.DSYSMOSTServer 0.0\n"},
      {"MOSTSubSystemX", "5", nullptr, "[MOST] opening MOSTSubSystemX.DSYSMOSTServer 5.4\n"},
      {nullptr, "abc", "3x", "[MOST] opening MOSTSubSystemIntel.DSYSMOSTServer 0.3\n"},
      {nullptr, " 7", "-2", "[MOST] opening MOSTSubSystemIntel.DSYSMOSTServer 7.-2\n"},
      {nullptr, "0x10", "+6", "[MOST] opening MOSTSubSystemIntel.DSYSMOSTServer 0.6\n"},
  };
  for (auto& k : cases) {
    auto set = [](const char* name, const char* v) {
      if (v) setenv(name, v, 1); else unsetenv(name);
    };
    set("VYN_MOST_ROLE", k.role);
    set("VYN_MOST_MAJOR", k.major);
    set("VYN_MOST_MINOR", k.minor);
    Client c;
    c.addRoute(0x31, -1, -1, -1, &nop, nullptr);
    CaptureStdout();
    startWithoutLibrary(c, "a-name-that-is-longer-than-thirty-one-characters");
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out.find(k.line), 0u) << out;
    EXPECT_STREQ(c.name, "a-name-that-is-longer-than-thir");
  }
  // The environment belongs to the process, so later tests would otherwise start with the values
  // of the last row.
  unsetenv("VYN_MOST_ROLE");
  unsetenv("VYN_MOST_MAJOR");
  unsetenv("VYN_MOST_MINOR");
}

namespace {
void slowRoute(const View&, void*) { g_clock.ms += 7; }
}  // namespace

// From a start of 1000 ms, and from a start just before the 32-bit millisecond count wraps (the
// handler's 7 ms and the interval both straddle it).
TEST(MostClient, HealthLineGivesTheDifferencesSinceTheLastOne) {
  // The second start is 0xFFFFFFF5: the first handler ends at 0xFFFFFFFC and the second passes the
  // wrap, where the low 32 bits read 3. Unsigned subtraction still gives 3 - 0xFFFFFFFC = 7.
  for (int64_t start : {int64_t{1000}, int64_t{0xFFFFFFFF} - 10}) {
    SCOPED_TRACE(start);
    g_clock.ms = start;
    Client c(g_clock.source());
    ASSERT_TRUE(c.addRoute(0x31, -1, -1, -1, &slowRoute, nullptr));
    CaptureStdout();
    c.logHealth();  // before start: nothing
    startWithoutLibrary(c);
    GetCapturedStdout();

    CaptureStdout();
    auto normal = message(0, 2, 0, 0x31, {1, 2});
    auto noinfo = message(0, 1, 0, 0x31, {});
    // The length word says 2 with one byte present, so this one counts as bad and is neither among
    // the 3 messages nor among the routed. The noinfo message does reach the route, hence routed 3
    // and non-normal 1.
    auto bad = message(0, 2, 0, 0x31, {1}, 2);
    c.dispatch(kNotifyMessage, normal.data(), static_cast<uint32_t>(normal.size()));
    c.dispatch(kNotifyMessage, normal.data(), static_cast<uint32_t>(normal.size()));
    c.dispatch(kNotifyMessage, noinfo.data(), static_cast<uint32_t>(noinfo.size()));
    c.dispatch(kNotifyMessage, bad.data(), static_cast<uint32_t>(bad.size()));
    g_clock.ms = start + 21 + 2479;  // 2.5 s after start (21 ms of it in handlers) rounds to 3 s
    c.logHealth();
    // 1499 ms rounds down to 1 s, just as the 2500 ms above round up to 3. No message arrives in
    // between, so the counts of the second line are 0.
    g_clock.ms += 1499;
    c.logHealth();
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("[MOST] 3 s: 3 msgs (normal 2, seg 0, txstatus 0, noinfo 1), routed 3, "
                       "non-normal on routes 1, joined 0, seg lost 0, bad 1, longest handler 7 ms, "
                       "link detached, comm ?, client 4294967295 dev 0x0000\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[MOST] 1 s: 0 msgs (normal 0, seg 0, txstatus 0, noinfo 0), routed 0, "
                       "non-normal on routes 0, joined 0, seg lost 0, bad 0, longest handler 0 ms, "
                       "link detached, comm ?, client 4294967295 dev 0x0000\n"),
              std::string::npos)
        << out;
    // stats() gives the totals: printing a health line resets neither the counters nor the longest
    // handler time seen here.
    Stats s = c.stats();
    EXPECT_EQ(s.messages, 3u);
    EXPECT_EQ(s.bad, 1u);
    EXPECT_EQ(s.longestHandlerMs, 7u);
  }
}

// The oldest slot is found by distance from the counter, across its wrap.
TEST(MostReassembler, EvictsTheOldestAcrossTheCounterWrap) {
  Reassembler r;
  r.seqCounter = 3;
  // With the counter at 3, the distances 3 - startSeq modulo 2^32 are 3, 2, 5, 1, 4, 0, 5 and 2.
  // Comparing the numbers directly would choose index 0, which holds the smallest.
  const uint32_t starts[8] = {0, 1, 0xFFFFFFFE, 2, 0xFFFFFFFF, 3, 0xFFFFFFFE, 1};
  for (int i = 0; i < 8; ++i) {
    r.slots[i].inUse = true;
    r.slots[i].startSeq = starts[i];
    r.slots[i].head.tag = 100 + i;
  }
  View v;
  v.tag = 1;
  EXPECT_EQ(r.pick(v), 2);  // 0xFFFFFFFE is 5 behind; index 6 ties and loses on its index
  // Slot 5 is the newest and by age would be the last to go, so only the matching key explains
  // this choice.
  v.tag = 105;
  EXPECT_EQ(r.pick(v), 5);  // a slot with the key is restarted
  r.slots[4].inUse = false;
  v.tag = 1;
  EXPECT_EQ(r.pick(v), 4);  // a free slot first
  // The slot is stamped with the counter after its increment, so both read 4 and the slot is now
  // at distance 0.
  r.begin(4, v);
  EXPECT_EQ(r.slots[4].startSeq, 4u);
  EXPECT_EQ(r.seqCounter, 4u);
}

TEST(MostReassembler, AppendStopsAtTheLimitAndFreesTheSlot) {
  Reassembler r;
  std::vector<uint8_t> bytes(kMaxJoined, 7);
  View v;
  r.begin(0, v);
  v.data = bytes.data();
  v.len = kMaxJoined - 1;
  EXPECT_TRUE(r.append(0, v));
  // An empty fragment with a null pointer is accepted and adds nothing.
  v.len = 0;
  v.data = nullptr;
  EXPECT_TRUE(r.append(0, v));
  v.data = bytes.data();
  // This byte fills the slot to exactly kMaxJoined, which is still allowed; one more is refused
  // and costs the message its slot.
  v.len = 1;
  EXPECT_TRUE(r.append(0, v));
  EXPECT_EQ(r.slots[0].bytes.size(), kMaxJoined);
  EXPECT_TRUE(r.slots[0].inUse);
  EXPECT_FALSE(r.append(0, v));
  EXPECT_FALSE(r.slots[0].inUse);
}
