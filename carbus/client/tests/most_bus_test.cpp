// The client in a program (most_driver) against the DSI library stand-in and the bus simulator:
// registration and link state, sending, and the receive path.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "carbus_sim.h"
#include "child_process.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

using vyn::test::ChildProcess;
using vyn::test::countOf;

namespace {

// The value a search or wait yields when its text is not found. Being the largest size_t, it also
// makes an "is before" comparison fail when the earlier text is missing.
constexpr size_t kNpos = std::string::npos;

// Joins one bus simulator and one driver process through a shared directory. A test acts with bus
// commands or with lines on the driver's input, and observes through the driver's output and the
// simulator's log. Offsets into the output are passed from one wait to the next, so that a line
// already seen cannot satisfy a later check.
class BusRun {
 public:
  // The script lines go in before the bus starts, so settings such as the client id the server
  // hands out are in place when the driver first connects.
  explicit BusRun(const std::vector<std::string>& script = {}) {
    for (auto& l : script) EXPECT_TRUE(bus.command(l)) << l;
    EXPECT_TRUE(bus.start());
  }
  // Ends the driver before the members are destroyed, so no process is left using the bus or its
  // directory while these go away.
  ~BusRun() { driver.kill(); }

  // Starts the driver under the fixed client name "drv", which the registration checks expect in
  // the log and in the request bytes. SIM_DIR gives the driver the same directory as the bus. A
  // failed ASSERT here returns only from this method: the calling test goes on to its first wait.
  void start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {MOST_DRIVER, "--name", "drv"};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("SIM_DIR=" + dir.path());
    env.push_back("VYN_DSI_LIB=" + vyn::test::platformLibDir() + "/libsys_dsi_colibry.so.3");
    ASSERT_TRUE(driver.start(argv, env, dir.file("driver.out")));
  }
  // Searches the output from offset `from`. The tests need the result to lie past the matched
  // text: the send cases wait for the same line again from the last result, and the link test
  // expects no "LINK " after the offset of "LINK up".
  size_t wait(const std::string& needle, size_t from = 0) {
    return driver.waitFor(needle, 20000, from);
  }
  std::string out() const { return driver.output(); }
  // The link is up and the server has taken every subscription of the attach (the communication
  // state's is the last, and its first answer is printed): a message the bus sends from now on
  // reaches the driver. Messages sent between "link up" and that point may be lost, as on the car.
  size_t waitUpAndSubscribed() {
    size_t up = wait("[MOST] link up\n");
    // Asks the simulator's log, because the driver's output does not show when the server took the
    // subscription. Works only for the first connection and with a server that answers the
    // subscription with a state; a run with "comm-at-subscribe none" would wait in vain for the
    // line below.
    if (up == kNpos || bus.waitLog("conn 1 subscribe 0xc0000000", 20000) < 0) return kNpos;
    return wait("[MOST] comm state", up);
  }
  std::string simLog() const {
    std::string s;
    for (auto& l : bus.log()) s += l + "\n";
    return s;
  }
  void cmd(const std::string& line) { EXPECT_TRUE(bus.command(line)) << line; }

  // A message on block EE that the driver's mark route answers with its counters; everything the
  // bus sent before it has been handled when its line appears. Returns the offset after the line.
  size_t mark(uint32_t tag, size_t from, std::map<std::string, long>* stats = nullptr) {
    cmd("message 0180 0110 ee.00 1 c tag=" + std::to_string(tag) + " -");
    // The space after the number keeps tag 1 from matching the line of tag 10.
    std::string needle = "MARK " + std::to_string(tag) + " ";
    size_t at = wait(needle, from);
    if (at == kNpos) return kNpos;
    std::string o = out();
    size_t end = o.find('\n', at);
    if (stats) {
      stats->clear();
      // Splits the rest of the line into name=value pairs, values read as decimal; std::stol
      // throws on a value that is not a number.
      std::istringstream in(o.substr(at, end - at));
      std::string kv;
      while (in >> kv) (*stats)[kv.substr(0, kv.find('='))] = std::stol(kv.substr(kv.find('=') + 1));
    }
    return end == kNpos ? o.size() : end + 1;
  }

  // The order matters: the bus is built from the directory's path, and destruction runs backwards,
  // driver first and directory last.
  vyn::test::TempDir dir{"vyn-most"};
  vyn::sim::CarBus bus{dir.path()};
  ChildProcess driver;
};

}  // namespace

