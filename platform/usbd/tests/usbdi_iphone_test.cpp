// The USB host library stand-in against the simulated iPhone: descriptors of configurations that
// are not selected, the descriptor walk, strings, one holder per interface, configuration and
// alternate-setting selection, and interrupt transfers, each with what the stack refuses.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iphone.h"
#include "temp_dir.h"
#include "usb_bus.h"
#include "usbdi.h"
#include "wait_until.h"

namespace {

std::mutex g_seen_lock;
std::vector<usbd_device_instance_t> g_seen;

void onInsert(struct usbd_connection*, usbd_device_instance_t* inst) {
  std::lock_guard<std::mutex> g(g_seen_lock);
  g_seen.push_back(*inst);
}

struct Bus {
  vyn::test::TempDir tmp{"vyn-usbdi-iphone"};  // first: removed after the bus has stopped
  std::string dir;
  std::shared_ptr<sim::IphoneLink> link = std::make_shared<sim::IphoneLink>();
  std::unique_ptr<sim::UsbBus> bus;

  explicit Bus(bool switched) {
    dir = tmp.path();
    setenv("SIM_DIR", dir.c_str(), 1);
    sim::UsbBusOptions o;
    o.dir = dir;
    sim::IphoneOptions p;
    p.switched = switched;
    p.link = link;
    p.carplayConfigs = {{2, false}, {3, true}};
    o.makeMain = [p] { return sim::makeIphone(p); };
    bus = std::make_unique<sim::UsbBus>(o);
    std::string why;
    EXPECT_TRUE(bus->startThread(&why)) << why;
  }
  ~Bus() { bus->stop(); }
};

usbd_connection* connect(bool watch) {
  static usbd_funcs_t funcs = {_USBDI_NFUNCS, onInsert, nullptr, nullptr};
  usbd_connect_parm_t parm = {};
  parm.vusb = USB_VERSION;
  parm.vusbd = USBD_VERSION;
  parm.connect_wait = 1;
  if (watch) parm.funcs = &funcs;
  usbd_connection* c = nullptr;
  EXPECT_EQ(usbd_connect(&parm, &c), 0);
  return c;
}

usbd_device_instance_t instance(uint32_t config, uint32_t iface) {
  usbd_device_instance_t i = {};
  i.path = 1;
  i.devno = 2;
  i.generation = 1;
  i.config = config;
  i.iface = iface;
  return i;
}

bool waitFor(const std::function<bool()>& f) { return vyn::test::waitUntil(f, 5000, 10); }

TEST(UsbdiIphone, OneClientPerInterfaceUntilItDetachesOrGoes) {
  Bus b(false);
  usbd_connection* handler = connect(false);
  usbd_connection* car = connect(false);
  usbd_device_instance_t i0 = instance(1, 0), i1 = instance(1, 1), i9 = instance(1, 9);
  usbd_device_instance_t other = instance(2, 0);
  usbd_device *h0 = nullptr, *c0 = nullptr, *c1 = nullptr, *x = nullptr;
  ASSERT_EQ(usbd_attach(handler, &i0, 0, &h0), 0);
  EXPECT_EQ(usbd_attach(car, &i0, 0, &c0), EBUSY);
  EXPECT_EQ(c0, nullptr);
  EXPECT_EQ(usbd_attach(car, &i1, 0, &c1), 0);     // another interface is free
  EXPECT_EQ(usbd_attach(car, &i9, 0, &x), ENODEV);  // no such interface
  EXPECT_EQ(usbd_attach(car, &other, 0, &x), ENODEV);  // not the selected configuration
  ASSERT_EQ(usbd_detach(h0), 0);
  EXPECT_EQ(usbd_attach(car, &i0, 0, &c0), 0);
  usbd_detach(c0);
  // A holder that goes away without detaching frees its interface too.
  ASSERT_EQ(usbd_attach(handler, &i0, 0, &h0), 0);
  usbd_disconnect(handler);
  usbd_detach(h0);
  EXPECT_TRUE(waitFor([&] {
    usbd_device* d = nullptr;
    if (usbd_attach(car, &i0, 0, &d) != 0) return false;
    usbd_detach(d);
    return true;
  }));
  usbd_detach(c1);
  usbd_disconnect(car);
}

TEST(UsbdiIphone, DescriptorsOfEveryConfigurationAndTheWalkUnderThem) {
  Bus b(true);
  usbd_connection* car = connect(false);
  usbd_device_instance_t i0 = instance(1, 0);
  usbd_device* d = nullptr;
  ASSERT_EQ(usbd_attach(car, &i0, 0, &d), 0);
  EXPECT_EQ(usbd_device_descriptor(d, nullptr)->bNumConfigurations, 3);
  EXPECT_EQ(usbd_configuration_descriptor(d, 4, nullptr), nullptr);
  usbd_desc_node* cfg = nullptr;
  usbd_configuration_descriptor_t* c = usbd_configuration_descriptor(d, 2, &cfg);
  ASSERT_NE(c, nullptr);  // described, not selected
  EXPECT_EQ(c->bConfigurationValue, 2);
  ASSERT_NE(cfg, nullptr);

  // The device descriptor is the only one above the configurations.
  usbd_descriptors_t* dev = usbd_parse_descriptors(d, nullptr, USB_DESC_DEVICE, 0, nullptr);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->device.idVendor, 0x05AC);
  EXPECT_EQ(usbd_parse_descriptors(d, nullptr, USB_DESC_DEVICE, 1, nullptr), nullptr);
  EXPECT_EQ(usbd_parse_descriptors(d, nullptr, USB_DESC_ENDPOINT, 0, nullptr), nullptr);

