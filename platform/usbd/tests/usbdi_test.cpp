// The USB host library stand-in against the bus simulator on a thread: descriptors, pipes and the
// checks the library makes before anything reaches the bus.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "temp_dir.h"
#include "android_bus.h"
#include "usbd_wire.h"
#include "usbdi.h"

namespace {

struct Attached {
  vyn::test::TempDir tmp{"vyn-usbdi"};  // first: removed after the bus has stopped
  std::string dir;
  std::unique_ptr<sim::AndroidBus> bus;
  usbd_connection* conn = nullptr;
  usbd_device* dev = nullptr;

  explicit Attached(bool accessory) {
    dir = tmp.path();
    setenv("SIM_DIR", dir.c_str(), 1);
    sim::AndroidBusOptions o;
    o.dir = dir;
    o.accessoryAtStart = accessory;
    bus = std::make_unique<sim::AndroidBus>(o);
    std::string why;
    EXPECT_TRUE(bus->startThread(&why)) << why;
    usbd_connect_parm_t parm = {};
    parm.vusb = USB_VERSION;
    parm.vusbd = USBD_VERSION;
    parm.connect_wait = 1;
    EXPECT_EQ(usbd_connect(&parm, &conn), 0);
    usbd_device_instance_t inst = {};
    inst.path = 1;
    inst.devno = 2;
    inst.generation = 1;
    inst.config = 1;
    EXPECT_EQ(usbd_attach(conn, &inst, 0, &dev), 0);
  }
  // Opens the pipe of the accessory's endpoint number `index` (0 IN, 1 OUT); null on failure.
  usbd_pipe* bulkPipe(int index) {
    usbd_pipe* p = nullptr;
    usbd_endpoint_descriptor_t* e = usbd_endpoint_descriptor(dev, 1, 0, 0, index, nullptr);
    if (e == nullptr || usbd_open_pipe(dev, reinterpret_cast<usbd_descriptors_t*>(e), &p) != 0)
      return nullptr;
    return p;
  }
  ~Attached() {
    if (dev) usbd_detach(dev);
    if (conn) usbd_disconnect(conn);
    bus->stop();
  }
};

TEST(Usbdi, DescriptorsOfThePhoneAndOfTheAccessory) {
  {
    Attached a(false);
    ASSERT_NE(a.dev, nullptr);
    usbd_device_descriptor_t* d = usbd_device_descriptor(a.dev, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->idVendor, 0x22D9);
    EXPECT_EQ(d->idProduct, 0x2764);
    usbd_interface_descriptor_t* i = usbd_interface_descriptor(a.dev, 1, 1, 0, nullptr);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->bInterfaceClass, 0xFF);
    EXPECT_EQ(usbd_interface_descriptor(a.dev, 1, 2, 0, nullptr), nullptr);
    EXPECT_EQ(usbd_interface_descriptor(a.dev, 2, 0, 0, nullptr), nullptr);  // no configuration 2
  }
  Attached a(true);
  ASSERT_NE(a.dev, nullptr);
  EXPECT_EQ(usbd_device_descriptor(a.dev, nullptr)->idProduct, 0x2D00);
  usbd_endpoint_descriptor_t* e0 = usbd_endpoint_descriptor(a.dev, 1, 0, 0, 0, nullptr);
  usbd_endpoint_descriptor_t* e1 = usbd_endpoint_descriptor(a.dev, 1, 0, 0, 1, nullptr);
  ASSERT_NE(e0, nullptr);
  ASSERT_NE(e1, nullptr);
  EXPECT_EQ(e0->bEndpointAddress, 0x81);
  EXPECT_EQ(e1->bEndpointAddress, 0x01);
  EXPECT_EQ(e0->bmAttributes & 3, USB_ATTRIB_BULK);
  EXPECT_EQ(usbd_endpoint_descriptor(a.dev, 1, 0, 0, 2, nullptr), nullptr);
  EXPECT_EQ(usbd_endpoint_descriptor(a.dev, 1, 0, 0, -1, nullptr), nullptr);
}

