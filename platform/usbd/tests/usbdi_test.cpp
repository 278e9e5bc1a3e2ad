// The USB host library stand-in against the bus simulator on a thread: descriptors, pipes and the
// checks the library makes before anything reaches the bus.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "temp_dir.h"
#include "usb_bus.h"
#include "usbdi.h"

namespace {

struct Attached {
  vyn::test::TempDir tmp{"vyn-usbdi"};  // first: removed after the bus has stopped
  std::string dir;
  std::unique_ptr<sim::UsbBus> bus;
  usbd_connection* conn = nullptr;
  usbd_device* dev = nullptr;

  explicit Attached(bool accessory) {
    dir = tmp.path();
    setenv("SIM_DIR", dir.c_str(), 1);
    sim::UsbBusOptions o;
    o.dir = dir;
    o.accessoryAtStart = accessory;
    bus = std::make_unique<sim::UsbBus>(o);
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
  usbd_pipe* in = nullptr;
  usbd_pipe* out = nullptr;
  usbd_pipe* control = nullptr;
  ASSERT_EQ(usbd_open_pipe(a.dev, reinterpret_cast<usbd_descriptors_t*>(
                                      usbd_endpoint_descriptor(a.dev, 1, 0, 0, 0, nullptr)),
                           &in),
            0);
  ASSERT_EQ(usbd_open_pipe(a.dev, reinterpret_cast<usbd_descriptors_t*>(
                                      usbd_endpoint_descriptor(a.dev, 1, 0, 0, 1, nullptr)),
                           &out),
            0);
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