// With no state sent at subscription, "up" must come from the registration answer alone. A state
// other than 2 takes the link down only once a 2 has been seen: the sequence 5, 2, 2, 5, 2 gives
// up, up, up, comm-not-ok, up.
TEST(MostLink, UpOnRegistrationThenFollowsTheCommunicationState) {
  BusRun r({"clientid 7", "comm-at-subscribe none"});
  r.start({"--route", "31:-1:-1:-1", "--listener", "--mark"});
  size_t up = r.wait("LINK up\n");
  ASSERT_NE(up, kNpos) << r.out();
  std::string o = r.out();
  size_t opening = o.find("[MOST] opening MOSTSubSystemIntel.DSYSMOSTServer 4.4\n");
  size_t attached = o.find("[MOST] attached to MOSTSubSystem.DSYSMOSTServer: registering client drv\n");
  size_t registering = o.find("LINK registering\n");
  size_t registered = o.find("[MOST] registered: clientId=7 deviceId=0x0180\n");
  ASSERT_NE(opening, kNpos) << o;
  ASSERT_NE(attached, kNpos) << o;
  EXPECT_LT(opening, attached);
  EXPECT_LT(attached, registering);
  EXPECT_LT(registering, registered);
  EXPECT_LT(registered, up);
  EXPECT_EQ(o.find("[MOST] comm state"), kNpos);
  // Two listener calls so far, registering and up; a repeated state would make a third.
  EXPECT_EQ(countOf(o, "LINK "), 2u);
  ASSERT_GE(r.bus.waitLog("conn 1 subscribe 0xc0000000", 5000), 0);
  // The ten subscriptions of every attach, in order, then the communication state.
  std::string log = r.simLog();
  size_t at = 0;
  for (const char* id : {"c0000002", "c0000003", "c0000001", "80000001", "80000002", "80000003",
                         "80000004", "80000005", "80000006", "80000007", "c0000000"}) {
    // Each search starts where the previous id was found, so an id subscribed out of turn is not
    // found and the test fails.
    size_t next = log.find(std::string("conn 1 subscribe 0x") + id, at);
    ASSERT_NE(next, kNpos) << id << "\n" << log;
    at = next;
  }
  EXPECT_NE(log.find("conn 1 register name=drv -> client 7 device 0x0180"), kNpos);

  r.cmd("comm 5");  // a first state that is not ok leaves the link up
  // The mark travels behind the state on the same connection, so once it is answered the state has
  // been handled and a missing LINK line means no change.
  size_t m = r.mark(1, up);
  ASSERT_NE(m, kNpos) << r.out();
  o = r.out();
  EXPECT_NE(o.find("[MOST] comm state 5\n", up), kNpos);
  EXPECT_EQ(o.find("LINK ", up), kNpos);

  r.cmd("comm 2");
  r.cmd("comm 2");  // unchanged: no line
  size_t m2 = r.mark(2, m);
  ASSERT_NE(m2, kNpos);
  o = r.out();
  // Two commands with state 2 lie after offset m, yet one line is expected, since an unchanged
  // state is not logged.
  EXPECT_EQ(countOf(o.substr(m), "[MOST] comm state 2\n"), 1u);
  EXPECT_EQ(o.find("LINK ", m), kNpos);

  r.cmd("comm 5");
  // Searched from m2, after the second mark, so that only the change caused by the last state 5
  // can match.
  size_t notOk = r.wait("LINK comm-not-ok\n", m2);
  ASSERT_NE(notOk, kNpos) << r.out();
  EXPECT_NE(r.out().find("[MOST] link comm-not-ok\n", m2), kNpos);
  // comm-not-ok does not stop sending.
  r.driver.writeLine("send 0 2 0 0110 0 31 01 400 0 65535 -");
  EXPECT_NE(r.wait("DRIVER send -> true", notOk), kNpos);
  r.cmd("comm 2");
  EXPECT_NE(r.wait("LINK up\n", notOk), kNpos);
}

