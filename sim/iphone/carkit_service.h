// The simulated iPhone's carkit service (test equipment): what answers on the carkit port that
// lockdown's StartService names. The multiplexor side carries the connection (TLS included, when
// lockdown asked for it); a `CarkitService` sees only the plain bytes.
//
// This is the seam for the iPhone's iAP2 side: a class that speaks iAP2 implements
// `CarkitService` and is handed to `attachCarkit` (vyn_sim_iphone does that in its main) in place
// of the default `EchoCarkitService`.
//
// Threads: every call comes on the thread that runs the IphoneMux (the pump's); `write` may be
// called from within those calls only.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

namespace sim {

class IphoneMux;

class CarkitService {
 public:
  // Sends bytes to the program on the carkit connection (through TLS when it runs).
  using Write = std::function<void(const std::vector<uint8_t>&)>;
  virtual ~CarkitService() = default;
  // The program opened the carkit connection; `write` stays valid until `closed`.
  virtual void connected(Write write) { (void)write; }
  // Bytes the program sent (whole TLS records decrypted, or the plain segment's data).
  virtual void received(const std::vector<uint8_t>& data) = 0;
  // The program closed the connection (FIN).
  virtual void closed() {}
};

// The default: every byte goes back as it came.
class EchoCarkitService : public CarkitService {
 public:
  void connected(Write write) override { write_ = std::move(write); }
  void received(const std::vector<uint8_t>& data) override {
    if (write_) write_(data);
  }
  void closed() override { write_ = nullptr; }

 private:
  Write write_;
};

// Routes connections to `port` on `mux` to `service` (its on_connect, on_data and on_close; earlier
// handlers of those stay for other ports). `before_data`, when set, sees each connection's data
// first and returns false to keep it from the service (the faults of vyn_sim_iphone).
void attachCarkit(IphoneMux& mux, uint16_t port, CarkitService* service,
                  std::function<bool(IphoneMux&, uint16_t host_port)> before_data = nullptr);

}  // namespace sim
