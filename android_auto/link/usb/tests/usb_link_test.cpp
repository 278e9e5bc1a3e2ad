// The session and probe transports on the virtual bus, with the bus running on a thread of the
// test (the same library calls as the program; the faults are the bus's).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sandbox_rerun.h"
#include "temp_dir.h"
#include "android_bus.h"
#include "usb_link.h"

namespace {

using namespace vyn::usb;

// The request and the response differ in the sixth byte alone (1 against 2), so a test that reads
// the response back cannot mistake an echo of its own request for the phone's answer.
const uint8_t kVersionRequest[12] = {0, 3, 0, 8, 0, 1, 0, 1, 0, 7, 0, 0};
const uint8_t kVersionResponse[12] = {0, 3, 0, 8, 0, 2, 0, 1, 0, 7, 0, 0};

// A spec names the direction, the number of the transfer counted from 1, and the fault:
// "in:2:error:5" makes the second IN transfer end in an error after 5 bytes, and "out:1:refuse"
// makes the first OUT transfer fail at issue.
std::vector<sim::BulkFault> faults(const std::vector<std::string>& specs) {
  std::vector<sim::BulkFault> out;
  for (const auto& s : specs) {
    sim::BulkFault f;
    // A spec that does not parse fails the test without stopping it, and its entry is still added.
    EXPECT_TRUE(sim::parseBulkFault(s, &f)) << s;
    out.push_back(f);
  }
  return out;
}

// An accessory on the bus, attached, with both pipes open and a capture context.
class Accessory {
 public:
  // Each step runs only if the one before it succeeded, since ok_ short-circuits the chain. A
  // failed setup leaves the pipes null, which is why tests check ok() before they use the object.
  // A chunk of 5 makes the phone's answers arrive at most 5 bytes at a time.
  explicit Accessory(const std::vector<std::string>& bulkFaults, size_t chunk = 0) {
    dir_ = tmp_.path();
    // The bus and the environment of this process get the same directory, and both are set before
    // the first usbd call.
    setenv("SIM_DIR", dir_.c_str(), 1);
    sim::AndroidBusOptions o;
    o.dir = dir_;
    o.accessoryAtStart = true;
    o.bulkFaults = faults(bulkFaults);
    o.maxChunk = chunk;
    bus_ = std::make_unique<sim::AndroidBus>(o);
    std::string why;
    ok_ = bus_->startThread(&why);
    EXPECT_TRUE(ok_) << why;
    // This has to come before connect_and_attach, whose insertion callback compares each device
    // with these numbers. They replace the default vendor and product.
    set_target(1, 2, 0x18D1, 0x2D00);
    // The lines of the attach are held back and shown only if it fails. The capture ends before
    // any test begins its own, because gtest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    ok_ = ok_ && connect_and_attach(&link_) && open_accessory_pipes(link_, &in_, &out_);
    std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok_) << lines;
    // Index 0 is OUT and index 1 is IN in all three arrays, the same numbers that capture_transfer
    // takes as its direction.
    ctx_.urb[0] = usbd_alloc_urb(nullptr);
    ctx_.urb[1] = usbd_alloc_urb(nullptr);
    ctx_.pipe[0] = out_;
    ctx_.pipe[1] = in_;
    ctx_.buffer[0] = usbd_alloc(kTransferBufferSize);
    ctx_.buffer[1] = usbd_alloc(kTransferBufferSize);
  }
  // The order runs from the users of the bus to the bus itself: URBs and buffers, pipes, device
  // and connection, and the bus thread last, so that the library calls above it still have a bus
  // to talk to.
  ~Accessory() {
    for (int k = 0; k < 2; ++k) {
      usbd_free_urb(ctx_.urb[k]);
      usbd_free(ctx_.buffer[k]);
    }
    // A pipe is null when the constructor failed before or while opening it.
    if (in_) usbd_close_pipe(in_);
    if (out_) usbd_close_pipe(out_);
    release(&link_);
    bus_->stop();
    bus_.reset();
  }
  bool ok() const { return ok_; }
  CaptureContext* capture() { return &ctx_; }
  // The probe borrows the OUT URB and the OUT buffer of the capture context for both directions,
  // so a probe transfer and a capture OUT transfer must not overlap.
  ProbeContext probe() { return ProbeContext{ctx_.urb[0], in_, out_, ctx_.buffer[0]}; }
  usbd_pipe* in() { return in_; }
  usbd_pipe* out() { return out_; }
  std::string log() const { return vyn::test::readFile(dir_ + "/usb-sim.log"); }

