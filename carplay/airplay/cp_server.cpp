// The AirPlay server on the TCP/IP stack: the listener and its session threads, the current
// session, the event connection with the commands we send, and the timing channel's threads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>

#include "cp_airplay.h"
#include "cp_util.h"

namespace {

// The current session, every session's event socket and each command sent on an event connection.
std::mutex g_m;
// Guarded by g_m and null while no session is current. The pointer is borrowed: the listener frees
// sessions, so one must leave through airplay_leave_current before it is freed.
airplay_session* g_cur = nullptr;

std::atomic<bool> g_running{false};  // airplay_start succeeded and airplay_stop has not run
std::atomic<bool> g_quit{false};     // airplay_stop asks the listener to end
// Incremented before use, so the first session gets 1 and 0 stays free to mean "no owner" for the
// stream units.
std::atomic<uint64_t> g_generation{0};
int g_listen = -1;
std::thread g_listener;
std::mutex g_start_lock;  // airplay_start and airplay_stop

// One accepted connection. Its thread keeps a pointer to the entry, which works because a
// std::list never moves its elements when others are added or erased.
struct session_entry {
  airplay_session* s;
  std::thread thread;
  std::atomic<bool> done{false};
};

int io_recv(void* ctx, uint8_t* buf, size_t n, unsigned ms) {
  const airplay_session* s = static_cast<const airplay_session*>(ctx);
  // Without the clamp the cast below would wrap: a request for 0x100000000 bytes would become one
  // for 0.
  if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
  return net_recv(s->control_socket, buf, static_cast<unsigned>(n), static_cast<int>(ms));
}

int io_send(void* ctx, const uint8_t* buf, size_t n) {
  const airplay_session* s = static_cast<const airplay_session*>(ctx);
  return net_send(s->control_socket, buf, static_cast<unsigned>(n));
}

void session_main(session_entry* e) {
  say("airplay: connection from %s", e->s->peer);
  airplay_io io{&io_recv, &io_send, e->s};
  airplay_serve(e->s, &io);
  // Must stay the last access to the entry: once done is set, reap may join this thread, free the
  // session and erase the entry.
  e->done = true;
}

// Ends finished sessions, or with `all` every session, waiting for each in turn. The join comes
// before the free because the thread works on the session until it returns.
void reap(std::list<session_entry>* sessions, bool all) {
  for (auto it = sessions->begin(); it != sessions->end();) {
    if (all) it->s->closed = true;
    if (all || it->done) {
      it->thread.join();
      airplay_session_free(it->s);
      it = sessions->erase(it);
    } else {
      ++it;
    }
  }
}

// Accepts connections and gives each one a session and a thread. Only this thread touches the
// list, so it needs no lock. The accept timeout of 1000 ms bounds how long a stop request or a
// finished session waits to be noticed.
void listen_main() {
  std::list<session_entry> sessions;
  while (!g_stop && !g_quit) {
    reap(&sessions, false);
    net_addr peer;
    const int c = net_accept(g_listen, &peer, 1000);
    if (c == -2) continue;
    if (c < 0) {
      // A failing accept can return at once, and the pause keeps the loop from spinning on it.
      sleep_ms(200);
      continue;
    }
    cp_reached(CP_STEP_NET);
    airplay_session* s = airplay_session_new();
    if (!s) {
      net_close(c);
      continue;
    }
    // Everything the session thread reads is filled in before that thread starts.
    s->control_socket = c;
    s->peer_addr = peer;
    s->generation = ++g_generation;
    net_text(&peer, s->peer, sizeof s->peer);
    sessions.emplace_back();
    session_entry* e = &sessions.back();
    e->s = s;
    try {
      e->thread = std::thread(session_main, e);
    } catch (...) {
      net_close(c);
      airplay_session_free(s);
      sessions.pop_back();
    }
  }
  reap(&sessions, true);
}

// Leaves the port out, since the event connection comes from another port of the iPhone than the
// control connection.
bool same_address(const net_addr& a, const net_addr& b) { return memcmp(a.addr, b.addr, 16) == 0; }

// Every message of the iPhone in the event input, in order; false when the connection must end.
bool event_messages(airplay_session* s, int sock) {
  for (;;) {
    airplay_request req;
    const long used = parse_request(s->event_plain_in, s->event_plain_fill, &req);
    if (used == 0) return true;
    if (used < 0) {
      say("airplay: event connection: unreadable message");
      return false;
    }
    bool ok = true;
    // The iPhone's answers to our commands begin with their protocol: dropped unread.
    if (strncmp(req.method, "RTSP/", 5) != 0 && strncmp(req.method, "HTTP/", 5) != 0) {
      airplay_response resp{200, nullptr, nullptr, 0};
      bp_node* reply = nullptr;
      if (strcmp(req.method, "POST") == 0 && strstr(req.url, "/command")) {
        bp_node* list =
            req.body_len ? bp_decode(req.body, static_cast<uint32_t>(req.body_len)) : nullptr;
        reply = handle_command(list);
        bp_free(list);
      }
      size_t alen = 0;
      uint8_t* answer = build_response(&req, &resp, &alen);
      free(resp.body);
      if (answer) {
        // Sealing and sending share one hold of g_m with event_send, so frames go out in the order
        // they were sealed and those of two threads never mix.
        std::lock_guard<std::mutex> lock(g_m);
        size_t slen = 0;
        uint8_t* sealed = seal_frames(&s->event, answer, alen, &slen);
        ok = sealed && net_send(sock, sealed, static_cast<unsigned>(slen)) == 0;
        free(sealed);
      }
      free(answer);
      // Only after the lock above is released: event_send locks g_m itself, and a std::mutex
      // cannot be locked twice by one thread. It also puts the command behind the answer on the
      // connection.
      if (reply) event_send(reply);
    }
    // Moves the unread rest to the front: with 300 bytes held and 120 used, 180 remain for the
    // next pass.
    memmove(s->event_plain_in, s->event_plain_in + used, s->event_plain_fill - used);
    s->event_plain_fill -= used;
    if (!ok) return false;
  }
}

}  // namespace