TEST(Usbdi, RefusesWhatCannotGoOnTheBus) {
  Attached a(true);
  ASSERT_NE(a.dev, nullptr);
  usbd_pipe* in = a.bulkPipe(0);
  usbd_pipe* out = a.bulkPipe(1);
  usbd_pipe* control = nullptr;
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(usbd_open_pipe(a.dev, reinterpret_cast<usbd_descriptors_t*>(
                                      usbd_device_descriptor(a.dev, nullptr)),
                           &control),
            0);
  usbd_pipe* other = nullptr;
  EXPECT_EQ(usbd_open_pipe(a.dev, reinterpret_cast<usbd_descriptors_t*>(
                                      usbd_interface_descriptor(a.dev, 1, 0, 0, nullptr)),
                           &other),
            EINVAL);
  EXPECT_EQ(other, nullptr);
  usbd_urb* urb = usbd_alloc_urb(nullptr);
  uint8_t buf[16] = {};
  // Set-up: a direction is required, an IN request needs the device-to-host type bit, data needs
  // a buffer.
  EXPECT_EQ(usbd_setup_vendor(urb, 0, 51, 0xC0, 0, 0, buf, 2), EINVAL);
  EXPECT_EQ(usbd_setup_vendor(urb, URB_DIR_IN, 51, 0x40, 0, 0, buf, 2), EINVAL);
  EXPECT_EQ(usbd_setup_vendor(urb, URB_DIR_OUT, 52, 0x40, 0, 0, nullptr, 2), EINVAL);
  EXPECT_EQ(usbd_setup_vendor(urb, URB_DIR_NONE, 53, 0x40, 0, 0, buf, 2), EINVAL);
  EXPECT_EQ(usbd_setup_bulk(urb, URB_DIR_NONE, buf, 4), EINVAL);
  // A bulk URB on the control pipe, or against the endpoint's direction.
  ASSERT_EQ(usbd_setup_bulk(urb, URB_DIR_IN | URB_SHORT_XFER_OK, buf, 4), 0);
  EXPECT_EQ(usbd_io(urb, control, nullptr, nullptr, 100), EINVAL);
  EXPECT_EQ(usbd_io(urb, out, nullptr, nullptr, 100), EINVAL);
  // A control request on a bulk pipe.
  ASSERT_EQ(usbd_setup_vendor(urb, URB_DIR_IN | URB_SHORT_XFER_OK, 51, 0xC0, 0, 0, buf, 2), 0);
  EXPECT_EQ(usbd_io(urb, in, nullptr, nullptr, 100), EINVAL);
  // The same request on the control pipe goes through: the accessory answers version 2.
  ASSERT_EQ(usbd_io(urb, control, nullptr, nullptr, 1000), 0);
  uint32_t status = 0, len = 0;
  usbd_urb_status(urb, &status, &len);
  EXPECT_EQ(status, USBD_STATUS_CMP);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[0], 2);
  usbd_free_urb(urb);
  usbd_close_pipe(in);
  usbd_close_pipe(out);
  usbd_close_pipe(control);
}

// Frames of the accessory's byte stream: the car's version request and the phone's answer.
const uint8_t kVersionRequest[10] = {0, 3, 0, 6, 0, 1, 0, 1, 0, 6};

// The accessory's two bulk pipes with a URB for each direction, freed at the end.
struct Bulk {
  usbd_pipe* in = nullptr;
  usbd_pipe* out = nullptr;
  usbd_urb* rx = usbd_alloc_urb(nullptr);
  usbd_urb* tx = usbd_alloc_urb(nullptr);
  uint8_t request[sizeof kVersionRequest];
  explicit Bulk(Attached& a) : in(a.bulkPipe(0)), out(a.bulkPipe(1)) {
    std::memcpy(request, kVersionRequest, sizeof request);
  }
  bool ok() const { return in != nullptr && out != nullptr && rx != nullptr && tx != nullptr; }
  ~Bulk() {
    usbd_free_urb(rx);
    usbd_free_urb(tx);
    if (in) usbd_close_pipe(in);
    if (out) usbd_close_pipe(out);
  }
};

struct Completion {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  static void on(usbd_urb*, usbd_pipe*, void* self) {
    auto* c = static_cast<Completion*>(self);
    std::lock_guard<std::mutex> g(c->m);
    c->done = true;
    c->cv.notify_all();
  }
};

