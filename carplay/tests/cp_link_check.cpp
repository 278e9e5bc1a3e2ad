// cp_link_check: the CarPlay program (cp_main, the same start-up, session and shutdown) with what
// only the tests need, through cp_main's hooks:
//
//   cp_link_check [the program's options]
//   The session's end waits for the stop when --stop-after is given (its seconds, the unplug, a
//   signal), so a link stays up for the test after the iAP2 session ended.
//   After the USB step: "cp_link_check: MAC %s (%s), input size %u, NCM buffers %u".
//   With CP_LINK_ECHO=1 in the environment, test services on the stack's sockets in the AirPlay
//   server's place (lines "cp_link_check: ..."): a TCP echo on port 7000, a UDP echo on port
//   7001, one accept on port 7002 with a 300 ms time-out, and a TCP sink on port 7003
//   ("cp_link_check: sink took %llu bytes in %llu ms"). At the end, once the NCM threads have
//   ended: "cp_link_check: frames in %llu, out %llu, send errors %llu".
//   Without CP_LINK_ECHO, while the AirPlay server runs: "cp_link_check: airplay connected 1" /
//   "... 0" each time airplay_connected changes, and SIGUSR1 sends airplay_siri,
//   airplay_key_frame and airplay_hid(0x2A2A2A2B, 01 02 03) to the current session:
//   "cp_link_check: commands sent (%d %d)" with the last two results.
//   "cp_link_check: carkit_connect: %d" after the carkit connection. With CP_LINK_CARKIT_ECHO=N,
//   N bytes go out on the carkit stream in one write and as many are read back in the iAP2
//   session's place: "cp_link_check: carkit echo of %u bytes: ok" (or "wrong bytes", or "failed"
//   when the write or the read failed). Else, after the iAP2 session: "cp_link_check: iap2_run: %d".
//   Audio threads get no real-time priority unless VYN_CP_AUDIO_RT says otherwise.
//   Exit status as the program's.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cp_airplay.h"
#include "cp_lockdown.h"
#include "cp_main.h"
#include "cp_ncm.h"
#include "cp_net_lwip.h"
#include "cp_usb.h"
#include "cp_util.h"
#include "lwip/tcpip.h"

