// cp_steps: the CarPlay program's start-up steps that are built so far, in the program's order and
// with the real modules: output, options, signals, the first line, random numbers, the
// authentication chip, the watch thread, the USB link to the iPhone, the capture file, the TCP/IP
// stack, the NCM interface and its threads, the AirPlay identity and server on port 7000 (the
// screen stream into the video FIFO through its hooks), then the carkit connection through usbmux
// and lockdown (pairing or the stored record in the state directory, the session, the carkit
// service). The program's main takes its place once every step is there.
//
//   cp_steps [the program's options]
//   With --stop-after usb the link is kept after the steps until its seconds are over, the
//   iPhone is unplugged or a signal comes; otherwise the shutdown follows the steps at once.
//   One line "cp_steps: MAC %s (%s), input size %u, NCM buffers %u" after the USB step.
//   With CP_STEPS_ECHO=1 in the environment, test services on the stack's sockets (lines
//   "cp_steps: ..."): a TCP echo on port 7000, a UDP echo on port 7001, one accept on port
//   7002 with a 300 ms time-out, and a TCP sink on port 7003 ("cp_steps: sink took %llu bytes in
//   %llu ms"). At the end, once the NCM threads have ended:
//   "cp_steps: frames in %llu, out %llu, send errors %llu".
//   Without CP_STEPS_ECHO the AirPlay server listens on port 7000 (the echo takes that port);
//   while it runs, "cp_steps: airplay connected 1" / "... 0" each time airplay_connected
//   changes, and SIGUSR1 sends airplay_siri, airplay_key_frame and airplay_hid(0x2A2A2A2B,
//   01 02 03) to the current session: "cp_steps: commands sent (%d %d)" with the last two results.
//   With the server up the car's controller input runs as the program's does: the input FIFO's
//   lines (--input, by default the runtime folder's input.fifo) go to the current session as HID
//   reports and Siri requests.
//   After the USB step, unless stopped: carkit_connect and "cp_steps: carkit_connect: %d". With
//   CP_STEPS_CARKIT_ECHO=N in the environment, N bytes go out on the carkit stream in one write
//   and as many are read back: "cp_steps: carkit echo of %u bytes: ok" (or "wrong bytes", or
//   "failed" when the write or the read failed), and the stream stays unused until the shutdown.
//   Without it the carkit stream goes to the iAP2 session (`iap2_step`: iap2_run on the main
//   thread, until the iPhone ends it, it fails, the iPhone goes or a stop), then
//   "cp_steps: iap2_run: %d".
//   Exit status: 0 when the iPhone authenticated the accessory in the iAP2 session, else 1; 2 for
//   a usage error.
#include <signal.h>
#include <stdio.h>
#include <pthread.h>
#include <string.h>

#include <psa/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cp_acp.h"
#include "cp_airplay.h"
#include "cp_carkit_usb.h"
#include "cp_iap2.h"
#include "cp_input.h"
#include "cp_lockdown.h"
#include "cp_ncm.h"
#include "cp_screen.h"
#include "cp_net_lwip.h"
#include "cp_usb.h"
#include "lwip/tcpip.h"
#include "cp_util.h"

