// Simulated phone, navigation: a timed script of guidance messages on the navigation channel (10)
// once the car has opened it.
//
// Script lines (`#` starts a comment), times in ms after the channel opened, in order:
//   <ms> status <n>                                   0x8003 {1: n}
//   <ms> step type=<t> [angle=<a>] [lanes=1o,5h] [next=<t2>] [next_road=<text>] road=<rest of line>
//        0x8006 {1: step {1: {1: type, 3: angle}, 2: {1: road}, 3: lane {1: {1: shape, 2: 1 for
//        "h"}}...}, 1: next step {1: {1: t2}, 2: {1: next_road}} (when next is given)}
//   <ms> distance <metres> <text> <unit>              0x8007 {1: {1: {1: metres, 2: text, 3: unit}}}
//   <ms> turn event=<e> [side=<s>] [angle=<a>] road=<rest of line>
//        the older next-turn message 0x8004 {1: road, 2: side, 3: event, 6: angle}
//   <ms> wait <file>                                  nothing is sent until the file exists (a
//        relative name is in $SIM_DIR); the times of the lines after it count from then
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "aa_phone_channels.h"

namespace sim {

struct NavLine {
  unsigned atMs = 0;
  uint16_t id = 0;  // 0: a wait
  std::vector<uint8_t> body;
  std::string waitFor;
};

// The script's messages; false with the reason for a bad line.
bool parseNavScript(const std::string& text, std::vector<NavLine>* out, std::string* why);

class PhoneNav {
 public:
  PhoneNav(AaPhoneChannels& channels, std::vector<NavLine> lines);
  ~PhoneNav();  // stops the thread
  PhoneNav(const PhoneNav&) = delete;
  PhoneNav& operator=(const PhoneNav&) = delete;

 private:
  void run();
  AaPhoneChannels& channels_;
  std::vector<NavLine> lines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