// The route and the key are there to give the client something to send: had it ignored the
// refusal, the log would show a subscription to the communication state and a key request. The
// device address in the refusing answer is still taken over and reported.
TEST(MostLink, ARefusedRegistrationRegistersNothingAndSendsNothing) {
  BusRun r({"clientid refuse"});
  r.start({"--route", "31:-1:-1:-1", "--listener", "--key", "3101", "--mark"});
  size_t refused = r.wait("LINK refused\n");
  ASSERT_NE(refused, kNpos) << r.out();
  // 4294967295 is 0xFFFFFFFF, the client id that stands for a refusal, printed in decimal.
  EXPECT_NE(r.out().find("[MOST] registered: clientId=4294967295 deviceId=0x0180  (REGISTRATION "
                         "REFUSED)\n"),
            kNpos);
  r.driver.writeLine("send 0 2 0 0110 0 31 01 400 0 65535 01");
  ASSERT_NE(r.wait("DRIVER send -> false", refused), kNpos);
  // Both lines in one search text: the reason must stand directly before the result, with nothing
  // printed between them.
  EXPECT_NE(r.out().find("[MOST] send: link not up\nDRIVER send -> false"), kNpos);
  // Marks are answered even now, because the message notifications are subscribed at the attach
  // and do not depend on the registration answer.
  ASSERT_NE(r.mark(1, refused), kNpos);
  r.driver.writeLine("state");
  EXPECT_NE(r.wait("DRIVER state refused device 0x0180"), kNpos);
  std::string log = r.simLog();
  EXPECT_EQ(log.find("subscribe 0xc0000000"), kNpos) << log;
  EXPECT_EQ(log.find("keys"), kNpos);
  EXPECT_EQ(log.find("request 2 "), kNpos);
}

// A registration answer triggers the state subscription and the key request once per connection.
// Key 3101 is given twice but sent once, hence count=2 for three arguments. After a drop both are
// sent again under the new client id.
TEST(MostLink, ASecondAnswerRegistersNothingMoreAndADropRegistersAgain) {
  BusRun r({"clientid 7"});
  r.start({"--route", "31:-1:-1:-1", "--key", "3101", "--key", "3102", "--key", "3101", "--mark"});
  ASSERT_GE(r.bus.waitLog("conn 1 keys client=7 count=2 0x3101 0x3102", 20000), 0) << r.out();
  size_t first = r.wait("[MOST] registerDevCtrls sent (2 keys)\n");
  ASSERT_NE(first, kNpos);
  // A second answer equal to the first: 07000000 is client 7, 8001 is device 0x0180, both
  // little-endian, then two zero bytes.
  r.cmd("raw 1 0x80000000 0700000080010000");
  size_t second = r.wait("[MOST] registered: clientId=7 deviceId=0x0180\n", first);
  ASSERT_NE(second, kNpos) << r.out();
  // A sent message orders the check after anything the second answer could have sent.
  r.driver.writeLine("send 0 2 0 0110 0 31 01 400 0 65535 -");
  ASSERT_GE(r.bus.waitLog("conn 1 message client=7", 20000), 0);
  std::string log = r.simLog();
  EXPECT_EQ(countOf(log, "subscribe 0xc0000000"), 1u) << log;
  EXPECT_EQ(countOf(log, " keys client="), 1u);
  EXPECT_EQ(countOf(r.out(), "registerDevCtrls sent"), 1u);
  EXPECT_EQ(r.bus.keysOf(1), (std::vector<uint16_t>{0x3101, 0x3102}));

  r.bus.dropClient(1);
  size_t detached = r.wait("[MOST] detached from the server\n", second);
  ASSERT_NE(detached, kNpos) << r.out();
  // Searched from `second` and not from `detached`, so the test does not depend on which of the
  // two lines is printed first.
  EXPECT_NE(r.wait("[MOST] link detached\n", second), kNpos);
  // The library reconnects; the client registers anew with a new request 15.
  ASSERT_GE(r.bus.waitLog("conn 2 keys client=8 count=2 0x3101 0x3102", 20000), 0) << r.simLog();
  log = r.simLog();
  // The name as a DSI string: length 4, which counts the closing zero, then 64 72 76 00 for "drv".
  EXPECT_NE(log.find("conn 2 request 15 len=8 data=0400000064727600"), kNpos) << log;
  // Counted over the whole log: one for each of the two connections.
  EXPECT_EQ(countOf(log, "subscribe 0xc0000000"), 2u);
  EXPECT_NE(r.wait("[MOST] registered: clientId=8 deviceId=0x0180\n", detached), kNpos);
  EXPECT_NE(r.wait("[MOST] link up\n", detached), kNpos);
}

