// The simulated iPhone's iAP2 side as its carkit service (test equipment): what the program
// sends on the carkit connection goes into an IphoneIap2 that plays the iPhone (behave), and its
// answers go back on the connection; each connection gets an iPhone of its own. The multiplexor
// pump's tick runs its clock (the monotonic one), so timed messages go out while the program sends
// nothing. The TCP connection belongs to the multiplexor side: a script's `end` resets the iAP2
// link (RST) instead of closing it.
//
// Threads: every call comes on the pump's thread (CarkitService's rule).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "carkit_service.h"
#include "iphone_iap2.h"

namespace sim {

class Iap2CarkitService : public CarkitService {
 public:
  // `dir`: the iPhone's folder ($SIM_DIR/iphone: "iap2.log" and "carplay-start.txt" there);
  // `simDir`: where the script's relative `wait` files are.
  Iap2CarkitService(const Iap2PhoneOptions& o, const std::string& dir, const std::string& simDir);
  void connected(Write write) override;
  void received(const std::vector<uint8_t>& data) override;
  void closed() override;
  // Runs what is due and sends it (the pump's tick).
  void tick();

 private:
  void flush();
  Iap2PhoneOptions options_;
  std::string dir_, simDir_;
  std::unique_ptr<IphoneIap2> phone_;  // one per carkit connection
  Write write_;
};

}  // namespace sim
