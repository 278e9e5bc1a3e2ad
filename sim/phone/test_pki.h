// Throw-away certificates for tests, made with the openssl command line in a private temporary
// folder that is removed again: a CA, the phone's certificate (name "phone.test"), the car's
// certificate (name "car.test"), a second CA with a stranger phone certificate, and a spare key
// that belongs to no certificate. All keys are P-256, files are PEM, key files mode 0600.
#pragma once

#include <string>

namespace sim {

class TestPki {
 public:
  TestPki();   // makes everything; ok() tells whether it worked
  ~TestPki();  // removes the folder
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string caCert() const { return path("ca.pem"); }
  std::string phoneCert() const { return path("phone.pem"); }
  std::string phoneKey() const { return path("phone.key"); }
  std::string carCert() const { return path("car.pem"); }
  std::string carKey() const { return path("car.key"); }
  std::string strangerCaCert() const { return path("stranger-ca.pem"); }
  std::string strangerCert() const { return path("stranger.pem"); }
  std::string strangerKey() const { return path("stranger.key"); }
  std::string spareKey() const { return path("spare.key"); }
  // "sha256:" and the lower-case hex SHA-256 of the DER of a certificate file.
  std::string pin(const std::string& certFile) const;

 private:
  bool run(const std::string& cmd);
  bool ok_ = false;
  std::string error_;
  std::string dir_;
};

// One set per test process, made on first use and removed when the process exits.
TestPki& sharedTestPki();

}  // namespace sim