// A transfer the bus completes at once comes back as its completion alone; one that waits for
// the phone is accepted first and completed later. Both end the same way for the caller.
TEST(Usbdi, BulkTransfersEndAlikeWhetherCompletedAtOnceOrLater) {
  Attached a(true);
  ASSERT_NE(a.dev, nullptr);
  Bulk b(a);
  ASSERT_TRUE(b.ok());
  usbd_pipe *in = b.in, *out = b.out;
  usbd_urb *rx = b.rx, *tx = b.tx;
  uint8_t buf[256] = {};
  uint8_t* request = b.request;
  uint32_t status = 0, len = 0;

  // 1. An IN with nothing to read yet: accepted, completed when the phone answers an OUT. It
  //    asks for the frame header only, so the rest of the answer stays queued.
  Completion c;
  ASSERT_EQ(usbd_setup_bulk(rx, URB_DIR_IN | URB_SHORT_XFER_OK, buf, 4), 0);
  ASSERT_EQ(usbd_io(rx, in, Completion::on, &c, 5000), 0);
  ASSERT_EQ(usbd_setup_bulk(tx, URB_DIR_OUT, request, sizeof kVersionRequest), 0);
  ASSERT_EQ(usbd_io(tx, out, nullptr, nullptr, 1000), 0);  // completed at once
  usbd_urb_status(tx, &status, &len);
  EXPECT_EQ(status, USBD_STATUS_CMP);
  EXPECT_EQ(len, sizeof kVersionRequest);
  {
    std::unique_lock<std::mutex> g(c.m);
    c.cv.wait(g, [&] { return c.done; });
  }
  usbd_urb_status(rx, &status, &len);
  EXPECT_EQ(status, USBD_STATUS_CMP);
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(buf[0], 0);  // control channel
  EXPECT_EQ(buf[1], 3);  // a whole message
  const unsigned rest = (buf[2] << 8) | buf[3];

  // 2. The rest of the answer is queued before the IN is issued: completed at once.
  std::memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(usbd_setup_bulk(rx, URB_DIR_IN | URB_SHORT_XFER_OK, buf, sizeof buf), 0);
  ASSERT_EQ(usbd_io(rx, in, nullptr, nullptr, 5000), 0);
  usbd_urb_status(rx, &status, &len);
  EXPECT_EQ(status, USBD_STATUS_CMP);
  ASSERT_EQ(len, rest);
  ASSERT_GE(len, 2u);
  EXPECT_EQ((buf[0] << 8) | buf[1], 2);  // version response

  // 3. Nothing comes: accepted, then ended by the bus at its time-out.
  ASSERT_EQ(usbd_setup_bulk(rx, URB_DIR_IN | URB_SHORT_XFER_OK, buf, sizeof buf), 0);
  ASSERT_EQ(usbd_io(rx, in, nullptr, nullptr, 50), 0);
  usbd_urb_status(rx, &status, &len);
  EXPECT_EQ(status, USBD_STATUS_CMP_ERR | USBD_STATUS_TIMEOUT);
  EXPECT_EQ(len, 0u);
}