  // One capture transfer; its output lines into *lines.
  bool transfer(int direction, std::vector<uint8_t>* data, std::string* lines) {
    // The size of *data is the number of bytes to send for OUT and the room offered for IN. On
    // success the vector shrinks to the bytes moved; on failure it keeps its size.
    size_t len = data->size();
    testing::internal::CaptureStdout();
    bool ok = capture_transfer(&ctx_, direction, data->data(), &len);
    *lines = testing::internal::GetCapturedStdout();
    if (ok) data->resize(len);
    return ok;
  }
  // One IN transfer received in place; the bytes copied out into *data for the comparison.
  bool receive(std::vector<uint8_t>* data, std::string* lines) {
    const uint8_t* at = nullptr;
    size_t len = 0;
    testing::internal::CaptureStdout();
    bool ok = capture_receive(&ctx_, data->size(), &at, &len);
    *lines = testing::internal::GetCapturedStdout();
    if (ok) {
      // The pointer must be the context's own IN buffer, which proves that nothing was copied. The
      // bytes are taken out here because the next IN transfer overwrites them.
      EXPECT_EQ(at, static_cast<const uint8_t*>(ctx_.buffer[1]));
      data->assign(at, at + len);
    }
    return ok;
  }
  bool send(const uint8_t* bytes, size_t n, std::string* lines) {
    std::vector<uint8_t> v(bytes, bytes + n);
    return transfer(0, &v, lines);
  }

 private:
  vyn::test::TempDir tmp_{"vyn-usblink"};  // first: removed after the bus has stopped
  std::string dir_;
  std::unique_ptr<sim::AndroidBus> bus_;
  Link link_;
  usbd_pipe* in_ = nullptr;
  usbd_pipe* out_ = nullptr;
  CaptureContext ctx_{};
  bool ok_ = false;
};

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The first two OUT transfers fail with no byte sent and the third succeeds. The first failure is
// printed while the retry count is still 0 and so lacks "(retry)"; the count is 2 at the success,
// hence "attempt 2".
TEST(UsbCapture, OutErrorWithNothingSentIsRetriedAfterAReset) {
  Accessory a({"out:1:error:0", "out:2:error:0"});
  ASSERT_TRUE(a.ok());
  std::string lines;
  ASSERT_TRUE(a.send(kVersionRequest, 12, &lines));
  EXPECT_EQ(lines,
            "AA_USB_OUT_FAILED rc=0 status=02000004 bytes=0\n"
            "AA_USB_OUT_FAILED rc=0 status=02000004 bytes=0 (retry)\n"
            "AA_USB_OUT_RECOVERED (attempt 2)\n");
  // One reset follows each of the two failures, on the OUT endpoint 01.
  EXPECT_EQ(count(a.log(), "reset-pipe dev=2 ep=01"), 2u) << a.log();
  // The phone got the request once and answers it whole.
  std::vector<uint8_t> in(65536);
  // 65536 is the largest length that is accepted; the vector comes back with the 12 bytes that
  // arrived.
  ASSERT_TRUE(a.transfer(1, &in, &lines));
  EXPECT_EQ(lines, "");
  EXPECT_EQ(in, std::vector<uint8_t>(kVersionResponse, kVersionResponse + 12));
}