namespace {

void stopped(int) { g_stop = 1; }

// SIGUSR1: the commands other parts send the iPhone (Siri button, key frame, a HID report).
std::atomic<int> g_commands{0};
void commands(int) { g_commands = 1; }

// Every 200 ms: the --stop-after time, the iPhone unplugged.
void watch() {
  while (!g_stop) {
    uint64_t at = g_reached_at;
    if (at != 0 && ms_now() - at >= static_cast<uint64_t>(g_opt.stop_seconds) * 1000) {
      say("vyn_carplay: --stop-after: done");
      g_stop = 1;
    }
    if (usb_gone()) g_stop = 1;
    sleep_ms(200);
  }
}

// The NCM threads' view of the USB link.
int xfer(void* pipe, void* buf, uint32_t size, unsigned timeout_ms, uint32_t* got) {
  return usb_xfer(static_cast<usb_pipe*>(pipe), buf, size, timeout_ms, got);
}
uint32_t pipe_status(void* pipe) { return static_cast<usb_pipe*>(pipe)->status; }

void tcp_echo() {
  int l = net_tcp_listen(7000, nullptr);
  if (l < 0) {
    say("cp_steps: no listener on 7000");
    return;
  }
  std::vector<char> buf(65536);
  while (!g_stop) {
    net_addr peer;
    int s = net_accept(l, &peer, 1000);
    if (s < 0) continue;
    char text[80];
    say("cp_steps: connection from %s", net_text(&peer, text, sizeof text));
    unsigned long long total = 0;
    bool quiet_told = false;
    while (!g_stop) {
      int n = net_recv(s, buf.data(), static_cast<unsigned>(buf.size()), 500);
      if (n == -2) {
        if (!quiet_told) say("cp_steps: receive time-out: %d", n);
        quiet_told = true;
        continue;
      }
      if (n <= 0) {
        say("cp_steps: echoed %llu bytes, then receive gave %d", total, n);
        break;
      }
      if (net_send(s, buf.data(), static_cast<unsigned>(n)) != 0) {
        say("cp_steps: send failed after %llu bytes", total);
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
    say("cp_steps: no UDP socket on 7001");
    return;
  }
  std::vector<char> buf(65536);
  while (!g_stop) {
    net_addr from;
    int n = net_recvfrom(u, buf.data(), static_cast<unsigned>(buf.size()), 1000, &from);
    if (n < 0) continue;
    char text[80];
    say("cp_steps: datagram of %d bytes from %s", n, net_text(&from, text, sizeof text));
    if (net_sendto(u, buf.data(), static_cast<unsigned>(n), &from) != 0) {
      say("cp_steps: datagram back failed");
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
    say("cp_steps: sink took %llu bytes in %llu ms", total,
        static_cast<unsigned long long>(ms_now() - t0));
    net_close(s);
  }
  net_close(l);
}

void accept_nothing() {
  int l = net_tcp_listen(7002, nullptr);
  say("cp_steps: accept with nothing pending: %d", net_accept(l, nullptr, 300));
  net_close(l);
}

// Writes `n` bytes of a pattern in one go and reads as many back (the simulated iPhone's carkit
// service echoes them).
void carkit_echo(mux_stream* s, unsigned n) {
  std::vector<uint8_t> out(n), back(n);
  for (unsigned i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  if (stream_write(s, out.data(), n) != 0 || stream_read_all(s, back.data(), n) != 0) {
    say("cp_steps: carkit echo of %u bytes failed", n);
    return;
  }
  say("cp_steps: carkit echo of %u bytes: %s", n, out == back ? "ok" : "wrong bytes");
}

// The carkit stream as the iAP2 session's stream (its reads and writes as they are).
int carkit_read(void* ctx, uint8_t* buf, unsigned n, unsigned timeout_ms) {
  return stream_read_some(static_cast<mux_stream*>(ctx), buf, n, timeout_ms);
}
int carkit_write(void* ctx, const uint8_t* data, unsigned n) {
  return stream_write(static_cast<mux_stream*>(ctx), data, n);
}

// The step that follows the carkit connection: the iAP2 session on the main thread, with the
// start information main gives (the NCM interface's address and MAC, the AirPlay port, the
// accessory's AirPlay key, the NCM communication interface). 0 when the iPhone authenticated the accessory, else 1.
// While the AirPlay server runs: its connected state in the log, and the commands of SIGUSR1.
void watch_airplay() {
  bool connected = false;
  while (!g_stop) {
    sleep_ms(50);
    if (g_commands.exchange(0) != 0) {
      airplay_siri();
      const uint8_t report[] = {1, 2, 3};
      const int key = airplay_key_frame();
      say("cp_steps: commands sent (%d %d)", key, airplay_hid(0x2A2A2A2B, report, sizeof report));
    }
    if (airplay_connected() != connected) {
      connected = !connected;
      say("cp_steps: airplay connected %d", connected ? 1 : 0);
    }
  }
}

int iap2_step(mux_stream* carkit, const char* mac) {
  carplay_start_info info;
  info.address = ncm_address();
  info.mac = mac;
  info.public_key = airplay_public_hex();
  info.ncm_interface = g_usb.comm_iface;
  iap2_stream s;
  s.ctx = carkit;
  s.read_some = carkit_read;
  s.write = carkit_write;
  const int rc = iap2_run(&s, &info);
  say("cp_steps: iap2_run: %d", rc);
  return rc == 0 ? 0 : 1;
}

int run() {
  if (cp_random_init() != 0 || psa_crypto_init() != PSA_SUCCESS) {
    say("vyn_carplay: no random numbers");
    return 1;
  }
  if (acp_open() != 0) {
    say("vyn_carplay: the authentication chip does not answer");
    return 1;
  }
  std::thread(watch).detach();
  if (usb_open(&g_usb, 60) != 0) return 1;
  char mac[18];
  snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", g_usb.mac[0], g_usb.mac[1],
           g_usb.mac[2], g_usb.mac[3], g_usb.mac[4], g_usb.mac[5]);
  say("cp_steps: MAC %s (%s), input size %u, NCM buffers %u", mac,
      g_usb.mac_from_phone ? "from the phone" : "random", g_usb.in_size, g_usb.ncm_in.size);
  ncm_usb io;
  io.xfer = xfer;
  io.status = pipe_status;
  io.gone = usb_gone;
  io.data_in = &g_usb.ncm_in;
  io.data_out = &g_usb.ncm_out;
  io.notify = g_usb.notify_ready ? &g_usb.ncm_notify : nullptr;
  io.in_size = g_usb.in_size;
  ncm_set_usb(io);
  if (!g_opt.pcap.empty()) ncm_pcap(g_opt.pcap.c_str());
  net_init();
  if (ncm_start(g_usb.mac, ncm_send, nullptr) != 0) return 1;
  pthread_t rx, note;
  bool rx_runs = pthread_create(&rx, nullptr, ncm_rx, nullptr) == 0;
  bool note_runs = g_usb.notify_ready && pthread_create(&note, nullptr, ncm_notify, nullptr) == 0;
  cp_reached(CP_STEP_USB);
  const char* echo = std::getenv("CP_STEPS_ECHO");
  const bool echoing = echo != nullptr && std::string(echo) == "1";
  if (echoing) {
    std::thread(tcp_echo).detach();
    std::thread(udp_echo).detach();
    std::thread(accept_nothing).detach();
    std::thread(tcp_sink).detach();
  }
  airplay_identity();
  airplay_stream_hooks hooks{};
  screen_hooks(&hooks);
  airplay_set_stream_hooks(hooks);
  std::thread airplay_watch;
  if (!echoing && airplay_start(7000) == 0) {
    airplay_watch = std::thread(watch_airplay);
    input_set_sink({airplay_connected, airplay_hid, airplay_siri});
    input_start();
  }
  int status = 1;
  if (!g_stop) {
    mux_stream* carkit = nullptr;
    int rc = carkit_connect(&g_usb, &carkit);
    say("cp_steps: carkit_connect: %d", rc);
    const char* echo_n = std::getenv("CP_STEPS_CARKIT_ECHO");
    const bool echo_check = rc == 0 && echo_n != nullptr;  // in the iAP2 session's place
    if (echo_check) {
      char* end = nullptr;
      unsigned long n = std::strtoul(echo_n, &end, 10);
      if (end == echo_n || *end != '\0' || n == 0 || n > 1000000) {
        say("cp_steps: CP_STEPS_CARKIT_ECHO %s is no byte count (1..1000000)", echo_n);
      } else {
        carkit_echo(carkit, static_cast<unsigned>(n));
      }
    }
    if (rc == 0 && !echo_check) status = iap2_step(carkit, mac);
  }
  while (g_opt.stop_after != CP_STEP_NONE && !g_stop) sleep_ms(50);
  g_stop = 1;
  if (airplay_watch.joinable()) airplay_watch.join();
  airplay_stop();
  // The final count: nothing comes in once the reader has ended, and nothing goes out while the
  // stack's core lock is held (kept until the process ends).
  if (rx_runs) pthread_join(rx, nullptr);
  if (note_runs) pthread_join(note, nullptr);
  LOCK_TCPIP_CORE();
  uint64_t in = 0, out = 0;
  ncm_counts(&in, &out);
  say("cp_steps: frames in %llu, out %llu, send errors %llu", static_cast<unsigned long long>(in),
      static_cast<unsigned long long>(out),
      static_cast<unsigned long long>(ncm_send_errors()));
  carkit_close();
  usb_close(&g_usb);
  say("vyn_carplay: over");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (cp_options_parse(&g_opt, argc, argv, stderr) != CP_OPTIONS_OK) return 2;
  struct sigaction sa {};
  sa.sa_handler = stopped;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = commands;
  sigaction(SIGUSR1, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const char* step = cp_step_name(g_opt.stop_after);
  say("vyn_carplay: %dx%d at %d fps, state in %s%s%s", g_opt.width, g_opt.height, g_opt.fps,
      g_opt.state_dir.c_str(), *step ? ", stop after " : "", step);
  return run();
}