int airplay_start(uint16_t port) {
  std::lock_guard<std::mutex> lock(g_start_lock);
  if (g_running) return -1;
  uint16_t bound = 0;
  const int l = net_tcp_listen(port, &bound);
  if (l < 0) {
    say("airplay: port %u not available", port);
    return -1;
  }
  g_listen = l;
  // Both flags are set before the thread exists. A g_quit left true by an earlier stop would end
  // the new listener at once.
  g_quit = false;
  g_running = true;
  try {
    g_listener = std::thread(listen_main);
  } catch (...) {
    g_running = false;
    net_close(l);
    g_listen = -1;
    return -1;
  }
  say("airplay: listening on port %u", bound);
  return 0;
}

// Returns once every session thread has ended, because the listener reaps them all before it
// exits. A session thread must not call this: it would wait for itself.
void airplay_stop() {
  std::lock_guard<std::mutex> lock(g_start_lock);
  if (!g_running) return;
  g_quit = true;
  g_listener.join();
  // Closed after the join, so the listener never accepts on a closed descriptor.
  net_close(g_listen);
  g_listen = -1;
  g_running = false;
}

void airplay_make_current(airplay_session* s) {
  std::lock_guard<std::mutex> lock(g_m);
  g_cur = s;
}

void airplay_leave_current(airplay_session* s) {
  std::lock_guard<std::mutex> lock(g_m);
  // The comparison keeps an older session that ends late from clearing a newer one that has taken
  // its place.
  if (g_cur == s) g_cur = nullptr;
}