  // Under the communication interface: its four class-specific descriptors and its one
  // endpoint, nothing of the interfaces after it.
  usbd_desc_node* comm = nullptr;
  usbd_interface_descriptor_t* ci = usbd_interface_descriptor(d, 2, 2, 0, &comm);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->bInterfaceClass, 2);
  std::vector<int> subtypes;
  for (int k = 0;; ++k) {
    usbd_descriptors_t* cs = usbd_parse_descriptors(d, comm, USB_DESC_CS_INTERFACE, k, nullptr);
    if (cs == nullptr) break;
    subtypes.push_back(reinterpret_cast<uint8_t*>(cs)[2]);
  }
  EXPECT_EQ(subtypes, (std::vector<int>{0x00, 0x06, 0x0F, 0x1A}));
  usbd_descriptors_t* ep = usbd_parse_descriptors(d, comm, USB_DESC_ENDPOINT, 0, nullptr);
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->endpoint.bEndpointAddress, sim::kIphoneNotify);
  EXPECT_EQ(ep->endpoint.bmAttributes & 3, USB_ATTRIB_INTERRUPT);
  EXPECT_EQ(usbd_parse_descriptors(d, comm, USB_DESC_ENDPOINT, 1, nullptr), nullptr);
  // Under the configuration: every endpoint of every setting (2 + 2 + 1 + 2).
  int endpoints = 0;
  while (usbd_parse_descriptors(d, cfg, USB_DESC_ENDPOINT, endpoints, nullptr)) ++endpoints;
  EXPECT_EQ(endpoints, 7);

  // Strings: read from the device; one it lacks is NULL.
  char* s = usbd_string(d, 2, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "iPhone");
  s = usbd_string(d, 5, 0x0409);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "be2f40a1c6d3");
  EXPECT_EQ(usbd_string(d, 9, 0), nullptr);
  EXPECT_EQ(usbd_string(d, 0, 0), nullptr);
  usbd_detach(d);
  usbd_disconnect(car);
}