// Only a route or a tap counts as a consumer. An info tap, a key or a link listener alone leaves
// the client unconnected, and start() still returns true, so a caller cannot tell this from the
// return value.
TEST(MostLink, WithoutARouteOrTapNothingConnects) {
  for (auto args : {std::vector<std::string>{"--infotap"},
                    std::vector<std::string>{"--key", "3101", "--listener"}}) {
    BusRun r;
    r.start(args);
    ASSERT_NE(r.wait("DRIVER start -> true"), kNpos) << r.out();
    r.driver.writeLine("exit");
    // Waiting for the process to end makes the output complete, so that the checks for missing
    // lines below cover the whole run.
    EXPECT_EQ(r.driver.wait(20000), 0);
    std::string o = r.out();
    EXPECT_NE(o.find("[MOST] no consumer attached: client not started\nDRIVER start -> true"),
              kNpos)
        << o;
    EXPECT_EQ(o.find("[MOST] opening"), kNpos);
    EXPECT_EQ(o.find("[DsiClient]"), kNpos);
    EXPECT_EQ(r.simLog().find("connected"), kNpos);
  }
}

TEST(MostSend, ResolvesOwnAddressAndIdAndPadsTheRequest) {
  // One send line and its three traces. In the first case source 0 becomes 0x0180 (bytes 8001) and
  // tag 65535 becomes client id 7; the length is 4 for the id + 32 header + 5 payload + 3 padding
  // = 44. The second keeps its explicit source and tag and needs no padding: 36. The third shows
  // that 65534 is an ordinary tag, sent as feff0000; 1 payload byte takes 3 of padding: 40.
  struct Case {
    const char* send;
    const char* request;
    const char* decoded;
    const char* tx;
  } cases[] = {
      {"send 0 2 0 0110 0 31 01 400 0 65535 0102030405",
       "request 2 len=44 data=07000000" "00000000" "02000000" "00000000" "1001" "8001" "31" "01"
       "0004" "00" "000000" "07000000" "05000000" "0102030405" "000000",
       "message client=7 tx=0 var=2/0 0180->0110 31/01 fkt=400 op=0 tag=7 len=5 "
       "payload=0102030405",
       "[MOST] TX 0180->0110 31/01 fkt=400 op=0 tx=0 var=2/0 tag=7 len=5\n"},
      {"send 1 2 3 0110 0199 31 01 400 c 5 -",
       "request 2 len=36 data=07000000" "01000000" "02000000" "03000000" "1001" "9901" "31" "01"
       "0004" "0c" "000000" "05000000" "00000000",
       "message client=7 tx=1 var=2/3 0199->0110 31/01 fkt=400 op=C tag=5 len=0 payload=",
       "[MOST] TX 0199->0110 31/01 fkt=400 op=C tx=1 var=2/3 tag=5 len=0\n"},
      {"send 0 2 0 0110 0 31 02 401 1 65534 aa",
       "request 2 len=40 data=07000000" "00000000" "02000000" "00000000" "1001" "8001" "31" "02"
       "0104" "01" "000000" "feff0000" "01000000" "aa" "000000",
       "message client=7 tx=0 var=2/0 0180->0110 31/02 fkt=401 op=1 tag=65534 len=1 payload=aa",
       "[MOST] TX 0180->0110 31/02 fkt=401 op=1 tx=0 var=2/0 tag=65534 len=1\n"},
  };
  BusRun r({"clientid 7"});
  r.start({"--route", "31:-1:-1:-1"});
  size_t at = r.wait("[MOST] link up\n");
  ASSERT_NE(at, kNpos) << r.out();
  for (auto& c : cases) {
    SCOPED_TRACE(c.send);
    r.driver.writeLine(c.send);
    size_t sent = r.wait("DRIVER send -> true", at);
    ASSERT_NE(sent, kNpos) << r.out();
    // Looked up without waiting: the TX line has to be in the output by the time the result of
    // send() is printed.
    EXPECT_NE(r.out().find(c.tx, at), kNpos) << r.out().substr(at);
    EXPECT_GE(r.bus.waitLog(c.request, 20000), 0) << r.simLog();
    EXPECT_GE(r.bus.waitLog(c.decoded, 20000), 0) << r.simLog();
    // The next case searches after this result, otherwise its wait would be met by this case's
    // line at once.
    at = sent;
  }
}

namespace {

// Hex text of n bytes counting up from `from`, wrapping after ff. Pieces that continue each other
// join without a seam: 10 bytes from 0, 20 from 10 and 5 from 30 equal hexBytes(35), which is how
// the joined payload is checked for order and completeness.
std::string hexBytes(size_t n, int from = 0) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", static_cast<unsigned>((from + i) & 0xFF));
    s += b;
  }
  return s;
}

struct Row {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> present;  // in the driver's output for this row, in this order
  std::vector<std::string> absent;
  // The mark's own message is added by the loop and must not be included here. The names must be
  // spelled as the mark line prints them, because the comparison walks the printed counters.
  std::map<std::string, long> delta;  // counters that change (all others stay)
};

}  // namespace

