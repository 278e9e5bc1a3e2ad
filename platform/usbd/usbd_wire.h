// Messages between the USB host library stand-in and the virtual bus (sim/usb).
//
// A message on the stream socket: length (u32, big-endian, counting what follows), type (u8),
// sequence number (u32), body. All numbers are big-endian.
//
//   host -> bus                                    bus -> host
//   HELLO      vusb u16, vusbd u16                 WELCOME    setup-fault list (u32 count, u32 nth..)
//   ATTACH     bus u8, devno u8, gen u16,          RESULT     code u32 (+ ATTACH: device
//              config u8, interface u8                        descriptor, configuration count u8,
//   DETACH     bus u8, devno u8, gen u16,                     per configuration: length u16 and
//              config u8, interface u8                        its descriptor set)
//   OPEN_PIPE  devno u8, gen u16, ep u8            INSERT     device record (below)
//   CLOSE_PIPE devno u8, gen u16, ep u8            REMOVE     bus u8, devno u8, gen u16
//   RESET      devno u8, gen u16, ep u8            ACCEPT     code u32 (for SUBMIT)
//   ABORT      devno u8, gen u16, ep u8            COMPLETE   status u32, actual u32, data (IN)
//   SUBMIT     devno u8, gen u16, ep u8, kind u8, flags u32, timeout u32, length u32,
//              setup[8] (control), data (OUT)
//   SELECT_CONFIG     devno u8, gen u16, config u8
//   SELECT_INTERFACE  devno u8, gen u16, interface u8, alternate u8
//
// Device record: bus u8, devno u8, gen u16, vendor u16, product u16, class u8, subclass u8,
// protocol u8, config u8 (the selected one), interface count u8, per interface: number u8,
// class u8, subclass u8, protocol u8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace usbd_wire {

enum Type : uint8_t {
  kHello = 1,
  kWelcome,
  kAttach,
  kDetach,
  kOpenPipe,
  kClosePipe,
  kReset,
  kAbort,
  kSubmit,
  kResult,
  kInsert,
  kRemove,
  kAccept,
  kComplete,
  kSelectConfig,
  kSelectInterface,
};

enum Kind : uint8_t { kControl = 0, kBulk = 2, kInterrupt = 3 };

// Largest message body (a 64 KiB transfer and its header fit).
constexpr uint32_t kMaxBody = 70000;

struct Msg {
  uint8_t type = 0;
  uint32_t seq = 0;
  std::vector<uint8_t> body;
};

class Writer {
 public:
  Writer& u8(uint8_t v);
  Writer& u16(uint16_t v);
  Writer& u32(uint32_t v);
  Writer& bytes(const void* p, size_t n);
  std::vector<uint8_t>& data() { return d_; }

 private:
  std::vector<uint8_t> d_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  explicit Reader(const std::vector<uint8_t>& v) : p_(v.data()), n_(v.size()) {}
  bool u8(uint8_t* v);
  bool u16(uint16_t* v);
  bool u32(uint32_t* v);
  bool bytes(void* out, size_t n);
  bool skip(size_t n);
  size_t left() const { return n_ - at_; }
  const uint8_t* rest() const { return p_ + at_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

// One device as the bus reports it.
struct Interface {
  uint8_t number = 0, cls = 0, subclass = 0, protocol = 0;
};
struct DeviceRecord {
  uint8_t bus = 0, devno = 0;
  uint16_t generation = 0, vendor = 0, product = 0;
  uint8_t cls = 0, subclass = 0, protocol = 0, config = 1;
  std::vector<Interface> interfaces;
};
void putDevice(Writer& w, const DeviceRecord& d);
bool getDevice(Reader& r, DeviceRecord* d);

// Encodes a whole message (with its length word).
std::vector<uint8_t> encode(uint8_t type, uint32_t seq, const std::vector<uint8_t>& body);
// Writes every byte (blocking socket; EINTR retried, no SIGPIPE).
bool sendAll(int fd, const std::vector<uint8_t>& bytes);
bool send(int fd, uint8_t type, uint32_t seq, const std::vector<uint8_t>& body);

// Collects bytes from a stream and cuts them into messages.
class Assembler {
 public:
  void feed(const uint8_t* p, size_t n);
  // 1: a message was taken; 0: none complete yet; -1: the stream is malformed.
  int next(Msg* out);
  // Room for at least `n` more bytes at the end, to be filled directly and then committed.
  uint8_t* space(size_t n);
  void commit(size_t n);

 private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0;  // bytes before it are taken
  size_t end_ = 0;    // bytes from it on are free
};

// Reads from a blocking descriptor until one message is complete. False on end or error.
bool receive(int fd, Assembler& a, Msg* out);

// Path of the bus socket: "$SIM_DIR/usb-bus.sock"; empty when SIM_DIR is unset.
std::string socketPath();

}  // namespace usbd_wire
