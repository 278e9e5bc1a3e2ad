// The USB link against the simulated iPhone on the virtual bus (run on a thread of the test),
// through the real USB host library stand-in: the phone shapes it must take, the transfer
// primitive's results, the removal watch and the long waits on an injected clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cp_usb.h"
#include "cp_util.h"
#include "iphone.h"
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "usb_bus.h"
#include "wait_until.h"

namespace {

// Standard output (the link's log lines) into a file for the test's body; shown on a failure.
class CapturedOutput {
 public:
  explicit CapturedOutput(const std::string& path) : path_(path) {
    fflush(stdout);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // as the program has it
    saved_ = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 1);
    close(fd);
  }
  ~CapturedOutput() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    if (::testing::Test::HasFailure()) fprintf(stderr, "--- log:\n%s", text().c_str());
  }
  std::string text() const {
    fflush(stdout);  // lines of any thread that are still in the buffer
    return vyn::test::readFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

bool eventually(const std::function<bool()>& f, int ms = 10000) {
  return vyn::test::waitUntil(f, ms, 5);
}

// The injected clock for the long waits: a pause moves it on at once and takes a tenth of its
// time for real, so that the bus's own events still come in between.
std::atomic<uint64_t> g_fake{1000000};
int64_t fakeNow(void*) { return static_cast<int64_t>(g_fake.load()); }
void fakePause(unsigned ms) {
  g_fake += ms;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10 + 1));
}

// A bus on a thread with the iPhone (and maybe other devices); the link's lines captured.
struct Rig {
  vyn::test::TempDir tmp{"vyn-cpusb"};  // first: removed after the bus has stopped
  std::string dir = tmp.path();
  std::shared_ptr<sim::IphoneLink> link = std::make_shared<sim::IphoneLink>();
  std::unique_ptr<sim::UsbBus> bus;
  CapturedOutput out{dir + "/out.log"};

  explicit Rig(sim::IphoneOptions phone, sim::UsbBusOptions o = {},
               const std::array<uint8_t, 28>* ntb = nullptr) {
    setenv("SIM_DIR", dir.c_str(), 1);
    g_stop = 0;
    usb_set_clock(vyn_clock{fakeNow, nullptr}, fakePause);
    if (ntb) link->setNtbParameters(*ntb);
    phone.link = link;
    phone.returnMs = 50;
    o.dir = dir;
    o.makeMain = [phone] { return sim::makeIphone(phone); };
    bus = std::make_unique<sim::UsbBus>(o);
    std::string why;
    EXPECT_TRUE(bus->startThread(&why)) << why;
  }
  ~Rig() {
    usb_close(&g_usb);
    bus->stop();
    usb_set_clock(vyn_clock{}, nullptr);
    g_stop = 0;
  }
  std::string log() const { return out.text(); }
  std::string busLog() const { return vyn::test::readFile(dir + "/usb-sim.log"); }
};

std::array<uint8_t, 28> ntbWith(uint16_t formats, uint32_t inMax) {
  std::array<uint8_t, 28> p = sim::defaultNtbParameters();
  put16le(p.data() + 2, formats);
  put32le(p.data() + 4, inMax);
  return p;
}

struct Shape {
  const char* name;
  std::function<void(sim::IphoneOptions&)> phone;
  uint16_t formats;
  uint32_t inMax;
  // Expected:
  unsigned requests;   // 0x52 the phone got
  uint8_t config;
  uint32_t inSize;
  bool macFromPhone;
  bool formatRequest;  // 0x84 sent
};