// Each row's bus lines, then a mark: the row's output lies between two marks, and the counters'
// differences are the row's (plus the mark message itself: one normal routed message).
TEST(MostReceive, ClassifiesJoinsAndDeliversThroughTheBus) {
  const std::string seg = "message 0180 0110 31.01 400 c tx=1 ";
  std::vector<std::string> interleaved;
  std::vector<std::string> joinedViews;
  // Nine messages are opened before one is finished, one more than the eight slots. Tag 19 takes
  // the slot of tag 11, the oldest, so the last segment of 11 finds nothing to join. That makes 18
  // messages, 8 joined and 1 lost: the eviction and the orphaned segment together count as one
  // loss.
  for (int t = 11; t <= 19; ++t) interleaved.push_back(seg + "var=2/19 tag=" + std::to_string(t) + " 0a");
  for (int t = 11; t <= 19; ++t) interleaved.push_back(seg + "var=2/21 tag=" + std::to_string(t) + " 0b");
  // Tags 12 to 19 arrive complete, each as 0a and 0b, so len=2. A joined view carries varB 0 in
  // place of the segment's 19 or 21, while tx stays 1.
  for (int t = 12; t <= 19; ++t)
    joinedViews.push_back("ROUTE 0 tx=1 var=2/0 0110->0180 31/01 fkt=400 op=C tag=" +
                          std::to_string(t) + " len=2 ");
  // The order of the rows matters. First-occurrence lines are capped per process, so a row that
  // expects such a line must come before the cap is used up; the interleaved row alone offers 18
  // routed segments. A bad message raises only "bad", not "msgs". The tap sees every single
  // segment, also of a message that is later dropped: 2000 + 2000 + 96 = 4096 is delivered, one
  // byte more is not.
  const Row rows[] = {
      {"31 bytes", {"raw 1 0x80000001 " + hexBytes(31)}, {}, {"TAP", "ROUTE"}, {{"bad", 1}}},
      {"length claims more than follows",
       {"message 0180 0110 31.01 400 c claim=6 0102030405"}, {}, {"TAP", "ROUTE"}, {{"bad", 1}}},
      {"bytes after the claimed payload are ignored",
       {"message 0180 0110 31.01 400 c claim=3 0102030405"},
       {"TAP normal tx=0 var=2/0 0110->0180 31/01 fkt=400 op=C tag=0 len=3 ", "data=010203\n",
        "ROUTE 0 tx=0 var=2/0 0110->0180 31/01 fkt=400 op=C tag=0 len=3 ", "data=010203\n"},
       {},
       {{"msgs", 1}, {"normal", 1}, {"routed", 1}}},
      {"varA 1 is noinfo whatever tx and varB say, and routed",
       {"message 0180 0110 31.01 400 c tx=1 var=1/20 01"},
       {"[MOST] first noinfo #1: tx=1 var=1/20 0110->0180 31/01 fkt=400 Status/Result(C) tag=0 "
        "len=1\n",
        "[MOST] routed function in class noinfo: tx=1 var=1/20", "TAP noinfo", "ROUTE 0 tx=1 var=1/20"},
       {},
       {{"msgs", 1}, {"noinfo", 1}, {"routed", 1}, {"nonnormal", 1}}},
      {"tx 1 with varB 5 is txstatus, not delivered",
       {"message 0180 0110 31.01 400 c tx=1 var=2/5 01"},
       {"[MOST] routed function in class txstatus (not delivered): tx=1 var=2/5 0110->0180 31/01 "
        "fkt=400 Status/Result(C) tag=0 len=1\n",
        "TAP txstatus"},
       {"ROUTE"},
       {{"msgs", 1}, {"txstatus", 1}, {"nonnormal", 1}}},
      {"varB 4 to 9 are txstatus, 3 and 10 normal, also with tx 1",
       {"message 0180 0110 31.01 400 c tx=0 var=2/3 01", "message 0180 0110 31.01 400 c tx=0 var=2/4 02",
        "message 0180 0110 31.01 400 c tx=0 var=2/9 03", "message 0180 0110 31.01 400 c tx=0 var=2/10 04",
        "message 0180 0110 31.01 400 c tx=1 var=2/9 05", "message 0180 0110 31.01 400 c tx=1 var=2/22 06"},
       {"TAP normal tx=0 var=2/3", "ROUTE 0 tx=0 var=2/3", "TAP txstatus tx=0 var=2/4",
        "TAP txstatus tx=0 var=2/9", "TAP normal tx=0 var=2/10", "ROUTE 0 tx=0 var=2/10",
        "TAP txstatus tx=1 var=2/9", "TAP normal tx=1 var=2/22", "ROUTE 0 tx=1 var=2/22"},
       {"ROUTE 0 tx=0 var=2/4", "ROUTE 0 tx=0 var=2/9", "ROUTE 0 tx=1 var=2/9"},
       {{"msgs", 6}, {"normal", 3}, {"txstatus", 3}, {"routed", 3}, {"nonnormal", 3}}},
      {"tx 0 with varB 20 is normal",
       {"message 0180 0110 31.01 400 c tx=0 var=2/20 01"},
       {"TAP normal tx=0 var=2/20", "ROUTE 0 tx=0 var=2/20"},
       {"routed function"},
       {{"msgs", 1}, {"normal", 1}, {"routed", 1}}},
      {"every matching route in order, one routed message",
       {"message 0180 0110 31.02 401 1 tag=4 ff"},
       {"ROUTE 0 tx=0 var=2/0 0110->0180 31/02 fkt=401 op=1", "ROUTE 1 tx=0 var=2/0 0110->0180 31/02 fkt=401 op=1"},
       {"ROUTE 2"},
       {{"msgs", 1}, {"normal", 1}, {"routed", 1}}},
      {"segments of 10, 20 and 5 bytes join into one view",
       {"segments 0180 0110 31.01 400 c tag=3 " + hexBytes(10) + " " + hexBytes(20, 10) + " " +
        hexBytes(5, 30)},
       {"TAP seg-first tx=1 var=2/19", "len=10", "TAP seg-middle tx=1 var=2/20", "len=20",
        "TAP seg-last tx=1 var=2/21", "len=5",
        "ROUTE 0 tx=1 var=2/0 0110->0180 31/01 fkt=400 op=C tag=3 len=35 ",
        "data=" + hexBytes(35) + "\n"},
       {"ROUTE 1"},
       {{"msgs", 3}, {"seg", 3}, {"routed", 1}, {"nonnormal", 3}, {"joined", 1}}},
      {"4096 bytes joined",
       {"segments 0180 0110 31.01 400 c tag=4 fill=2000 fill=2000 fill=96"},
       {"ROUTE 0 tx=1 var=2/0 0110->0180 31/01 fkt=400 op=C tag=4 len=4096 "},
       {},
       {{"msgs", 3}, {"seg", 3}, {"routed", 1}, {"nonnormal", 3}, {"joined", 1}}},
      {"4097 bytes dropped",
       {"segments 0180 0110 31.01 400 c tag=5 fill=2000 fill=2000 fill=97"},
       {"TAP seg-last"},
       {"ROUTE"},
       {{"msgs", 3}, {"seg", 3}, {"nonnormal", 3}, {"lost", 1}}},
      {"nine interleaved: the ninth takes the oldest's slot", interleaved, joinedViews,
       {"tag=11 len=2 "},
       {{"msgs", 18}, {"seg", 18}, {"routed", 8}, {"nonnormal", 18}, {"joined", 8}, {"lost", 1}}},
      {"a middle without a slot is lost",
       {seg + "var=2/20 tag=30 01"},
       {"TAP seg-middle"},
       {"ROUTE"},
       {{"msgs", 1}, {"seg", 1}, {"nonnormal", 1}, {"lost", 1}}},
      {"segments of an unmatched block are dropped without loss",
       {"segments 0180 0110 40.00 400 c tag=31 01 02"},
       {"TAP seg-first", "TAP seg-last"},
       {"ROUTE"},
       {{"msgs", 2}, {"seg", 2}}},
      {"segments without payload join into an empty view",
       {"segments 0180 0110 31.01 400 c tag=32 - -"},
       {"ROUTE 0 tx=1 var=2/0 0110->0180 31/01 fkt=400 op=C tag=32 len=0 "},
       {},
       {{"msgs", 2}, {"seg", 2}, {"routed", 1}, {"nonnormal", 2}, {"joined", 1}}},
  };
  BusRun r({"clientid 7"});
  // A route is fblock:inst:fkt:op, with -1 for any value. Route 0 takes all of block 31, route 1
  // only instance 02 with function 401, route 2 only instance 01 with op 5. So 31.02 401 reaches
  // routes 0 and 1, and 31.01 400 with op c reaches route 0 alone.
  r.start({"--route", "31:-1:-1:-1", "--route", "31:02:401:-1", "--route", "31:01:-1:5", "--tap",
           "--mark"});
  ASSERT_NE(r.waitUpAndSubscribed(), kNpos) << r.out();
  std::map<std::string, long> before, after;
  // Starts above the tags used in the rows, so a mark is easily told from a row's messages in the
  // output.
  uint32_t tag = 100;
  // Sets the baseline: the counters and the offset from which the first row is measured.
  size_t at = r.mark(tag++, 0, &before);
  ASSERT_NE(at, kNpos) << r.out();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (auto& l : row.lines) r.cmd(l);
    size_t end = r.mark(tag++, at, &after);
    ASSERT_NE(end, kNpos) << r.out().substr(at);
    std::string chunk = r.out().substr(at, end - at);
    // Up to the mark's own lines.
    size_t own = chunk.find("0110->0180 EE/00");
    // Cuts at the start of the first line that shows the mark's header. If no line break precedes
    // it, rfind gives npos, npos + 1 is 0, and the chunk becomes empty, as it should for a row
    // that printed nothing.
    if (own != kNpos) chunk = chunk.substr(0, chunk.rfind('\n', own) + 1);
    size_t pos = 0;
    for (auto& p : row.present) {
      size_t next = chunk.find(p, pos);
      EXPECT_NE(next, kNpos) << p << "\n" << chunk;
      // Moves to the start of the match and not past it, so the next text may lie on the same
      // line, as "len=10" does after "TAP seg-first". Two equal neighbouring entries would
      // therefore both be met by one line.
      if (next != kNpos) pos = next;
    }
    for (auto& a : row.absent) EXPECT_EQ(chunk.find(a), kNpos) << a << "\n" << chunk;
    // Between two marks' handlers exactly one mark message is counted, whether a counter is raised
    // before or after the handler runs. The three-segment row thus expects msgs 1 + 3 = 4 and
    // routed 1 + 1 = 2.
    std::map<std::string, long> expect = {{"msgs", 1}, {"normal", 1}, {"routed", 1}};
    for (auto& [k, v] : row.delta) expect[k] += v;
    for (auto& [k, v] : after) {
      if (k == "MARK") continue;
      // A counter named neither above nor in the row is created as 0 by expect[k], so it must not
      // have moved.
      EXPECT_EQ(v - before[k], expect[k]) << k;
    }
    before = after;
    at = end;
  }
  // The first-occurrence lines stop at four per class and sixteen for routed classes.
  std::string o = r.out();
  for (const char* cls : {"normal", "seg-first", "seg-middle", "seg-last", "noinfo", "txstatus"}) {
    std::string first = std::string("[MOST] first ") + cls + " #";
    EXPECT_LE(countOf(o, first), 4u) << cls;
  }
  EXPECT_NE(o.find("[MOST] first normal #4:"), kNpos);
  EXPECT_NE(o.find("[MOST] first seg-last #4:"), kNpos);
  EXPECT_EQ(o.find("#5:"), kNpos);
  // The rows bring 35 messages that match a route in a class other than normal, so the count of 16
  // shows the cap at work and not a lack of messages.
  EXPECT_EQ(countOf(o, "[MOST] routed function in class "), 16u);
}

