// The simulated iPhone's lockdown service on port 62078 (test equipment), answering the
// requests the IphoneMux hands it as a phone does, in XML property lists:
// - SetValue: accepted.
// - GetValue DevicePublicKey: the phone's own RSA-2048 key as a phone sends it, the Base64 of its
//   PKCS#1 "RSA PUBLIC KEY" PEM text broken by tabs and newlines. The key is made at the first
//   start and kept in its folder ("device-key.pem", 0600), as a phone keeps its own.
// - Pair: by the settings, "PairingDialogResponsePending" the first `pending` times, then
//   "PasswordProtected" while it is locked (`locked_ms` from the first Pair request on), then the
//   `refuse` error, or else success with an EscrowBag; the pair record (HostID, the root and
//   device certificates of the request) is kept in "records/<HostID>/" of its folder, so it
//   survives a restart.
// - StartSession: "InvalidHostID" for a HostID it has no record of, and for the next `forget`
//   sessions (which drop their record); else EnableSessionSSL (`session_ssl`), and TLS from the
//   next byte on when true.
// - StartService com.apple.carkit.service: Port (`carkit_port`), EnableServiceSSL as `service_ssl`
//   says ("true", "false", or "" for none); with "true" the carkit connection runs TLS.
// Its TLS server (sim::TlsServer) presents the record's device certificate with the phone's key
// and takes only the record's root certificate as the client's CA; `other_key` makes it present a
// certificate of another key instead.
// Every request is kept as a numbered file "lockdown/NNNN.plist" in its folder (numbers go on
// across restarts).
//
// Threads: all calls on the thread that runs the IphoneMux it is attached to.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "iphone_mux.h"
#include "vyn_clock.h"

namespace sim {

struct IphoneLockdownOptions {
  std::string dir;          // its folder ("$SIM_DIR/iphone" in vyn_sim_iphone)
  int pending = 0;          // Pair: PairingDialogResponsePending this many times first
  unsigned locked_ms = 0;   // Pair: PasswordProtected for this long after the first Pair request
  std::string refuse;       // Pair: this error instead of success
  int forget = 0;           // StartSession: InvalidHostID this many times (the record is dropped)
  bool session_ssl = true;  // StartSession: EnableSessionSSL
  std::string service_ssl = "true";  // StartService: EnableServiceSSL "true", "false", "" absent
  uint16_t carkit_port = 49152;
  bool other_key = false;   // TLS with a certificate of another key
  std::string device_name = "Vyn iPhone";  // GetValue DeviceName (ProductVersion "17.5",
                                           // ProductType "iPhone15,2"; QueryType the service)
  vyn_clock now;  // a default one is the monotonic clock
};

class IphoneLockdown {
 public:
  explicit IphoneLockdown(IphoneLockdownOptions o);
  IphoneLockdown(const IphoneLockdown&) = delete;
  IphoneLockdown& operator=(const IphoneLockdown&) = delete;

  // Makes its folder, makes or loads its key and loads its records; false with why.
  bool start(std::string* why);
  // Answers lockdown on `mux` and listens on the carkit port there (a phone of a new connection
  // keeps what this one knows: attach the next IphoneMux to the same object).
  void attach(IphoneMux* mux);

  IphoneLockdownOptions& options() { return o_; }
  const std::string& devicePublicKey() const { return public_value_; }  // as sent
  std::string keyFile() const { return o_.dir + "/device-key.pem"; }

  // What it saw.
  std::vector<std::string> kinds;   // the Request of every request, in order
  std::vector<uint64_t> pair_times; // the clock at every Pair request
  int pairings = 0;                 // Pair requests that succeeded
  std::string last_host;            // the HostID of the last successful Pair
  uint16_t session_host_port = 0;   // the program's port of the last session connection
  // Called with each request's kind before it is answered (tests look at the program's files).
  std::function<void(const std::string& kind)> seen;

 private:
  struct Record {
    std::string root_cert, device_cert;  // files
  };
  std::string handle(IphoneMux::Conn& c, const std::string& req);
  void keep(const std::string& req);
  uint64_t now() const;
  void useRecord(const Record& r);

  IphoneLockdownOptions o_;
  IphoneMux* mux_ = nullptr;
  std::string public_value_;
  std::string other_cert_, other_key_;
  std::map<std::string, Record> records_;
  unsigned next_request_ = 1;
  uint64_t first_pair_ = 0;
  bool asked_ = false;
};

}  // namespace sim