namespace {

// SIGUSR1: the commands other parts send the iPhone (Siri button, key frame, a HID report).
std::atomic<int> g_commands{0};
void commands(int) { g_commands = 1; }

bool g_echoing = false;
std::thread g_airplay_watch;

void tcp_echo() {
  int l = net_tcp_listen(7000, nullptr);
  if (l < 0) {
    say("cp_link_check: no listener on 7000");
    return;
  }
  std::vector<char> buf(65536);
  while (!g_stop) {
    net_addr peer;
    int s = net_accept(l, &peer, 1000);
    if (s < 0) continue;
    char text[80];
    say("cp_link_check: connection from %s", net_text(&peer, text, sizeof text));
    unsigned long long total = 0;
    bool quiet_told = false;
    while (!g_stop) {
      int n = net_recv(s, buf.data(), static_cast<unsigned>(buf.size()), 500);
      if (n == -2) {
        if (!quiet_told) say("cp_link_check: receive time-out: %d", n);
        quiet_told = true;
        continue;
      }
      if (n <= 0) {
        say("cp_link_check: echoed %llu bytes, then receive gave %d", total, n);
        break;
      }
      if (net_send(s, buf.data(), static_cast<unsigned>(n)) != 0) {
        say("cp_link_check: send failed after %llu bytes", total);
        break;
      }
      total += static_cast<unsigned>(n);
    }
    net_close(s);
  }
  net_close(l);
}

void udp_echo() {
  int u = net_udp(7001, nullptr);
  if (u < 0) {
    say("cp_link_check: no UDP socket on 7001");
    return;
  }
  std::vector<char> buf(65536);
  while (!g_stop) {
    net_addr from;
    int n = net_recvfrom(u, buf.data(), static_cast<unsigned>(buf.size()), 1000, &from);
    if (n < 0) continue;
    char text[80];
    say("cp_link_check: datagram of %d bytes from %s", n, net_text(&from, text, sizeof text));
    if (net_sendto(u, buf.data(), static_cast<unsigned>(n), &from) != 0) {
      say("cp_link_check: datagram back failed");
    }
  }
  net_close(u);
}

// Takes everything of each connection and says how fast it came.
void tcp_sink() {
  int l = net_tcp_listen(7003, nullptr);
  if (l < 0) return;
  std::vector<char> buf(65536);
  while (!g_stop) {
    int s = net_accept(l, nullptr, 1000);
    if (s < 0) continue;
    uint64_t t0 = ms_now();
    unsigned long long total = 0;
    int n;
    while ((n = net_recv(s, buf.data(), static_cast<unsigned>(buf.size()), 1000)) != 0 && !g_stop) {
      if (n == -1) break;
      if (n > 0) total += static_cast<unsigned>(n);
    }
    say("cp_link_check: sink took %llu bytes in %llu ms", total,
        static_cast<unsigned long long>(ms_now() - t0));
    net_close(s);
  }
  net_close(l);
}

void accept_nothing() {
  int l = net_tcp_listen(7002, nullptr);
  say("cp_link_check: accept with nothing pending: %d", net_accept(l, nullptr, 300));
  net_close(l);
}

// Writes `n` bytes of a pattern in one go and reads as many back (the simulated iPhone's carkit
// service echoes them).
void carkit_echo(mux_stream* s, unsigned n) {
  std::vector<uint8_t> out(n), back(n);
  for (unsigned i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  if (stream_write(s, out.data(), n) != 0 || stream_read_all(s, back.data(), n) != 0) {
    say("cp_link_check: carkit echo of %u bytes failed", n);
    return;
  }
  say("cp_link_check: carkit echo of %u bytes: %s", n, out == back ? "ok" : "wrong bytes");
}

// While the AirPlay server runs: its connected state in the log, and the commands of SIGUSR1.
void watch_airplay() {
  bool connected = false;
  while (!g_stop) {
    sleep_ms(50);
    if (g_commands.exchange(0) != 0) {
      airplay_siri();
      const uint8_t report[] = {1, 2, 3};
      const int key = airplay_key_frame();
      say("cp_link_check: commands sent (%d %d)", key,
          airplay_hid(0x2A2A2A2B, report, sizeof report));
    }
    if (airplay_connected() != connected) {
      connected = !connected;
      say("cp_link_check: airplay connected %d", connected ? 1 : 0);
    }
  }
}

void link_up(const char* mac) {
  say("cp_link_check: MAC %s (%s), input size %u, NCM buffers %u", mac,
      g_usb.mac_from_phone ? "from the phone" : "random", g_usb.in_size, g_usb.ncm_in.size);
  if (g_echoing) {
    std::thread(tcp_echo).detach();
    std::thread(udp_echo).detach();
    std::thread(accept_nothing).detach();
    std::thread(tcp_sink).detach();
  } else {
    g_airplay_watch = std::thread(watch_airplay);
  }
}

bool carkit(int rc, mux_stream* s) {
  say("cp_link_check: carkit_connect: %d", rc);
  const char* echo_n = std::getenv("CP_LINK_CARKIT_ECHO");
  if (rc != 0 || echo_n == nullptr) return false;
  char* end = nullptr;
  unsigned long n = std::strtoul(echo_n, &end, 10);
  if (end == echo_n || *end != '\0' || n == 0 || n > 1000000) {
    say("cp_link_check: CP_LINK_CARKIT_ECHO %s is no byte count (1..1000000)", echo_n);
  } else {
    carkit_echo(s, static_cast<unsigned>(n));
  }
  return true;
}

void iap2_over(int rc) { say("cp_link_check: iap2_run: %d", rc); }

// The final count: nothing comes in once the reader has ended, and nothing goes out while the
// stack's core lock is held (kept until the process ends).
void link_down() {
  if (g_airplay_watch.joinable()) g_airplay_watch.join();
  if (!g_echoing) return;
  LOCK_TCPIP_CORE();
  uint64_t in = 0, out = 0;
  ncm_counts(&in, &out);
  say("cp_link_check: frames in %llu, out %llu, send errors %llu",
      static_cast<unsigned long long>(in), static_cast<unsigned long long>(out),
      static_cast<unsigned long long>(ncm_send_errors()));
}

}  // namespace

int main(int argc, char** argv) {
  // The tests share the machine: no real-time audio threads unless a test asks for them.
  setenv("VYN_CP_AUDIO_RT", "0", 0);
  const char* echo = std::getenv("CP_LINK_ECHO");
  g_echoing = echo != nullptr && std::string(echo) == "1";
  struct sigaction sa {};
  sa.sa_handler = commands;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  cp_main_hooks hooks;
  hooks.link_up = link_up;
  hooks.no_airplay = g_echoing;
  hooks.carkit = carkit;
  hooks.iap2_over = iap2_over;
  hooks.hold = true;
  hooks.link_down = link_down;
  const int status = cp_main(argc, argv, &hooks);
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}
