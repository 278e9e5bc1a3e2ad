// The simulated car bus: a MOST server that the DSI library stand-in (platform/dsi) connects to on
// "$SIM_DIR/carbus.sock", with devices on the bus that answer what is addressed to them.
//
// What it does for each connected client (a "conn", numbered from 1 in connection order):
// - greets it (only for the server "DSYSMOSTServer"), then sends a notification only for ids the
//   client subscribed, except the registration answer;
// - request 15 (register): answers 0x80000000 {client id, the head unit's device address};
// - request 1 (device-controller keys): keeps the keys (fblock << 8 | instance);
// - request 2 (MOST message): decodes it and delivers it (below);
// - subscribing 0xC0000000 sends the communication state (2 unless scripted), subscribing
//   0xC0000001 sends the registry of its devices (as scripted: normal, missing, truncated or
//   miscounted).
// Delivery of a message: to the device whose address is the target (its handle()), to every
// registered client when the target is the head unit's address, and to every client holding the
// message's key; each client gets it once, the sender included.
//
// Every request and notification is one line in "$SIM_DIR/carbus.log" (and in log()). Script lines
// (command(), the program's script file, the control socket "$SIM_DIR/carbus.ctl") are listed in
// carbus_script.md next to this file.
//
// Threads: one bus thread reads the sockets, runs devices and timed actions; every public call may
// come from any thread. Devices run on the bus thread with the bus locked and may call any method.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace vyn::sim {

// A MOST message as the server carries it: the 32-byte header (all little-endian) and payload.
struct MostMsg {
  uint32_t tx = 0;
  uint32_t varA = 2;
  uint32_t varB = 0;
  uint16_t target = 0;
  uint16_t source = 0;
  uint8_t fblock = 0;
  uint8_t inst = 0;
  uint16_t fkt = 0;
  uint8_t op = 0;
  uint32_t tag = 0;
  std::vector<uint8_t> payload;
};

constexpr size_t kMostHeader = 32;
// Header and payload; `claimed` >= 0 writes that payload length instead of the real one.
std::vector<uint8_t> encodeMost(const MostMsg& m, int64_t claimed = -1);
// False when shorter than the header or the header claims more than follows.
bool decodeMost(const uint8_t* data, size_t length, MostMsg* out);

class CarBus;

// A device on the bus. Later devices (controller, connection master, cluster, ...) derive from it.
class Device {
 public:
  struct Entry {
    uint8_t fblock;
    uint8_t inst;
  };
  Device(uint16_t address, std::vector<Entry> entries)
      : address_(address), entries_(std::move(entries)) {}
  virtual ~Device() = default;
  uint16_t address() const { return address_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // A message whose target is this device. Runs on the bus thread; answer with bus.deliver().
  virtual void handle(CarBus& bus, const MostMsg& msg) = 0;

 private:
  uint16_t address_;
  std::vector<Entry> entries_;
};

// A device that answers by rules: the first rule whose fblock, fkt and op match (-1: any) gives
// the answer's op type and payload (after the first two request bytes when `echo2`) and its header
// words tx and var A/B (its message class), sent after `delayMs` to the sender, or nothing when
// `silent`.
class ScriptedDevice : public Device {
 public:
  struct Rule {
    int fblock = -1;
    int fkt = -1;
    int op = -1;
    bool silent = false;
    uint8_t answerOp = 12;
    std::vector<uint8_t> payload;
    bool echo2 = false;
    uint32_t delayMs = 0;
    uint32_t tx = 0, varA = 2, varB = 0;
  };
  using Device::Device;
  void addRule(const Rule& r) { rules_.push_back(r); }
  void handle(CarBus& bus, const MostMsg& msg) override;

 private:
  std::vector<Rule> rules_;
};

// A script word served by a device kept in its own files: `hook` gets the rest of the line.
using CommandHook = bool (*)(CarBus& bus, const std::string& rest, std::string* err);
void addCommandWord(const std::string& word, CommandHook hook);

class CarBus {
 public:
  enum class Registry { kNormal, kMissing, kTruncated, kMiscounted };
  static constexpr uint32_t kAll = 0;  // conn number meaning every client

  explicit CarBus(std::string simDir);
  ~CarBus();  // stop()
  CarBus(const CarBus&) = delete;
  CarBus& operator=(const CarBus&) = delete;

  // Listens on the bus and control sockets and starts the bus thread; false when it cannot.
  bool start();
  void stop();

  // One script line (carbus_script.md); false with the reason in `error`.
  bool command(const std::string& line, std::string* error = nullptr);

  void setHeadUnitAddress(uint16_t address);
  uint16_t headUnitAddress() const;
  void setNextClientId(uint32_t id);  // the next registration's client id
  void setRefuse(bool refuse);        // answer registrations with 0xFFFFFFFF
  void setCommAtSubscription(int64_t state);  // -1: send none
  void setRegistry(Registry r);
  Device* addDevice(std::unique_ptr<Device> d);
  // The first device at that address, or null.
  Device* deviceAt(uint16_t address) const;

  // To one conn, or kAll: every greeted client that subscribed the id.
  void sendNotification(uint32_t conn, uint32_t id, const std::vector<uint8_t>& data);
  void sendComm(uint32_t state, uint32_t conn = kAll);
  void sendRegistry(uint32_t conn = kAll);
  void sendMost(uint32_t conn, const MostMsg& m, int64_t claimed = -1);
  // seg-first, seg-middle..., seg-last (tx 1, varB 19/20/21) with these payloads, to conn or by
  // delivery when conn is kAll.
  void sendSegments(uint32_t conn, const MostMsg& head,
                    const std::vector<std::vector<uint8_t>>& parts);
  // The delivery rule above; `from` is the sending conn (0: a device).
  void deliver(const MostMsg& m, uint32_t from = 0);
  // Runs `line` after `ms` on the bus thread.
  void after(uint32_t ms, const std::string& line);
  void dropClient(uint32_t conn);  // kAll drops every one

  // Conns that are greeted now.
  std::vector<uint32_t> conns() const;
  std::vector<uint16_t> keysOf(uint32_t conn) const;
  std::vector<std::string> log() const;
  // Waits until a log line from index `from` on contains `needle`; its index, or -1 on time-out.
  long waitLog(const std::string& needle, int timeoutMs, size_t from = 0) const;
  const std::string& dir() const { return dir_; }

 private:
  struct Impl;
  std::string dir_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::sim