TEST(UsbCapture, GivesUpAfterThreeRetriesOrWhenBytesWentOut) {
  {
    // Four faults use up the first attempt and its three retries. The fourth failure returns at
    // once, so no fifth transfer is tried.
    Accessory a({"out:1:error:0", "out:2:error:0", "out:3:error:0", "out:4:error:0"});
    ASSERT_TRUE(a.ok());
    std::string lines;
    EXPECT_FALSE(a.send(kVersionRequest, 12, &lines));
    EXPECT_EQ(lines,
              "AA_USB_OUT_FAILED rc=0 status=02000004 bytes=0\n"
              "AA_USB_OUT_FAILED rc=0 status=02000004 bytes=0 (retry)\n"
              "AA_USB_OUT_FAILED rc=0 status=02000004 bytes=0 (retry)\n"
              "AA_USB_OUT_FAILED rc=0 status=02000004 bytes=0 (retry)\n");
  }
  {
    // Part of the frame reached the phone: repeating it would send those bytes twice.
    Accessory a({"out:1:error:5"});
    ASSERT_TRUE(a.ok());
    std::string lines;
    EXPECT_FALSE(a.send(kVersionRequest, 12, &lines));
    EXPECT_EQ(lines, "AA_USB_OUT_FAILED rc=0 status=02000004 bytes=5\n");
    // The give-up comes before the reset in the retry loop, so the log shows none.
    EXPECT_EQ(count(a.log(), "reset-pipe"), 0u);
  }
  {
    // A refused issue is not an error completion: no retry.
    Accessory a({"out:1:refuse"});
    ASSERT_TRUE(a.ok());
    std::string lines;
    EXPECT_FALSE(a.send(kVersionRequest, 12, &lines));
    // Status and bytes are zero because no completion ever filled the record of this transfer.
    EXPECT_EQ(lines, "AA_USB_OUT_FAILED rc=5 status=00000000 bytes=0\n");
  }
}

// The first IN error brings nothing and is retried. The second brings 5 bytes, which count as a
// success, so the count stands at 1 and the line says "attempt 1". The next read delivers the
// other 7 bytes, and 5 + 7 gives the whole response of 12.
TEST(UsbCapture, InErrorWithDataKeepsTheDataAndLosesNothing) {
  Accessory a({"in:1:error:0", "in:2:error:5"});
  ASSERT_TRUE(a.ok());
  std::string lines;
  ASSERT_TRUE(a.send(kVersionRequest, 12, &lines));
  std::vector<uint8_t> first(65536);
  ASSERT_TRUE(a.transfer(1, &first, &lines));
  EXPECT_EQ(lines,
            "AA_USB_IN_FAILED rc=0 status=02000004 bytes=0\n"
            "AA_USB_IN_FAILED rc=0 status=02000004 bytes=5 (retry)\n"
            "AA_USB_IN_PARTIAL kept 5 bytes, endpoint cleared\n"
            "AA_USB_IN_RECOVERED (attempt 1)\n");
  std::vector<uint8_t> rest(65536);
  ASSERT_TRUE(a.transfer(1, &rest, &lines));
  EXPECT_EQ(lines, "");
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(first, std::vector<uint8_t>(kVersionResponse, kVersionResponse + 12));
}

TEST(UsbCapture, PartialDeliveriesAndRefusedArguments) {
  Accessory a({}, /*chunk=*/5);
  ASSERT_TRUE(a.ok());
  std::string lines;
  ASSERT_TRUE(a.send(kVersionRequest, 12, &lines));
  std::vector<uint8_t> got;
  // With chunks of 5 the 12 bytes arrive as 5, 5 and 2, hence three reads.
  for (int k = 0; k < 3; ++k) {
    std::vector<uint8_t> part(65536);
    ASSERT_TRUE(a.transfer(1, &part, &lines));
    EXPECT_LE(part.size(), 5u);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, std::vector<uint8_t>(kVersionResponse, kVersionResponse + 12));
  uint8_t buf[16] = {};
  // Two unknown directions, a zero length and a length one above the limit. All are turned down
  // before any transfer is issued, so buf is not touched.
  for (auto c : std::vector<std::pair<int, size_t>>{{2, 4}, {-1, 4}, {0, 0}, {1, 65537}}) {
    size_t len = c.second;
    EXPECT_FALSE(capture_transfer(a.capture(), c.first, buf, &len)) << c.first << " " << c.second;
  }
}

