// The simulated iPhone's NCM network function (test equipment): its own NTB-16 reader for what
// the accessory sends on the NCM data OUT pipe and its own writer for the IN pipe (several
// datagrams and NDPs per block, blocks up to the input size the accessory set, a zero byte after
// a block of 512 x k bytes), bridged to a TAP device, so that the Linux kernel's IPv6, TCP and UDP
// are the iPhone's stack. The TAP is made in the caller's network namespace: run it inside the
// test's sandbox only.
//
// Threads: start() makes two: accessory -> TAP and TAP -> accessory. Counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iphone.h"

namespace sim {

struct IphoneNcmOptions {
  std::string tap = "tap0";
  // Framing faults sent once, before the first frame to the accessory, each in its own
  // transfer: "gap" (3 bytes outside a block), "badlen" (a block length of 11), "long" (a block
  // length above the input size), "odd" (datagrams of 13 and 1601 bytes), "split" (the first
  // real block in two transfers).
  std::vector<std::string> faults;
  unsigned notifications = 2;  // sent on the interrupt pipe once the NCM data flows
};

class IphoneNcm {
 public:
  IphoneNcm(std::shared_ptr<IphoneLink> link, IphoneNcmOptions o);
  ~IphoneNcm();
  // Makes the TAP (no duplicate-address wait, up) and starts the threads; false with why.
  bool start(std::string* why);
  // Stops reading the TAP, lets the host take what is queued for it (up to 5 s, and no longer
  // than 200 ms once it takes nothing), takes in what the host sent, and ends the threads. Once:
  // a second call does nothing.
  void stop();

  // A fresh phone was plugged in: what was half read from the host is dropped and the
  // notifications go out again once its NCM data flows.
  void replugged() { replugged_ = true; }

  uint64_t framesToTap() const { return toTap_; }      // frames from the accessory
  uint64_t tapDrops() const { return tapDrops_; }      // of those, the TAP refused
  uint64_t framesFromTap() const { return fromTap_; }  // frames to the accessory
  uint64_t badBlocks() const { return bad_; }

  // The writer and the reader on their own (tests): a block of the frames, and the frames of a
  // byte stream of blocks (whole blocks are consumed from `stream`; `bad` counts what was not a
  // block).
  static std::vector<uint8_t> block(const std::vector<std::vector<uint8_t>>& frames, uint16_t seq,
                                    size_t perNdp);
  static std::vector<std::vector<uint8_t>> frames(std::vector<uint8_t>* stream, uint64_t* bad);

 private:
  void fromAccessory();
  void toAccessory();
  void sendFaults();
  // Waits until the host has taken everything queued for it (or the phone stops): what comes
  // next starts a transfer of its own.
  void waitTaken();

  std::shared_ptr<IphoneLink> link_;
  IphoneNcmOptions o_;
  int tap_ = -1;
  bool stopped_ = false;
  std::atomic<bool> stop_{false}, stopTap_{false}, replugged_{false};
  std::atomic<uint64_t> toTap_{0}, fromTap_{0}, bad_{0}, tapDrops_{0};
  std::thread in_, out_;
};

}  // namespace sim
