// The bus simulator spoken to in its own frames (as the DSI library stand-in does): greeting,
// registration, keys, delivery, scripted devices, the registry variants and the control socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <signal.h>

#include "carbus_sim.h"
#include "child_process.h"
#include "sandbox_runner.h"
#include "dsi_wire.h"
#include "temp_dir.h"

using vyn::sim::CarBus;
using vyn::sim::MostMsg;

namespace {

// Gives two lower-case digits per byte with no separator, so 0x07 becomes "07"; the expected
// strings in the tests are written in this form.
std::string hex(const std::vector<uint8_t>& v) {
  std::string s;
  char b[3];
  for (uint8_t x : v) {
    snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// Appends the value least significant byte first: 0x80000001 goes out as 01 00 00 80.
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
  // The top byte is widened before its shift because ids such as 0xC0000001 set bit 31, which a
  // plain int cannot take.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int connectTo(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The time-out applies to each wait for data, not to the whole read. Time-out, end of stream and
// error all give false, and bytes read before the failure are lost, so the stream cannot be picked
// up again in the middle of a frame.
bool readFull(int fd, uint8_t* p, size_t n, int timeoutMs) {
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, timeoutMs) != 1) return false;
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One client in the library's frames.
class WireClient {
 public:
  // Connects and greets at once. The greeting is two 32-bit words, then each name behind a
  // two-byte length without a terminator; the high length byte is fixed at 0, so a name may have
  // at most 255 bytes. EXPECT is used because googletest's fatal assertions cannot stand in a
  // constructor.
  explicit WireClient(const std::string& dir, const std::string& server = "DSYSMOSTServer") {
    fd_ = connectTo(dir + "/" + dsi_wire::kSocketName);
    EXPECT_GE(fd_, 0);
    std::vector<uint8_t> hello;
    put32(hello, 4);
    put32(hello, 4);
    for (const std::string& s : {server, std::string("MOSTSubSystemIntel")}) {
      hello.push_back(static_cast<uint8_t>(s.size()));
      hello.push_back(0);
      hello.insert(hello.end(), s.begin(), s.end());
    }
    frame(dsi_wire::kHello, hello);
  }
  ~WireClient() {
    if (fd_ >= 0) close(fd_);
  }
  // The length in front counts the kind byte and the body but not itself: a 4-byte body is
  // announced as 5. The ASSERT leaves only this function, so a caller carries on after a failed
  // write.
  void frame(uint8_t kind, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f;
    put32(f, static_cast<uint32_t>(body.size() + 1));
    f.push_back(kind);
    f.insert(f.end(), body.begin(), body.end());
    ASSERT_EQ(write(fd_, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  void subscribe(uint32_t id) {
    std::vector<uint8_t> b;
    put32(b, id);
    frame(dsi_wire::kSubscribe, b);
  }
  void request(uint32_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b;
    put32(b, id);
    put32(b, dsi_wire::kRequestType);
    put32(b, dsi_wire::kCommand);
    b.insert(b.end(), data.begin(), data.end());
    frame(dsi_wire::kRequest, b);
  }
  // The next frame: kind, and for a notification its id and data. False at the end or time-out.
  bool next(uint8_t* kind, uint32_t* id, std::vector<uint8_t>* data, int timeoutMs = 10000) {
    // A length of 0 is treated like the end of the stream, since even the shortest frame has its
    // kind byte.
    uint8_t len[4];
    if (!readFull(fd_, len, 4, timeoutMs)) return false;
    std::vector<uint8_t> body(get32(len));
    if (body.empty() || !readFull(fd_, body.data(), body.size(), timeoutMs)) return false;
    *kind = body[0];
    *id = 0;
    data->clear();
    // In a notification the kind is byte 0, the id starts at byte 5 and the data at byte 9. Other
    // frames, and shorter notifications, come back with id 0 and no data.
    if (*kind == dsi_wire::kNotify && body.size() >= 9) {
      *id = get32(body.data() + 5);
      data->assign(body.begin() + 9, body.end());
    }
    return true;
  }
  // Skips frames until notification `id`; its data, or "none".
  std::string waitNotify(uint32_t id, int timeoutMs = 10000) {
    // Skipped frames are gone for good, so a test has to wait for notifications in the order they
    // arrive. An empty notification gives "", which differs from "none".
    uint8_t kind;
    uint32_t got;
    std::vector<uint8_t> data;
    while (next(&kind, &got, &data, timeoutMs)) {
      if (kind == dsi_wire::kNotify && got == id) return hex(data);
    }
    return "none";
  }
  // Registers under `name`; the answer's data.
  std::string registerAs(const std::string& name) {
    // The length sent includes the terminating zero, but not the padding that fills the request to
    // a multiple of four. For "knob" that is 4 length bytes holding 5, then 5 name bytes, then 3
    // zeros: 12 bytes.
    std::vector<uint8_t> s;
    put32(s, static_cast<uint32_t>(name.size() + 1));
    s.insert(s.end(), name.begin(), name.end());
    s.push_back(0);
    while (s.size() % 4) s.push_back(0);
    // The registration is request 15 and its answer arrives as notification 0x80000000; anything
    // that comes in before it is dropped by the wait.
    request(15, s);
    return waitNotify(0x80000000);
  }
  // Reads until next() fails, then tells the two causes apart: a closed socket polls as readable
  // at once, while after a mere time-out the poll finds nothing and the result is false.
  bool closedByPeer() {
    uint8_t kind;
    uint32_t id;
    std::vector<uint8_t> d;
    while (next(&kind, &id, &d, 10000)) {
    }
    pollfd pf{fd_, POLLIN, 0};
    return poll(&pf, 1, 0) == 1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Body of a send request: the client id, then the encoded message, padded with zeros to a multiple
// of four bytes.
std::vector<uint8_t> request2(uint32_t client, const MostMsg& m) {
  std::vector<uint8_t> v;
  put32(v, client);
  std::vector<uint8_t> h = vyn::sim::encodeMost(m);
  v.insert(v.end(), h.begin(), h.end());
  while (v.size() % 4) v.push_back(0);
  return v;
}

// The directory is declared before the bus so that it exists when the bus is built and is removed
// only after the bus is destroyed. The script lines run before start(), so the set-up is complete
// before a client can connect.
struct Bus {
  vyn::test::TempDir dir{"vyn-simbus"};
  CarBus bus{dir.path()};
  explicit Bus(const std::vector<std::string>& script = {}) {
    for (auto& l : script) {
      std::string err;
      EXPECT_TRUE(bus.command(l, &err)) << l << ": " << err;
    }
    EXPECT_TRUE(bus.start());
  }
};

}  // namespace

TEST(CarBusSim, GreetsOnlyItsServerAndAnswersRegistration) {
  Bus b({"clientid 7", "address 0190"});
  // The refused connection still uses up a number: it is conn 1 in the log and the next client is
  // conn 2.
  WireClient bad(b.dir.path(), "OtherServer");
  EXPECT_TRUE(bad.closedByPeer());
  EXPECT_GE(b.bus.waitLog("conn 1 refused: unknown server", 5000), 0);

  WireClient c(b.dir.path());
  uint8_t kind;
  uint32_t id;
  std::vector<uint8_t> d;
  ASSERT_TRUE(c.next(&kind, &id, &d));
  EXPECT_EQ(kind, dsi_wire::kWelcome);
  // Unsubscribed, the registration answer still comes: {client id, the head unit's address}.
  EXPECT_EQ(c.registerAs("knob"), "0700000090010000");
  EXPECT_GE(b.bus.waitLog("conn 2 register name=knob -> client 7 device 0x0190", 5000), 0);
  WireClient second(b.dir.path());
  // Client ids count up from the scripted 7, so the second client gets 8. With refusal switched
  // on, the id is ffffffff while the address 0x0190 still follows.
  EXPECT_EQ(second.registerAs("x"), "0800000090010000");
  b.bus.setRefuse(true);
  WireClient third(b.dir.path());
  EXPECT_EQ(third.registerAs("y"), "ffffffff90010000");
}

// The registry data is a 32-bit count, then per entry the device address (low byte first),
// instance and function block: 10 01 01 31 is block 0x31, instance 1 of device 0x0110. "truncated"
// breaks off inside the second entry, "miscount" announces 4 entries but carries 2, and "missing"
// sends no registry at all.
TEST(CarBusSim, SubscriptionsBringTheCommunicationStateAndTheRegistry) {
  struct Case {
    const char* registry;
    const char* comm;
    std::string seen;  // notifications before the closing message, "id:data;"
  } cases[] = {
      {"normal", "2", "c0000001:02000000" "1001" "01" "31" "1001" "02" "40;c0000000:02000000;"},
      {"truncated", "5", "c0000001:02000000" "1001" "01" "31" "1001;c0000000:05000000;"},
      {"miscount", "none", "c0000001:04000000" "1001" "01" "31" "1001" "02" "40;"},
      {"missing", "2", "c0000000:02000000;"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.registry);
    Bus b({"device 0110 31.01 40.02", std::string("registry ") + k.registry,
           std::string("comm-at-subscribe ") + k.comm});
    WireClient c(b.dir.path());
    c.subscribe(0xC0000001);
    c.subscribe(0xC0000000);
    c.subscribe(0x80000001);
    // Waiting for the last subscription in the log makes sure that all three are in force before
    // the message is sent.
    ASSERT_GE(b.bus.waitLog("conn 1 subscribe 0x80000001", 5000), 0);
    // This message closes the sequence: the loop below can stop at its id, so a notification that
    // must not come is noticed without waiting for a time-out.
    ASSERT_TRUE(b.bus.command("message 0180 0110 31.01 1 c conn=1 -"));
    std::string seen;
    uint8_t kind;
    uint32_t id;
    std::vector<uint8_t> d;
    while (c.next(&kind, &id, &d) && id != 0x80000001) {
      if (kind != dsi_wire::kNotify) continue;
      char b8[16];
      snprintf(b8, sizeof b8, "%08x:", id);
      seen += b8 + hex(d) + ";";
    }
    EXPECT_EQ(id, 0x80000001u);
    EXPECT_EQ(seen, k.seen);
  }
}

TEST(CarBusSim, DeliversToTheTargetsClientsAndKeyHoldersOnce) {
  Bus b({"clientid 1"});
  WireClient a(b.dir.path()), k(b.dir.path()), other(b.dir.path());
  for (WireClient* c : {&a, &k, &other}) c->subscribe(0x80000001);
  ASSERT_EQ(a.registerAs("a"), "0100000080010000");
  ASSERT_EQ(k.registerAs("k"), "0200000080010000");
  ASSERT_EQ(other.registerAs("o"), "0300000080010000");
  std::vector<uint8_t> keys;
  put32(keys, 2);
  put32(keys, 2);
  // A key is the function block and instance in one 16-bit number, 0x31 and 0x01 giving 0x3101,
  // sent low byte first.
  keys.insert(keys.end(), {0x01, 0x31, 0x01, 0x31});  // 0x3101 twice: held once
  k.request(1, keys);
  // The keys and the message travel on different connections, which have no order between them, so
  // the keys must be in place before `a` sends.
  ASSERT_GE(b.bus.waitLog("conn 2 keys client=2 count=2 0x3101 0x3101", 5000), 0);
  EXPECT_EQ(b.bus.keysOf(2), (std::vector<uint16_t>{0x3101}));

  MostMsg m;
  m.target = 0x0110;  // a device, not the head unit
  m.source = 0x0180;
  m.fblock = 0x31;
  m.inst = 0x01;
  m.fkt = 0x400;
  m.payload = {0xAB};
  a.request(2, request2(1, m));
  std::string expect = hex(vyn::sim::encodeMost(m));
  EXPECT_EQ(k.waitNotify(0x80000001), expect);  // holds the key
  m.target = 0x0180;                            // to the head unit: every client, the sender too
  m.fblock = 0x32;
  a.request(2, request2(1, m));
  expect = hex(vyn::sim::encodeMost(m));
  // Each wait returns the first message that arrived on the connection. Getting block 0x32 here
  // shows that `a` did not get its own first message back, and for `k` that the first one came
  // only once in spite of the doubled key.
  EXPECT_EQ(a.waitNotify(0x80000001), expect);
  EXPECT_EQ(k.waitNotify(0x80000001), expect);
  EXPECT_EQ(other.waitNotify(0x80000001), expect);  // it never got the first one
  EXPECT_GE(b.bus.waitLog("conn 1 message client=1 tx=0 var=2/0 0180->0110 31/01 fkt=400 op=0 "
                          "tag=0 len=1 payload=ab", 5000), 0);
}

// Function 0x400 fits both the first rule and the catch-all, and the first has to win. Its "echo"
// puts the first two bytes of the call before the scripted data: 12 34 56 is answered with 12 34
// 0a 0b.
TEST(CarBusSim, ScriptedDevicesAnswerByRule) {
  Bus b({"clientid 3", "device 0110 31.01", "rule 0110 31 400 1 -> c 0a0b echo",
         "rule 0110 31 401 * -> silent", "rule 0110 31 * * -> f ee delay 30"});
  WireClient c(b.dir.path());
  c.subscribe(0x80000001);
  ASSERT_EQ(c.registerAs("p"), "0300000080010000");
  MostMsg m;
  m.target = 0x0110;
  m.source = 0x0180;
  m.fblock = 0x31;
  m.inst = 0x01;
  m.fkt = 0x400;
  m.op = 1;
  m.tag = 9;
  m.payload = {0x12, 0x34, 0x56};
  c.request(2, request2(3, m));
  MostMsg a;
  // An answer swaps target and source and keeps the tag of the call.
  a.target = 0x0180;
  a.source = 0x0110;
  a.fblock = 0x31;
  a.inst = 0x01;
  a.fkt = 0x400;
  a.op = 0x0C;
  a.tag = 9;
  a.payload = {0x12, 0x34, 0x0A, 0x0B};
  EXPECT_EQ(c.waitNotify(0x80000001), hex(vyn::sim::encodeMost(a)));
  m.fkt = 0x401;  // silent
  // No time is spent waiting for silence: the next notification has to be the answer for 0x402, so
  // an answer to this earlier call would show up in its place.
  c.request(2, request2(3, m));
  m.fkt = 0x402;  // the catch-all, later
  c.request(2, request2(3, m));
  a.fkt = 0x402;
  a.op = 0x0F;
  a.payload = {0xEE};
  EXPECT_EQ(c.waitNotify(0x80000001), hex(vyn::sim::encodeMost(a)));
}

TEST(CarBusSim, ControlSocketTakesScriptLinesAtRunTime) {
  Bus b({"clientid 5"});
  WireClient c(b.dir.path());
  c.subscribe(0x80000001);
  ASSERT_EQ(c.registerAs("p"), "0500000080010000");
  int ctl = connectTo(b.dir.file("carbus.ctl"));
  ASSERT_GE(ctl, 0);
  std::string lines =
      "bogus\n"
      "segments 0180 0110 31.01 400 c tag=2 0102 03\n"
      "message 0180 0110 31.01 400 c claim=9 01\n"
      "at 20 drop 1\n";
  // All four lines go out in one write, so the bus has to split them itself, and the bad first
  // line must not keep the others from running.
  ASSERT_EQ(write(ctl, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  std::string replies;
  uint8_t buf[256];
  while (std::count(replies.begin(), replies.end(), '\n') < 4) {
    // readFull() wants an exact count and the length of the replies is not known beforehand, so
    // they are read byte by byte up to the fourth newline.
    ASSERT_TRUE(readFull(ctl, buf, 1, 10000));
    replies.push_back(static_cast<char>(buf[0]));
  }
  EXPECT_EQ(replies, "error: unknown command bogus\nok\nok\nok\n");
  close(ctl);
  // The segments line becomes one message per data group, 0102 and then 03. Both carry the same tx
  // and tag and differ in varB and payload.
  MostMsg s;
  s.tx = 1;
  s.varB = 19;
  s.target = 0x0180;
  s.source = 0x0110;
  s.fblock = 0x31;
  s.inst = 0x01;
  s.fkt = 0x400;
  s.op = 0x0C;
  s.tag = 2;
  s.payload = {1, 2};
  EXPECT_EQ(c.waitNotify(0x80000001), hex(vyn::sim::encodeMost(s)));
  s.varB = 21;
  s.payload = {3};
  EXPECT_EQ(c.waitNotify(0x80000001), hex(vyn::sim::encodeMost(s)));
  MostMsg claim;
  claim.target = 0x0180;
  claim.source = 0x0110;
  claim.fblock = 0x31;
  claim.inst = 0x01;
  claim.fkt = 0x400;
  claim.op = 0x0C;
  claim.payload = {1};
  // The second argument matches the "claim=9" of the script line; the payload itself is only the
  // single byte 01.
  EXPECT_EQ(c.waitNotify(0x80000001), hex(vyn::sim::encodeMost(claim, 9)));
  EXPECT_TRUE(c.closedByPeer());  // the timed drop
  EXPECT_GE(b.bus.waitLog("conn 1 dropped", 5000), 0);
}

TEST(CarBusSimProgram, RunsItsScriptAndStopsOnSigterm) {
  vyn::test::TempDir dir("vyn-simprog");
  ASSERT_TRUE(vyn::test::writeFile(dir.file("bus.script"),
                                   "# a cluster that answers\nclientid 9\ndevice 0120 40.00\n"
                                   "rule 0120 40 * * -> c 01\n"));
  // "clientid" without its number is a bad line, so the program has to exit with 2 and name the
  // file and line before it starts listening.
  ASSERT_TRUE(vyn::test::writeFile(dir.file("bad.script"), "clientid\n"));
  vyn::test::ChildProcess bad;
  ASSERT_TRUE(bad.start({SIM_CARBUS, "--dir", dir.path(), "--script", dir.file("bad.script")}, {},
                        dir.file("bad.out")));
  EXPECT_EQ(bad.wait(20000), 2);
  EXPECT_NE(bad.output().find("bad.script:1: clientid <n>|refuse|accept"), std::string::npos)
      << bad.output();

  vyn::test::ChildProcess p;
  // This run takes its directory from SIM_DIR, the one above from --dir, so both ways are covered.
  ASSERT_TRUE(p.start({SIM_CARBUS, "--script", dir.file("bus.script")}, {"SIM_DIR=" + dir.path()},
                      dir.file("sim.out")));
  // The socket can be relied on only once this line is printed; connecting earlier would race the
  // program's start.
  ASSERT_NE(p.waitFor("vyn_sim_carbus: listening in " + dir.path()), std::string::npos)
      << p.output();
  {
    WireClient c(dir.path());
    c.subscribe(0xC0000001);
    // One entry: count 1, device 0x0120, instance 00, block 0x40.
    EXPECT_EQ(c.waitNotify(0xC0000001), "01000000200100" "40");
    EXPECT_EQ(c.registerAs("w"), "0900000080010000");
  }
  kill(p.pid(), SIGTERM);
  // Exit code 0 shows that the signal ended the main loop and the program shut down in order
  // instead of being killed by it.
  EXPECT_EQ(p.wait(20000), 0);
  EXPECT_NE(p.output().find("vyn_sim_carbus: stopped"), std::string::npos);
  std::string log = vyn::test::readFile(dir.file("carbus.log"));
  EXPECT_NE(log.find("conn 1 register name=w -> client 9 device 0x0180\n"), std::string::npos)
      << log;
}