// The reader's form without the copy behaves as the copying one: the same bytes, retries, lines
// and failures, transfer by transfer.
TEST(UsbCapture, ReceivingInPlaceEqualsTheCopyingTransfer) {
  struct Case {
    std::vector<std::string> faults;
    size_t chunk;
    bool whole;  // the phone's answer arrives
  };
  // The cases cover an answer in pieces, a retry followed by a partial read, and an answer lost
  // after the first attempt and three retries all failed.
  const Case cases[] = {
      {{}, 5, true},
      {{"in:1:error:0", "in:2:error:5"}, 0, true},
      {{"in:1:error:0", "in:2:error:0", "in:3:error:0", "in:4:error:0"}, 0, false},
  };
  for (const Case& c : cases) {
    std::string seen[2];
    for (int in_place = 0; in_place < 2; ++in_place) {
      // Each pass gets a new bus, so the fault numbers count from 1 again and both passes meet the
      // same faults at the same transfers.
      Accessory a(c.faults, c.chunk);
      ASSERT_TRUE(a.ok());
      std::string lines;
      ASSERT_TRUE(a.send(kVersionRequest, 12, &lines));
      std::string& out = seen[in_place];
      // The transcript holds the printed lines, the result and the bytes of each transfer, and
      // stops at 12 bytes or at the first failure.
      for (size_t got = 0; got < 12;) {
        std::vector<uint8_t> part(65536);
        bool ok = in_place ? a.receive(&part, &lines) : a.transfer(1, &part, &lines);
        out += lines + (ok ? "ok " : "failed ");
        if (!ok) break;
        got += part.size();
        for (uint8_t b : part) out += std::to_string(b) + ",";
        out += "\n";
      }
      // The argument checks need to run once only, so they are tied to the in-place pass of the
      // failing case.
      if (in_place == 1 && !c.whole) {
        const uint8_t* at = nullptr;
        size_t len = 0;
        for (size_t limit : {size_t{0}, size_t{65537}})
          EXPECT_FALSE(capture_receive(a.capture(), limit, &at, &len)) << limit;
        EXPECT_FALSE(capture_receive(nullptr, 16, &at, &len));
        EXPECT_FALSE(capture_receive(a.capture(), 16, nullptr, &len));
        EXPECT_FALSE(capture_receive(a.capture(), 16, &at, nullptr));
      }
    }
    EXPECT_EQ(seen[1], seen[0]) << c.faults.size() << " faults, chunk " << c.chunk;
    // Equal transcripts alone would also pass if both forms failed alike, so the outcome is
    // compared with the expected one as well.
    EXPECT_EQ(seen[0].find("failed") == std::string::npos, c.whole) << seen[0];
  }
}

// The probe makes a single attempt per call and prints one line for it. The read returns 5 of the
// 12 bytes because of the chunk size, and that is a success.
TEST(UsbProbe, TransfersPrintTheirLineAndMoveBytes) {
  Accessory a({}, /*chunk=*/5);
  ASSERT_TRUE(a.ok());
  ProbeContext p = a.probe();
  std::vector<uint8_t> data(kVersionRequest, kVersionRequest + 12);
  size_t len = data.size();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(tls_transfer(&p, 0, data.data(), &len));
  uint8_t in[64];
  size_t inLen = sizeof in;
  ASSERT_TRUE(tls_transfer(&p, 1, in, &inLen));
  // A length above the buffer size is refused before the transfer, so the expected output has no
  // third line.
  size_t tooMuch = 65537;
  EXPECT_FALSE(tls_transfer(&p, 1, in, &tooMuch));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "AA_TLS_USB direction=out result=0 status=01000000 bytes=12\n"
            "AA_TLS_USB direction=in result=0 status=01000000 bytes=5\n");
  EXPECT_EQ(len, 12u);
  ASSERT_EQ(inLen, 5u);
  EXPECT_EQ(std::memcmp(in, kVersionResponse, 5), 0);
}

// The marker of an error completion lives in the head unit's folder: this part runs inside the
// sandbox (the outer test starts this binary there).
TEST(UsbCaptureMarker, ErrorCompletionLeavesTheMarkerAndTheNextStartClearsBothPipes) {
  VYN_IN_SANDBOX();
  // One failed attempt is enough: the send recovers on its retry, yet the marker stays behind for
  // the next start.
  Accessory a({"out:1:error:0"});
  ASSERT_TRUE(a.ok());
  std::string lines;
  ASSERT_TRUE(a.send(kVersionRequest, 12, &lines));
  struct stat st;
  ASSERT_EQ(stat(kUsbErrorMarker, &st), 0) << lines;
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  testing::internal::CaptureStdout();
  clear_pipes_after_error(a.in(), a.out());
  // The first call removed the marker, so this one must reset nothing and print nothing; the
  // single expected line checks that.
  clear_pipes_after_error(a.in(), a.out());  // nothing left to clear
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "AA_USB_PIPES_CLEARED after an earlier USB error: in=0 out=0\n");
  EXPECT_NE(stat(kUsbErrorMarker, &st), 0);
  // Endpoint 81 is the IN pipe. The failed send reset the OUT pipe alone, so this entry can only
  // come from clear_pipes_after_error.
  EXPECT_NE(a.log().find("reset-pipe dev=2 ep=81"), std::string::npos);
}

