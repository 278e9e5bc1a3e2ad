// The socket layer without a link: address text, receive time-outs and their cache.
#include "cp_net_lwip.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

uint64_t mono_ms() { return static_cast<uint64_t>(vyn::test::monoMs()); }

// Bytes not listed keep the value net_addr starts with; the "[::]:0" case counts on that being
// zero. The list may not be longer than the address, as nothing checks it.
net_addr addr(std::initializer_list<uint8_t> bytes, uint16_t port) {
  net_addr a;
  size_t i = 0;
  for (uint8_t b : bytes) a.addr[i++] = b;
  a.port = port;
  return a;
}

class CpNet : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(net_init(), 0); }
};

TEST_F(CpNet, AddressText) {
  struct Case {
    net_addr a;
    const char* text;
  } const cases[] = {
      {addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7000), "[fe80::1]:7000"},
      {addr({}, 0), "[::]:0"},
      {addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}, 65535),
       "[fe80::211:22ff:fe33:4455]:65535"},
      {addr({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80), "[2001:db8:1::1]:80"},
  };
  for (const Case& c : cases) {
    char buf[64];
    EXPECT_STREQ(net_text(&c.a, buf, sizeof buf), c.text);
  }
  // Room for seven characters and the terminator, which is exactly "[fe80::".
  char small[8];
  net_text(&cases[0].a, small, sizeof small);
  EXPECT_STREQ(small, "[fe80::");  // cut, terminated
}

TEST_F(CpNet, ListenersAndDatagramSocketsBindAnyPort) {
  // Port 0 asks for any free port; the one chosen comes back through the pointer.
  uint16_t p1 = 0, p2 = 0;
  int l = net_tcp_listen(0, &p1);
  int u = net_udp(0, &p2);
  ASSERT_GE(l, 0);
  ASSERT_GE(u, 0);
  EXPECT_NE(p1, 0);
  EXPECT_NE(p2, 0);
  uint16_t fixed = 0;
  int l2 = net_tcp_listen(47000, &fixed);
  ASSERT_GE(l2, 0);
  EXPECT_EQ(fixed, 47000);
  net_close(l2);
  net_close(l);
  net_close(u);
  net_close(-1);  // ignored
}

TEST_F(CpNet, AcceptAndReceiveTimeOutsAreMinusTwo) {
  int l = net_tcp_listen(0, nullptr);
  int u = net_udp(0, nullptr);
  ASSERT_GE(l, 0);
  ASSERT_GE(u, 0);
  uint64_t t0 = mono_ms();
  EXPECT_EQ(net_accept(l, nullptr, 100), -2);
  // Only the lower bound is checked, since a busy machine may wake the caller late.
  EXPECT_GE(mono_ms() - t0, 100u);
  char buf[16];
  net_addr from;
  t0 = mono_ms();
  EXPECT_EQ(net_recvfrom(u, buf, sizeof buf, 100, &from), -2);
  EXPECT_GE(mono_ms() - t0, 100u);
  // A stream socket that is not connected is an error, not a time-out.
  EXPECT_EQ(net_recv(l, buf, sizeof buf, 100), -1);
  net_close(l);
  net_close(u);
}

// Follows the counter: 20 ms sets it once, 20 again not at all, 30 sets it a second time. On the
// new socket 30 is set a third time although the value is unchanged, so closing must forget what
// was cached under the number.
TEST_F(CpNet, TheSameTimeOutIsSetOnce) {
  int u = net_udp(0, nullptr);
  ASSERT_GE(u, 0);
  char buf[4];
  unsigned before = net_timeout_sets();
  EXPECT_EQ(net_recvfrom(u, buf, sizeof buf, 20, nullptr), -2);
  EXPECT_EQ(net_recvfrom(u, buf, sizeof buf, 20, nullptr), -2);
  EXPECT_EQ(net_timeout_sets() - before, 1u);
  EXPECT_EQ(net_recvfrom(u, buf, sizeof buf, 30, nullptr), -2);
  EXPECT_EQ(net_timeout_sets() - before, 2u);

  // A new socket under the number of a closed one starts without a time-out of its own.
  net_close(u);
  int again = net_udp(0, nullptr);
  // The check means something only if the number really is reused.
  ASSERT_EQ(again, u);
  EXPECT_EQ(net_recvfrom(again, buf, sizeof buf, 30, nullptr), -2);
  EXPECT_EQ(net_timeout_sets() - before, 3u);
  net_close(again);
}

}  // namespace