// The info tap gets the raw bytes of a notification even when the client finds them too short to
// use, and for ids the client only subscribes to. MOST messages are kept from it.
TEST(MostReceive, InfoTapSeesEveryNotificationButMessages) {
  BusRun r({"clientid 7", "device 0110 31.01 40.02"});
  r.start({"--route", "31:-1:-1:-1", "--infotap", "--mark"});
  ASSERT_NE(r.waitUpAndSubscribed(), kNpos) << r.out();
  size_t at = r.mark(1, 0);
  ASSERT_NE(at, kNpos);
  std::string o = r.out();
  EXPECT_NE(o.find("INFO id=0x80000000 len=8 data=0700000080010000\n"), kNpos) << o;
  // Count 2, then four bytes per entry: 1001 01 31 is address 0x0110, instance 1, block 31, and
  // 1001 02 40 is the same address with instance 2, block 40. Together 4 + 2 * 4 = 12 bytes.
  EXPECT_NE(o.find("INFO id=0xc0000001 len=12 data=02000000100101311001024" "0\n"), kNpos) << o;
  EXPECT_NE(o.find("INFO id=0xc0000000 len=4 data=02000000\n"), kNpos) << o;
  EXPECT_EQ(o.find("INFO id=0x80000001"), kNpos);
  // Short registration answers and communication states reach only the info tap.
  r.cmd("raw 1 0x80000000 0900000080");
  r.cmd("raw 1 0xC0000000 050000");
  r.cmd("raw 1 0x80000004 abcdef");
  size_t end = r.mark(2, at);
  ASSERT_NE(end, kNpos);
  std::string chunk = r.out().substr(at, end - at);
  EXPECT_NE(chunk.find("INFO id=0x80000000 len=5 data=0900000080\n"), kNpos) << chunk;
  EXPECT_NE(chunk.find("INFO id=0xc0000000 len=3 data=050000\n"), kNpos);
  EXPECT_NE(chunk.find("INFO id=0x80000004 len=3 data=abcdef\n"), kNpos);
  EXPECT_EQ(chunk.find("[MOST] registered"), kNpos);
  EXPECT_EQ(chunk.find("[MOST] comm state"), kNpos) << chunk;
}