TEST(CpUsb, PhoneShapes) {
  const Shape shapes[] = {
      {"plain", [](sim::IphoneOptions&) {}, 1, 16384, 1, 2, 16384, true, false},
      {"32-bit blocks offered", [](sim::IphoneOptions&) {}, 3, 16384, 1, 2, 16384, true, true},
      {"already switched", [](sim::IphoneOptions& p) { p.switched = true; }, 1, 16384, 0, 2,
       16384, true, false},
      {"two qualifying configurations",
       [](sim::IphoneOptions& p) { p.carplayConfigs = {{2, false}, {3, false}}; }, 1, 16384, 1,
       3, 16384, true, false},
      {"a data interface that is not comm + 1",
       [](sim::IphoneOptions& p) { p.carplayConfigs = {{2, false}, {3, true}}; }, 1, 16384, 1,
       2, 16384, true, false},
      {"in-max 8192", [](sim::IphoneOptions&) {}, 1, 8192, 1, 2, 8192, true, false},
      {"in-max 0", [](sim::IphoneOptions&) {}, 1, 0, 1, 2, 16384, true, false},
      {"in-max 65536", [](sim::IphoneOptions&) {}, 1, 65536, 1, 2, 16384, true, false},
      {"no MAC string", [](sim::IphoneOptions& p) { p.noMac = true; }, 1, 16384, 1, 2, 16384,
       false, false},
      {"stalled NCM requests", [](sim::IphoneOptions& p) { p.stallNcm = true; }, 3, 8192, 1, 2,
       16384, true, false},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    sim::IphoneOptions p;
    s.phone(p);
    std::array<uint8_t, 28> ntb = ntbWith(s.formats, s.inMax);
    Rig rig(p, {}, &ntb);
    ASSERT_EQ(usb_open(&g_usb, 5), 0) << rig.log();
    EXPECT_EQ(rig.link->carplayRequests(), s.requests);
    EXPECT_EQ(g_usb.config, s.config);
    EXPECT_EQ(g_usb.mux_iface, 1);
    EXPECT_EQ(g_usb.comm_iface, 2);
    EXPECT_EQ(g_usb.data_iface, 3);
    EXPECT_EQ(g_usb.in_size, s.inSize);
    EXPECT_EQ(g_usb.ncm_in.size, s.inSize + 2048);
    EXPECT_EQ(g_usb.ncm_out.size, s.inSize + 2048);
    EXPECT_EQ(g_usb.mux_in.size, 16384u);
    EXPECT_EQ(g_usb.ncm_notify.size, 64u);
    EXPECT_TRUE(g_usb.notify_ready);
    for (const usb_pipe* pp : {&g_usb.mux_in, &g_usb.mux_out, &g_usb.ncm_in, &g_usb.ncm_out,
                               &g_usb.ncm_notify})
      EXPECT_NE(pp->handle, nullptr);
    EXPECT_EQ(g_usb.mac_from_phone != 0, s.macFromPhone);
    if (s.macFromPhone) {
      const uint8_t want[6] = {0xbe, 0x2f, 0x40, 0xa1, 0xc6, 0xd3};
      EXPECT_TRUE(std::equal(want, want + 6, g_usb.mac));
    } else {
      EXPECT_EQ(g_usb.mac[0] & 3, 2);
      EXPECT_NE(rig.log().find("usb: no NCM MAC address in the descriptors"), std::string::npos);
    }
    const std::string requests = rig.link->requestLog();
    EXPECT_EQ(requests.find("request=84") != std::string::npos, s.formatRequest) << requests;
    if (p.stallNcm) {
      EXPECT_NE(rig.log().find("usb: no NCM parameters (-1 bytes)"), std::string::npos);
      EXPECT_NE(rig.log().find("usb: NCM input size 16384: not set"), std::string::npos);
    } else {
      EXPECT_NE(requests.find("ncm request=80 value=0 index=2 length=28 data= -> ok"),
                std::string::npos)
          << requests;
      char size[80];
      snprintf(size, sizeof size, "ncm request=86 value=0 index=2 length=4 data=%02x%02x%02x%02x",
               s.inSize & 0xFF, (s.inSize >> 8) & 0xFF, (s.inSize >> 16) & 0xFF, s.inSize >> 24);
      EXPECT_NE(requests.find(size), std::string::npos) << requests;
    }
    const std::string bl = rig.busLog();
    EXPECT_EQ(bl.find("carplay request") != std::string::npos, s.requests > 0);
  }
}

// The link after a plain start-up, for the transfer table.
struct OpenLink : Rig {
  explicit OpenLink(std::vector<sim::BulkFault> faults = {}) : Rig({}, options(faults)) {
    EXPECT_EQ(usb_open(&g_usb, 5), 0) << log();
  }
  static sim::UsbBusOptions options(std::vector<sim::BulkFault> f) {
    sim::UsbBusOptions o;
    o.bulkFaults = std::move(f);
    return o;
  }
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(k * 7 + 3);
  return v;
}

