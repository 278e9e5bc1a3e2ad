// carkit_connect over the real USB path: the iPhone simulated on the virtual bus (on a thread of
// the test) through the USB host library stand-in, its multiplexor pipe served by its multiplexor
// side through the pump.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "cp_carkit_usb.h"
#include "cp_lockdown.h"
#include "cp_usb.h"
#include "cp_util.h"
#include "iphone.h"
#include "carkit_service.h"
#include "iphone_lockdown.h"
#include "test_phone.h"
#include "temp_dir.h"
#include "usb_bus.h"

namespace {

using vyn::test::Bytes;
using vyn::test::TestPhone;

TEST(CarkitUsb, PairingReachesThePlainCarkitServiceThroughTheUsbPipes) {
  vyn::test::TempDir tmp{"vyn-carkit-usb"};
  setenv("SIM_DIR", tmp.path().c_str(), 1);
  g_stop = 0;
  g_opt.state_dir = tmp.file("state");
  lockdown_set_trust_flag(tmp.file("trust").c_str());

  // The iPhone's lockdown with a plain session and a plain carkit service that echoes.
  TestPhone phone;
  sim::IphoneLockdownOptions lo;
  lo.dir = tmp.file("iphone");
  lo.carkit_port = 49300;
  lo.session_ssl = false;
  lo.service_ssl = "false";
  sim::IphoneLockdown lockdown(lo);
  std::string why;
  ASSERT_TRUE(lockdown.start(&why)) << why;
  lockdown.attach(&phone);
  sim::EchoCarkitService echo;
  sim::attachCarkit(phone, lo.carkit_port, &echo);

  auto link = std::make_shared<sim::IphoneLink>();
  sim::IphoneOptions o;
  o.link = link;
  o.switched = true;
  sim::UsbBusOptions bo;
  bo.dir = tmp.path();
  bo.makeMain = [o] { return sim::makeIphone(o); };
  sim::UsbBus bus(bo);
  ASSERT_TRUE(bus.startThread(&why)) << why;
  testing::internal::CaptureStdout();
  ASSERT_EQ(usb_open(&g_usb, 10), 0);
  mux_stream* s = nullptr;
  {
    sim::MuxPump pump(link, &phone);
    ASSERT_EQ(carkit_connect(&g_usb, &s), 0);
    ASSERT_NE(s, nullptr);
    Bytes data(40000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(stream_write(s, data.data(), 40000), 0);
    Bytes back(40000);
    ASSERT_EQ(stream_read_all(s, back.data(), 40000), 0);
    EXPECT_EQ(back, data);
    carkit_close();
    pump.stop();
  }
  usb_close(&g_usb);
  bus.stop();
  lockdown_set_trust_flag(nullptr);
  std::string text = testing::internal::GetCapturedStdout();
  for (const char* line : {"mux: version 2\n", "pair: paired\n", "lockdown: session without TLS\n", "carkit: port 49300\n",
                           "carkit: connected\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // The service's data went out as 16000, 16000 and 8000 bytes (after the lockdown requests).
  ASSERT_GE(phone.data_segments.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(phone.data_segments.end() - 3, phone.data_segments.end()),
            (std::vector<uint32_t>{16000, 16000, 8000}));
}

}  // namespace