// Runs the same start with and without the raw log. Comparing "was found" with `raw` demands the
// lines in one run and forbids them in the other.
TEST(MostLink, RawLogShowsTheConnectionsReceiveDumpAndSubscriptions) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw log" : "quiet");
    BusRun r({"clientid 7"});
    std::vector<std::string> args = {"--route", "31:-1:-1:-1", "--mark"};
    if (raw) args.push_back("--rawlog");
    r.start(args);
    ASSERT_NE(r.waitUpAndSubscribed(), kNpos) << r.out();
    // The answered mark shows that the start-up traffic is over, so a line missing from the output
    // is really not logged.
    ASSERT_NE(r.mark(1, 0), kNpos);
    std::string o = r.out();
    EXPECT_EQ(o.find("[DsiClient] setNotification(0xc0000002)\n") != kNpos, raw) << o;
    EXPECT_EQ(o.find("[DsiClient] RX type=0x4 id=0x80000000 seq=1 len=8: 07 00 00 00 80 01 00 00\n") !=
                  kNpos,
              raw)
        << o;
    // Requests are logged either way.
    EXPECT_NE(o.find("[DsiClient] TX request id=0xf payload=8 bytes -> send rc=0\n"), kNpos);
  }
}

// A started client that is destroyed: the destructor waits for the callback it meets in flight,
// and nothing its connection brings afterwards (a message, a notification, a drop and the new
// attach) reaches the freed client; the program goes on.
TEST(MostLink, ADestroyedClientIsReachedByNothingItsConnectionBrings) {
  BusRun r({"clientid 7", "device 0110 31.01"});
  r.start({"--tap", "--infotap", "--listener", "--route", "31:-1:-1:-1"});
  ASSERT_NE(r.waitUpAndSubscribed(), kNpos) << r.out();
  // Block EF makes the driver's tap hold. Waiting for "TAP held" ensures that the callback is
  // running when the destroy command arrives; without it the destructor might meet no callback and
  // the test would prove nothing.
  r.cmd("message 0180 0110 ef.00 1 c -");
  ASSERT_NE(r.wait("TAP held\n"), kNpos) << r.out();
  r.driver.writeLine("destroy");
  size_t destroyed = r.wait("DRIVER destroyed\n");
  ASSERT_NE(destroyed, kNpos) << r.out();
  size_t released = r.out().find("TAP released\n");
  // If the tap was never released, find gives npos, which is larger than any offset, and the check
  // fails as well.
  EXPECT_LT(released, destroyed) << "the destructor did not wait for the tap\n" << r.out();

  r.cmd("message 0180 0110 31.01 1 c 0102");
  r.cmd("registry send");
  ASSERT_NE(r.wait("[DsiClient] data for a closed client: dropped\n", destroyed), kNpos) << r.out();
  // The library connects again by itself after a drop, which brings an attach for a client that no
  // longer exists.
  r.cmd("drop 1");
  ASSERT_NE(r.wait("[DsiClient] attach for a closed client: dropped\n", destroyed), kNpos)
      << r.out() << r.simLog();
  // The driver must still answer its input: the process has outlived the late notifications and
  // the new attach.
  r.driver.writeLine("state");
  ASSERT_NE(r.wait("DRIVER no client\n", destroyed), kNpos) << r.out();
  r.driver.writeLine("exit");
  EXPECT_EQ(r.driver.wait(10000), 0) << r.out();
  // Starts after the "destroyed" line, so the output of the held tap, printed before it, does not
  // count against the checks below.
  std::string after = r.out().substr(destroyed);
  for (const char* line : {"TAP ", "ROUTE ", "INFO ", "LINK ", "[MOST] "})
    EXPECT_EQ(after.find(line), kNpos) << line << "\n" << after;
}