TEST(CpUsb, AnInReadThatTimesOutIsCollectedByTheNextCallWhateverItsSize) {
  struct Row {
    const char* name;
    std::vector<uint32_t> sizes;  // buffer of each collecting call
  };
  const Row rows[] = {
      {"a larger buffer", {16384}},
      {"smaller buffers", {100, 512, 388}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OpenLink l;
    std::vector<uint8_t> first(16384);
    uint32_t n = 99;
    EXPECT_EQ(usb_xfer(&g_usb.mux_in, first.data(), 16384, 20, &n), ETIMEDOUT);
    EXPECT_EQ(n, 0u);
    const std::vector<uint8_t> sent = pattern(1000);
    l.link->toHost(sim::IphoneLink::kMux, sent);
    std::vector<uint8_t> got;
    for (uint32_t size : row.sizes) {
      std::vector<uint8_t> buf(size);  // exactly that big: ASan sees any overflow
      ASSERT_EQ(usb_xfer(&g_usb.mux_in, buf.data(), size, 5000, &n), 0);
      ASSERT_LE(n, size);
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(got, sent);
    // Only the one transfer went to the bus.
    EXPECT_EQ(vyn::test::countOf(l.busLog(), "bulk in #"), 1u) << l.busLog();
  }
}

TEST(CpUsb, ErrorCompletionsAreEioWithTheBytesThatCame) {
  sim::BulkFault in;
  in.in = true;
  in.nth = 1;
  in.kind = sim::BulkFault::kError;
  in.bytes = 100;
  sim::BulkFault out;
  out.in = false;
  out.nth = 1;
  out.kind = sim::BulkFault::kError;
  out.bytes = 0;
  OpenLink l({in, out});
  const std::vector<uint8_t> sent = pattern(300);
  l.link->toHost(sim::IphoneLink::kMux, sent);
  std::vector<uint8_t> buf(16384);
  uint32_t n = 0;
  EXPECT_EQ(usb_xfer(&g_usb.mux_in, buf.data(), 16384, 5000, &n), EIO);
  ASSERT_EQ(n, 100u);
  EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 100, buf.begin()));
  EXPECT_EQ(usb_xfer(&g_usb.mux_out, buf.data(), 10, 5000, &n), EIO);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(g_stop.load(), 0);  // an error completion does not end the session
}

TEST(CpUsb, AWriteThatNeverEndsAfterItsAbortStopsTheSessionAndBlocksTheNext) {
  sim::BulkFault f;
  f.in = false;
  f.nth = 1;
  f.kind = sim::BulkFault::kHangNoAbort;
  OpenLink l({f});
  uint8_t data[10] = {1, 2, 3};
  uint32_t n = 0;
  EXPECT_EQ(usb_xfer(&g_usb.mux_out, data, sizeof data, 50, &n), EIO);
  EXPECT_EQ(g_stop.load(), 1);
  EXPECT_NE(l.log().find("usb: a write did not end after its abort; ending the session"),
            std::string::npos);
  // It is still queued: the next write is refused without touching the pipe.
  EXPECT_EQ(usb_xfer(&g_usb.mux_out, data, sizeof data, 50, &n), EIO);
  EXPECT_EQ(vyn::test::countOf(l.busLog(), "bulk out #"), 1u) << l.busLog();
}

TEST(CpUsb, AWriteThatTimesOutIsAbortedAndTimesOut) {
  sim::BulkFault f;
  f.in = false;
  f.nth = 1;
  f.kind = sim::BulkFault::kHang;
  OpenLink l({f});
  uint8_t data[10] = {};
  uint32_t n = 0;
  EXPECT_EQ(usb_xfer(&g_usb.mux_out, data, sizeof data, 50, &n), ETIMEDOUT);
  EXPECT_EQ(g_stop.load(), 0);
  EXPECT_EQ(usb_xfer(&g_usb.mux_out, data, sizeof data, 1000, &n), 0);  // the pipe is free
  EXPECT_EQ(n, sizeof data);
  EXPECT_EQ(l.link->takeFromHost(sim::IphoneLink::kMux).size(), sizeof data);
  uint8_t big[16385];
  EXPECT_EQ(usb_xfer(&g_usb.mux_out, big, sizeof big, 50, &n), EINVAL);  // above its buffer
}