// The library reports one insertion and one removal per interface of a matching device, on its
// own thread, as the bus plugs and unplugs the phone.
std::mutex g_events_lock;
// Written by the library's thread and read by the test, always under g_events_lock. An entry is a
// sign, the device number and the interface: "+2/1" is the insertion of interface 1 of device 2.
std::vector<std::string> g_events;

void onInsert(usbd_connection*, usbd_device_instance_t* i) {
  std::lock_guard<std::mutex> g(g_events_lock);
  g_events.push_back("+" + std::to_string(i->devno) + "/" + std::to_string(i->iface));
}
void onRemove(usbd_connection*, usbd_device_instance_t* i) {
  std::lock_guard<std::mutex> g(g_events_lock);
  g_events.push_back("-" + std::to_string(i->devno) + "/" + std::to_string(i->iface));
}

// Waits up to 500 times 10 ms, about 5 seconds, for n events. On a timeout it returns what has
// arrived, so the caller's comparison shows which events are missing. The list is copied under the
// lock, and events beyond n are included.
std::vector<std::string> waitEvents(size_t n) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(g_events_lock);
      if (g_events.size() >= n) return g_events;
    }
    usleep(10000);
  }
  std::lock_guard<std::mutex> g(g_events_lock);
  return g_events;
}

TEST(UsbBusEvents, PlugAndUnplugReachTheCallbacksPerInterface) {
  vyn::test::TempDir tmp("vyn-usbplug");
  std::string dir = tmp.path();
  setenv("SIM_DIR", dir.c_str(), 1);
  sim::AndroidBusOptions o;
  o.dir = dir;
  o.pluggedAtStart = false;
  o.others = {"0781:5581"};  // a memory stick that the filter leaves out
  sim::AndroidBus bus(o);
  std::string why;
  ASSERT_TRUE(bus.startThread(&why)) << why;
  EXPECT_EQ(vyn::test::readFile(dir + "/usb-bus.txt"),
            "bus=1 dev=3 vid=0781 pid=5581 class=00 iface=0:08/06/50\n");
  {
    std::lock_guard<std::mutex> g(g_events_lock);
    // The list is global, so events of an earlier run in the same process would otherwise be
    // counted here.
    g_events.clear();
  }
  // Class, subclass and protocol are left open, so both interfaces of the phone match and each
  // gives its own event. The stick's vendor and product do not match.
  usbd_device_ident_t ident = {0x22D9, 0x2764, USBD_CONNECT_WILDCARD, USBD_CONNECT_WILDCARD,
                               USBD_CONNECT_WILDCARD};
  usbd_funcs_t funcs = {_USBDI_NFUNCS, onInsert, onRemove, nullptr};
  usbd_connect_parm_t parm = {};
  parm.vusb = USB_VERSION;
  parm.vusbd = USBD_VERSION;
  parm.ident = &ident;
  parm.funcs = &funcs;
  parm.connect_wait = 1;
  usbd_connection* c = nullptr;
  ASSERT_EQ(usbd_connect(&parm, &c), 0);
  // The plug is requested after the connection is made, so the insertions reach callbacks that are
  // already registered.
  bus.requestPlug();
  EXPECT_EQ(waitEvents(2), (std::vector<std::string>{"+2/0", "+2/1"}));
  EXPECT_NE(vyn::test::readFile(dir + "/usb-bus.txt").find("bus=1 dev=2 vid=22d9 pid=2764"),
            std::string::npos);
  bus.requestUnplug();
  // The list grows over the whole test, so the two insertions are still in front of the two
  // removals.
  EXPECT_EQ(waitEvents(4), (std::vector<std::string>{"+2/0", "+2/1", "-2/0", "-2/1"}));
  // The connection is closed while the bus still runs, the same order as in ~Accessory.
  usbd_disconnect(c);
  bus.stop();
  EXPECT_EQ(vyn::test::readFile(dir + "/usb-bus.txt"),
            "bus=1 dev=3 vid=0781 pid=5581 class=00 iface=0:08/06/50\n");
}

}  // namespace