// Opens what is not open yet, so repeated calls keep existing sockets and ports. A channel that
// fails leaves port 0 and the others are still tried. Without a running server, as when a session
// is served over standard input, nothing is opened.
void airplay_open_channels(airplay_session* s, bool keepalive) {
  if (!g_running) return;
  if (s->event_listener < 0) {
    s->event_listener = net_tcp_listen(0, &s->event_port);
    if (s->event_listener < 0) {
      say("airplay: event listener: errno %d", errno);
    } else {
      const int rc = pthread_create(&s->event_thread, nullptr, event_thread, s);
      // Remembered so that airplay_close_channels joins only a thread that was created.
      s->event_thread_started = rc == 0;
      if (!s->event_thread_started) {
        say("airplay: event thread: error %d", rc);
        net_close(s->event_listener);
        s->event_listener = -1;
      }
    }
    if (s->event_listener < 0) {
      s->event_port = 0;
      say("airplay: no event port");
    }
  }
  if (s->timing_socket < 0) {
    s->timing_socket = net_udp(0, &s->timing_port);
    if (s->timing_socket >= 0 &&
        pthread_create(&s->timing_rx_thread, nullptr, timing_rx, s) == 0) {
      s->timing_threads = 1;
      // Set before the sender starts, since timing_tx reads it once at its beginning. With port 0,
      // or if the sender cannot start, timing_threads stays 1 and the iPhone's own requests are
      // still answered.
      s->timing_to_port = s->peer_timing_port;
      if (s->timing_to_port != 0 &&
          pthread_create(&s->timing_tx_thread, nullptr, timing_tx, s) == 0)
        s->timing_threads = 2;
    } else {
      net_close(s->timing_socket);
      s->timing_socket = -1;
      s->timing_port = 0;
      say("airplay: no timing port");
    }
  }
  if (keepalive && s->keepalive_socket < 0) {
    s->keepalive_socket = net_udp(0, &s->keepalive_port);
    if (s->keepalive_socket < 0) s->keepalive_port = 0;
  }
}

// Raises the flag, joins the threads, then closes their sockets. Closing earlier could let a
// thread work on a descriptor number already reused elsewhere. The threads wait at most about a
// second at a time, so the joins end soon after the flag is set.
void airplay_close_channels(airplay_session* s) {
  s->closed = true;
  if (s->event_thread_started) pthread_join(s->event_thread, nullptr);
  s->event_thread_started = false;
  net_close(s->event_listener);
  s->event_listener = -1;
  if (s->timing_threads >= 1) pthread_join(s->timing_rx_thread, nullptr);
  if (s->timing_threads == 2) pthread_join(s->timing_tx_thread, nullptr);
  s->timing_threads = 0;
  net_close(s->timing_socket);
  s->timing_socket = -1;
  net_close(s->keepalive_socket);
  s->keepalive_socket = -1;
  net_close(s->control_socket);
  s->control_socket = -1;
}

// Waits for the session's one event connection, then reads it until it ends. This thread owns the
// accepted socket and closes it; the listening socket stays with the session.
void* event_thread(void* arg) {
  airplay_session* s = static_cast<airplay_session*>(arg);
  int sock = -1;
  while (sock < 0 && !s->closed && !g_stop) {
    net_addr from;
    const int c = net_accept(s->event_listener, &from, 1000);
    if (c == -2) continue;
    if (c < 0) return nullptr;
    if (!same_address(from, s->peer_addr)) {
      char text[80];
      say("airplay: event connection from %s refused: not this session's iPhone",
          net_text(&from, text, sizeof text));
      net_close(c);
      continue;
    }
    sock = c;
  }
  if (sock < 0) return nullptr;
  {
    std::lock_guard<std::mutex> lock(g_m);
    // The keys come before event_socket, under one lock: event_send takes a socket of 0 or more as
    // the sign that it can seal and send.
    event_keys(s->shared, &s->event);
    s->event_socket = sock;
  }
  say("airplay: event connection up");
  while (!s->closed && !g_stop) {
    // New bytes are appended to what is left of an incomplete frame.
    const int n = net_recv(sock, s->event_sealed_in + s->event_sealed_fill,
                           static_cast<unsigned>(kEventInputCap - s->event_sealed_fill), 1000);
    if (n == -2) continue;
    if (n <= 0) break;
    s->event_sealed_fill += static_cast<size_t>(n);
    if (open_frames(&s->event, s->event_sealed_in, &s->event_sealed_fill, s->event_plain_in,
                    &s->event_plain_fill, kEventInputCap) != 0) {
      say("airplay: event connection: frame not authentic");
      break;
    }
    if (!event_messages(s, sock)) break;
  }
  say("airplay: event connection closed");
  {
    std::lock_guard<std::mutex> lock(g_m);
    // Withdrawn under the lock before the close, so event_send cannot write to a closed or reused
    // descriptor.
    s->event_socket = -1;
  }
  net_close(sock);
  return nullptr;
}