TEST(CpUsb, TheRemovalWatchSeesOnlyTheIphone) {
  sim::UsbBusOptions o;
  o.before.push_back([] { return sim::makeOtherAppleDevice(); });
  Rig rig({}, o);
  ASSERT_EQ(usb_open(&g_usb, 5), 0) << rig.log();
  // The other Apple device (device 2, plugged first) got no request; the iPhone (3) did.
  EXPECT_EQ(rig.link->carplayRequests(), 1u);
  EXPECT_EQ(rig.busLog().find("no iPhone"), std::string::npos) << rig.busLog();
  EXPECT_NE(rig.busLog().find("carplay request dev=3"), std::string::npos) << rig.busLog();
  EXPECT_FALSE(usb_gone());
  rig.bus->requestUnplugDevice(2);
  // A fresh device after it: once its insertion is in, the removal before it was seen too.
  rig.bus->requestPlug();
  ASSERT_TRUE(eventually([&] { return rig.log().find("device 5 configuration 1") != std::string::npos; }));
  EXPECT_FALSE(usb_gone());
  rig.bus->requestUnplugDevice(4);  // the iPhone in its CarPlay configuration
  EXPECT_TRUE(eventually([] { return usb_gone(); }));
  EXPECT_EQ(vyn::test::countOf(rig.log(), "usb: the iPhone was unplugged"), 1u);
  uint8_t buf[16];
  uint32_t n = 0;
  EXPECT_EQ(usb_xfer(&g_usb.mux_in, buf, sizeof buf, 50, &n), EINVAL);
}

TEST(CpUsb, APhoneThatNeverReturnsFailsAfterFifteenSeconds) {
  sim::IphoneOptions p;
  p.noReturn = true;
  Rig rig(p);
  uint64_t start = g_fake;
  EXPECT_EQ(usb_open(&g_usb, 5), -1);
  const std::string log = rig.log();
  EXPECT_NE(log.find("usb: CarPlay request (vendor 0x52): result 0, 1 byte(s) back"),
            std::string::npos);
  EXPECT_NE(log.find("usb: no CarPlay configuration (multiplexor + NCM) after the request"),
            std::string::npos);
  // Settling (2 s) and the wait for the return (15 s) went by on the injected clock.
  EXPECT_GE(g_fake - start, 17000u);
}

TEST(CpUsb, NoIphoneAndNoStack) {
  {
    vyn::test::TempDir tmp("vyn-cpusb-none");
    setenv("SIM_DIR", tmp.path().c_str(), 1);
    CapturedOutput out(tmp.path() + "/out.log");
    EXPECT_EQ(usb_open(&g_usb, 1), -1);
    EXPECT_NE(out.text().find("usb: connection to the USB stack failed: "), std::string::npos);
    usb_close(&g_usb);
  }
  sim::UsbBusOptions o;
  o.pluggedAtStart = false;
  o.others = {"0781:5581"};
  Rig rig({}, o);
  EXPECT_EQ(usb_open(&g_usb, 3), -1);
  EXPECT_NE(rig.log().find("usb: waiting up to 3 s for an iPhone"), std::string::npos);
  EXPECT_NE(rig.log().find("usb: no iPhone"), std::string::npos);
}

TEST(CpUsb, IpodHandlerLines) {
  const struct {
    const char* line;
    long pid;
  } rows[] = {
      {"  1234 /usr/bin/io-usb-ipod -dipod busno=1 devno=2\n", 1234},
      {"1234 io-usb-ipod -dipod devno=2 busno=1", 1234},          // any order
      {"  1234 io-usb-ipod -dipod busno=01 devno=002\n", 1234},   // numbers, not text
      {"  1234 io-usb-ipod -dipod busno=10 devno=2\n", -1},       // another bus
      {"  1234 io-usb-ipod -dipod busno=1 devno=20\n", -1},       // another device
      {"  1234 io-usb-ipod -d ipod busno=1 devno=2\n", -1},
      {"  io-usb-ipod 1234 -dipod busno=1 devno=2\n", -1},        // no id first
      {"  1234 io-usb-ipod -dipod busno= devno=2\n", -1},
      {"  1234 io-usb-ipod -dipod busno=1\n", -1},
      {"  99999999999999999999 x -dipod busno=1 devno=2\n", -1},
      {"", -1},
  };
  for (const auto& r : rows) EXPECT_EQ(ipod_handler_pid(r.line, 1, 2), r.pid) << r.line;
}

}  // namespace