// With USBD_SUBMIT_CPU set, the processor time of handing data transfers to the bus is summed per
// direction and written at the disconnect; control transfers are not counted.
TEST(Usbdi, SubmitTimesOfDataTransfersAreWrittenAtTheDisconnect) {
  vyn::test::TempDir report_dir("vyn-usbdi-submits");
  const std::string report = report_dir.file("submits");
  setenv("USBD_SUBMIT_CPU", report.c_str(), 1);
  {
    Attached a(true);
    ASSERT_NE(a.dev, nullptr);
    Bulk b(a);
    ASSERT_TRUE(b.ok());
    uint8_t buf[256] = {};
    ASSERT_EQ(usbd_setup_bulk(b.tx, URB_DIR_OUT, b.request, sizeof b.request), 0);
    ASSERT_EQ(usbd_io(b.tx, b.out, nullptr, nullptr, 1000), 0);
    for (int k = 0; k < 2; ++k) {  // the answer, then nothing until the bus's time-out
      ASSERT_EQ(usbd_setup_bulk(b.rx, URB_DIR_IN | URB_SHORT_XFER_OK, buf, sizeof buf), 0);
      ASSERT_EQ(usbd_io(b.rx, b.in, nullptr, nullptr, 50), 0);
    }
    usbd_pipe* control = nullptr;  // and a control transfer, not counted
    ASSERT_EQ(usbd_open_pipe(a.dev, reinterpret_cast<usbd_descriptors_t*>(
                                        usbd_device_descriptor(a.dev, nullptr)),
                             &control),
              0);
    ASSERT_EQ(usbd_setup_vendor(b.rx, URB_DIR_IN | URB_SHORT_XFER_OK, 51, 0xC0, 0, 0, buf, 2),
              0);
    ASSERT_EQ(usbd_io(b.rx, control, nullptr, nullptr, 1000), 0);
    usbd_close_pipe(control);
    EXPECT_TRUE(vyn::test::readFile(report).empty());  // written at the disconnect
  }
  unsetenv("USBD_SUBMIT_CPU");
  const std::string line = vyn::test::readFile(report);
  unsigned in_n = 9, out_n = 9;
  long long in_ns = -1, out_ns = -1;
  ASSERT_EQ(std::sscanf(line.c_str(), "in_submits=%u in_submit_ns=%lld out_submits=%u "
                                      "out_submit_ns=%lld\n",
                        &in_n, &in_ns, &out_n, &out_ns),
            4)
      << line;
  EXPECT_EQ(in_n, 2u);
  EXPECT_EQ(out_n, 1u);
  EXPECT_GT(in_ns, 0);
  EXPECT_GT(out_ns, 0);
}

// The bus's message stream however the socket cuts it: one message over many reads, many in one.
TEST(UsbdWire, AssemblerTakesMessagesWhateverTheCuts) {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> bodies = {{}, {1}, std::vector<uint8_t>(70000, 7), {2, 3}};
  for (size_t k = 0; k < bodies.size(); ++k) {
    std::vector<uint8_t> m = usbd_wire::encode(static_cast<uint8_t>(10 + k),
                                               static_cast<uint32_t>(100 + k), bodies[k]);
    stream.insert(stream.end(), m.begin(), m.end());
  }
  for (size_t cut : {size_t{1}, size_t{3}, size_t{4096}, size_t{70009}, stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(cut));
    usbd_wire::Assembler a;
    std::vector<usbd_wire::Msg> got;
    for (size_t at = 0; at < stream.size(); at += cut) {
      a.feed(stream.data() + at, std::min(cut, stream.size() - at));
      usbd_wire::Msg m;
      int r;
      while ((r = a.next(&m)) == 1) got.push_back(m);
      ASSERT_EQ(r, 0);
    }
    ASSERT_EQ(got.size(), bodies.size());
    for (size_t k = 0; k < bodies.size(); ++k) {
      EXPECT_EQ(got[k].type, 10 + k);
      EXPECT_EQ(got[k].seq, 100 + k);
      EXPECT_EQ(got[k].body, bodies[k]);
    }
  }
  // A length below the header or above the largest body is malformed.
  for (uint32_t len : {4u, usbd_wire::kMaxBody + 6}) {
    usbd_wire::Assembler a;
    const uint8_t head[9] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 1, 0, 0, 0, 1};
    a.feed(head, sizeof head);
    usbd_wire::Msg m;
    EXPECT_EQ(a.next(&m), -1) << len;
  }
}

TEST(Usbdi, AttachOfADeviceThatIsNotThereFails) {
  Attached a(false);
  usbd_device_instance_t inst = {};
  inst.path = 1;
  inst.devno = 9;
  inst.generation = 1;
  usbd_device* d = nullptr;
  EXPECT_EQ(usbd_attach(a.conn, &inst, 0, &d), ENODEV);
  EXPECT_EQ(d, nullptr);
  unsetenv("SIM_DIR");
  usbd_connect_parm_t parm = {};
  parm.vusb = USB_VERSION;
  parm.vusbd = USBD_VERSION;
  usbd_connection* c = nullptr;
  EXPECT_EQ(usbd_connect(&parm, &c), ESRCH);  // no stack
  parm.vusbd = USBD_VERSION + 1;
  EXPECT_EQ(usbd_connect(&parm, &c), EINVAL);  // a newer library than this one
}

}  // namespace