TEST(UsbdiIphone, SelectionsAndPipesOfTheSelectedSettingOnly) {
  Bus b(true);
  {
    std::lock_guard<std::mutex> g(g_seen_lock);
    g_seen.clear();
  }
  usbd_connection* car = connect(true);
  usbd_connection* other = connect(false);
  usbd_device_instance_t i0 = instance(1, 0);
  usbd_device *d = nullptr, *o = nullptr;
  ASSERT_EQ(usbd_attach(car, &i0, 0, &d), 0);
  usbd_device_instance_t i1 = instance(1, 1);
  ASSERT_EQ(usbd_attach(other, &i1, 0, &o), 0);
  EXPECT_EQ(usbd_select_config(d, 7), EINVAL);  // not described
  EXPECT_EQ(usbd_select_config(d, 2), EBUSY);   // another client holds an interface
  usbd_detach(o);
  ASSERT_EQ(usbd_select_config(d, 2), 0);
  // The new configuration's interfaces are reported.
  EXPECT_TRUE(waitFor([] {
    std::lock_guard<std::mutex> g(g_seen_lock);
    int n = 0;
    for (const auto& s : g_seen) n += s.config == 2;
    return n == 4;
  }));
  usbd_device_instance_t data = instance(2, 3);
  usbd_device* dd = nullptr;
  ASSERT_EQ(usbd_attach(car, &data, 0, &dd), 0);
  usbd_endpoint_descriptor_t* in1 = usbd_endpoint_descriptor(dd, 2, 3, 1, 0, nullptr);
  ASSERT_NE(in1, nullptr);
  usbd_pipe* p = nullptr;
  // Alternate 1 is not selected yet: its endpoints are not there.
  EXPECT_EQ(usbd_open_pipe(dd, reinterpret_cast<usbd_descriptors_t*>(in1), &p), EINVAL);
  EXPECT_EQ(usbd_select_interface(dd, 3, 2), EINVAL);  // no alternate 2
  EXPECT_EQ(usbd_select_interface(dd, 2, 0), EINVAL);  // an interface this client does not hold
  ASSERT_EQ(usbd_select_interface(dd, 3, 1), 0);
  ASSERT_EQ(usbd_open_pipe(dd, reinterpret_cast<usbd_descriptors_t*>(in1), &p), 0);
  usbd_close_pipe(p);

  // Interrupt transfers on the notification endpoint; a bulk set-up there is refused.
  usbd_device_instance_t comm = instance(2, 2);
  usbd_device* cd = nullptr;
  ASSERT_EQ(usbd_attach(car, &comm, 0, &cd), 0);
  usbd_endpoint_descriptor_t* ne = usbd_endpoint_descriptor(cd, 2, 2, 0, 0, nullptr);
  ASSERT_NE(ne, nullptr);
  usbd_pipe* np = nullptr;
  ASSERT_EQ(usbd_open_pipe(cd, reinterpret_cast<usbd_descriptors_t*>(ne), &np), 0);
  uint8_t buf[64] = {};
  usbd_urb* urb = usbd_alloc_urb(nullptr);
  ASSERT_EQ(usbd_setup_bulk(urb, URB_DIR_IN | URB_SHORT_XFER_OK, buf, sizeof buf), 0);
  EXPECT_EQ(usbd_io(urb, np, nullptr, nullptr, 100), EINVAL);
  EXPECT_EQ(usbd_setup_interrupt(urb, URB_DIR_NONE, buf, sizeof buf), EINVAL);
  ASSERT_EQ(usbd_setup_interrupt(urb, URB_DIR_IN | URB_SHORT_XFER_OK, buf, sizeof buf), 0);
  b.link->notify({0xA1, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00});
  ASSERT_EQ(usbd_io(urb, np, nullptr, nullptr, 2000), 0);
  uint32_t status = 0, len = 0;
  usbd_urb_status(urb, &status, &len);
  EXPECT_EQ(status, USBD_STATUS_CMP);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(buf[0], 0xA1);
  usbd_free_urb(urb);
  usbd_close_pipe(np);
  usbd_detach(cd);
  usbd_detach(dd);
  usbd_detach(d);
  usbd_disconnect(car);
  usbd_disconnect(other);
}

}  // namespace