// Sends a command to the current session and takes over `list` in every case, also on failure. 0
// means that the bytes were handed to the socket, not that the iPhone answered.
int event_send(bp_node* list) {
  std::lock_guard<std::mutex> lock(g_m);
  if (!g_cur || g_cur->event_socket < 0) {
    bp_free(list);
    return -1;
  }
  size_t mlen = 0;
  uint8_t* msg = command_message(list, g_cur->event_seq + 1, &mlen);
  if (!msg) return -1;
  // The number is used up only once the message exists: at event_seq 4 the message carries 5, and
  // if it cannot be built the next try carries 5 again.
  ++g_cur->event_seq;
  size_t slen = 0;
  uint8_t* sealed = seal_frames(&g_cur->event, msg, mlen, &slen);
  free(msg);
  const int rc =
      sealed && net_send(g_cur->event_socket, sealed, static_cast<unsigned>(slen)) == 0 ? 0 : -1;
  free(sealed);
  return rc;
}

int send_simple(const char* type, bp_node* params) {
  return event_send(command_simple(type, params));
}

// A snapshot: the connection can end right after the return, so callers still need the result of
// event_send.
bool airplay_connected() {
  std::lock_guard<std::mutex> lock(g_m);
  return g_cur && g_cur->event_socket >= 0;
}

int airplay_key_frame() { return send_simple("forceKeyFrame", nullptr); }

void airplay_siri() {
  for (int action : {2, 3}) {
    // Each command needs its own dictionary because event_send takes it over.
    bp_node* p = bp_dict();
    bp_set(p, "siriAction", bp_int(action));
    send_simple("requestSiri", p);
  }
}

int airplay_hid(uint32_t device_id, const uint8_t* report, size_t len) {
  return event_send(command_hid(device_id, report, len));
}

// Receives both the iPhone's requests and its answers to timing_tx. Only a request makes
// timing_input return 1 with a reply to send; an answer just adjusts the clock.
void* timing_rx(void* arg) {
  airplay_session* s = static_cast<airplay_session*>(arg);
  uint8_t pkt[128], reply[32];
  while (!s->closed && !g_stop) {
    net_addr from;
    const int n = net_recvfrom(s->timing_socket, pkt, sizeof pkt, 1000, &from);
    if (n == -2) continue;
    if (n < 0) break;
    if (timing_input(pkt, static_cast<size_t>(n), reply) == 1)
      net_sendto(s->timing_socket, reply, sizeof reply, &from);
  }
  return nullptr;
}

void* timing_tx(void* arg) {
  airplay_session* s = static_cast<airplay_session*>(arg);
  net_addr to = s->peer_addr;
  // The iPhone's address from the control connection, with its timing port in place of the control
  // port.
  to.port = s->timing_to_port;
  while (!s->closed && !g_stop) {
    uint8_t pkt[32];
    timing_request(pkt);
    net_sendto(s->timing_socket, pkt, sizeof pkt, &to);
    // A second between requests, in steps short enough to see the session end.
    for (int i = 0; i < 20 && !s->closed && !g_stop; ++i) sleep_ms(50);
  }
  return nullptr;
}
