/*
 * Puts a service onto one phone port by wrapping the three handlers already set on the
 * multiplexor; calls for other ports go on to those earlier handlers.
 */
#include "carkit_service.h"

#include "iphone_mux.h"

namespace sim {

void attachCarkit(IphoneMux& mux, uint16_t port, CarkitService* service,
                  std::function<bool(IphoneMux&, uint16_t)> before_data) {
  IphoneMux* m = &mux;
  // Copied before they are replaced: the new handlers hold these copies, so attaching a second
  // service for another port chains onto the first.
  auto connect = mux.on_connect, data = mux.on_data, close = mux.on_close;
  mux.on_connect = [=](IphoneMux::Conn& c) {
    if (c.phone_port != port) {
      if (connect) connect(c);
      return;
    }
    const uint16_t host_port = c.host_port;
    // Connections are looked up again on each write: the map may have grown since.
    service->connected([m, host_port](const std::vector<uint8_t>& bytes) {
      auto it = m->conns.find(host_port);
      if (it != m->conns.end()) m->write(it->second, bytes);
    });
  };
  mux.on_data = [=](IphoneMux::Conn& c) {
    if (c.phone_port != port) {
      if (data) data(c);
      return;
    }
    if (before_data && !before_data(*m, c.host_port)) {
      c.got.clear();
      return;
    }
    if (c.got.empty()) return;  // a TLS record not yet whole
    std::vector<uint8_t> got;
    // The swap empties the connection's buffer before the call, so bytes handed over once do not
    // come again.
    got.swap(c.got);
    service->received(got);
  };
  mux.on_close = [=](IphoneMux::Conn& c) {
    if (c.phone_port != port) {
      if (close) close(c);
      return;
    }
    service->closed();
  };
}

}  // namespace sim
