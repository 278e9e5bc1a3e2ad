// The simulated phone's TLS server, AuthComplete and service discovery, driven by the car's own
// TLS client as the peer.
#include "aa_cryptor.h"
#include "aa_phone.h"
#include "sandbox_runner.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

sim::TestPki* pki = nullptr;  // the process's test certificates, set by each fixture

struct Frame {
  uint8_t channel = 0;
  uint8_t flags = 0;
  uint32_t total = 0;
  Bytes payload;
};

// The car's end, written plainly for the test: frames in and out, and the car's TLS client.
class Car {
 public:
  explicit Car(sim::AaPhone& p) : phone(p) {}

  void send(uint8_t channel, uint8_t flags, const Bytes& payload) {
    Bytes f = {channel, flags, static_cast<uint8_t>(payload.size() >> 8),
               static_cast<uint8_t>(payload.size() & 0xFF)};
    f.insert(f.end(), payload.begin(), payload.end());
    phone.fromCar(f.data(), f.size());
  }
  bool sendEncrypted(const Bytes& msg) {
    Bytes out;
    if (!tls.encrypt(msg.data(), static_cast<uint32_t>(msg.size()), out)) return false;
    send(0, 0x0B, out);
    return true;
  }
  // The next whole frame from the phone, false when none is queued.
  bool next(Frame& f) {
    uint8_t buf[65536];
    size_t n;
    while ((n = phone.toCar(buf, sizeof buf)) != 0) rx.insert(rx.end(), buf, buf + n);
    if (rx.size() < 4) return false;
    f.channel = rx[0];
    f.flags = rx[1];
    size_t len = static_cast<size_t>(rx[2] << 8 | rx[3]);
    size_t header = (f.flags & 3) == 1 ? 8 : 4;
    if (rx.size() < header + len) return false;
    f.total = header == 8 ? (uint32_t(rx[4]) << 24 | uint32_t(rx[5]) << 16 |
                             uint32_t(rx[6]) << 8 | rx[7])
                          : 0;
    f.payload.assign(rx.begin() + static_cast<long>(header),
                     rx.begin() + static_cast<long>(header + len));
    rx.erase(rx.begin(), rx.begin() + static_cast<long>(header + len));
    return true;
  }
  // Version exchange and TLS handshake; true when the car's client reports the link up.
  bool connect() {
    send(0, 0x03, {0x00, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00});
    Frame f;
    if (!next(f) || f.payload.size() < 2 || f.payload[1] != 0x02) return false;
    Bytes out;
    if (!tls.init() || !tls.startHandshake(out)) return false;
    for (int pass = 0; pass < 4096 && !tls.isHandshakeComplete(); ++pass) {
      Bytes m = {0x00, 0x03};
      m.insert(m.end(), out.begin(), out.end());
      if (!out.empty()) send(0, 0x03, m);
      if (!next(f)) return false;
      handshakeFlags.push_back(f.flags);
      if (!tls.processHandshakeData(f.payload.data() + 2,
                                    static_cast<uint32_t>(f.payload.size() - 2), out)) {
        return false;
      }
    }
    return tls.isHandshakeComplete();
  }
  // Decrypts the next encrypted frame's payload.
  bool nextPlain(Frame& f, Bytes& plain) {
    if (!next(f)) return false;
    return tls.decrypt(f.payload.data(), static_cast<uint32_t>(f.payload.size()), plain);
  }

  sim::AaPhone& phone;
  vyn::AACryptor tls;
  Bytes rx;
  std::vector<uint8_t> handshakeFlags;
};

sim::AaPhoneOptions phoneOptions() {
  sim::AaPhoneOptions o;
  o.tlsCert = pki->phoneCert();
  o.tlsKey = pki->phoneKey();
  o.tlsClientCa = pki->caCert();
  return o;
}

const Bytes kAuthComplete = {0x00, 0x04, 0x08, 0x00};

class PhoneTls : public ::testing::Test {
 protected:
  void SetUp() override {
    pki = &sim::sharedTestPki();
    ASSERT_TRUE(pki->ok()) << pki->error();
    ::setenv("VYN_AA_TLS_CERT", pki->carCert().c_str(), 1);
    ::setenv("VYN_AA_TLS_KEY", pki->carKey().c_str(), 1);
    ::setenv("VYN_AA_TLS_CA", pki->caCert().c_str(), 1);
    ::setenv("VYN_AA_TLS_PEER", "phone.test", 1);
  }
};

TEST_F(PhoneTls, FullDiscoveryThenByeBye) {
  sim::AaPhoneOptions o = phoneOptions();
  o.eventLog = pki->path("events.log");
  std::remove(o.eventLog.c_str());
  sim::AaPhone phone(o);
  Car car(phone);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(car.connect()) << car.tls.lastError << " / " << phone.closeReason();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(phone.tlsEstablished());
  EXPECT_NE(phone.carCertificateSubject().find("car.test"), std::string::npos);
  for (uint8_t flags : car.handshakeFlags) EXPECT_EQ(flags, 0x03);
  EXPECT_FALSE(phone.authCompleteSeen());
  EXPECT_EQ(phone.pendingToCar(), 0u);  // nothing before the AuthComplete

  car.send(0, 0x03, kAuthComplete);
  EXPECT_TRUE(phone.authCompleteSeen());
  EXPECT_EQ(phone.authCompleteStatus(), 0);
  EXPECT_TRUE(phone.authenticated());

  Frame f;
  Bytes plain;
  ASSERT_TRUE(car.nextPlain(f, plain)) << car.tls.lastError;
  EXPECT_EQ(f.channel, 0);
  EXPECT_EQ(f.flags, 0x0B);
  ASSERT_GE(plain.size(), 2u);
  EXPECT_EQ(plain[0], 0x00);
  EXPECT_EQ(plain[1], 0x05);

  ASSERT_TRUE(car.sendEncrypted({0x00, 0x0F, 0x08, 0x01}));
  EXPECT_EQ(phone.byeByeReason(), 1);
  EXPECT_TRUE(phone.closed());
  EXPECT_EQ(phone.closeReason(), "ByeByeRequest from the car");
  ASSERT_TRUE(car.nextPlain(f, plain));
  EXPECT_EQ(plain, (Bytes{0x00, 0x10}));
  auto msgs = phone.messagesSeen();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].id, 0x000F);
  EXPECT_TRUE(msgs[0].encrypted);

  std::string log = vyn::test::readFile(o.eventLog);
  size_t at = 0;
  for (const char* want :
       {"aa-phone: version request 1.7\n", "aa-phone: tls established TLSv1.2 ",
        "car='/CN=car.test'\n", "aa-phone: auth complete status=0\n",
        "aa-phone: discovery request sent (34 bytes)\n",
        "aa-phone: message channel=0 id=0x000f bytes=4 encrypted\n",
        "aa-phone: byebye request reason=1\n", "aa-phone: closed: ByeByeRequest from the car\n"}) {
    at = log.find(want, at);
    ASSERT_NE(at, std::string::npos) << want << " in\n" << log;
  }
}

TEST_F(PhoneTls, DiscoveryResponseIsKeptAndHandlerSeesEveryMessage) {
  sim::AaPhone phone(phoneOptions());
  std::vector<uint16_t> handled;
  phone.setMessageHandler([&](sim::AaPhone& p, const sim::AaMessageSeen& m) {
    handled.push_back(m.id);
    if (m.id == 0x8001) {  // a channel message: answer with a large message of our own
      Bytes big(40000, 0x5A);
      big[0] = 0x80;
      big[1] = 0x02;
      EXPECT_TRUE(p.sendEncrypted(3, big.data(), big.size()));
      return true;
    }
    return false;
  });
  Car car(phone);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(car.connect());
  ::testing::internal::GetCapturedStdout();
  car.send(0, 0x03, kAuthComplete);
  Frame f;
  Bytes plain;
  ASSERT_TRUE(car.nextPlain(f, plain));

  Bytes response = {0x00, 0x06, 0x0A, 0x03, 'c', 'a', 'r'};
  ASSERT_TRUE(car.sendEncrypted(response));
  EXPECT_EQ(phone.discoveryResponse(), response);
  ASSERT_TRUE(car.sendEncrypted({0x80, 0x01, 0x08, 0x07}));
  EXPECT_EQ(handled, (std::vector<uint16_t>{0x0006, 0x8001}));

  // 40000 bytes: FIRST (total 40000), a middle frame, LAST, each one record on channel 3.
  Bytes whole;
  std::vector<uint8_t> flags;
  while (car.nextPlain(f, plain)) {
    flags.push_back(f.flags);
    if ((f.flags & 3) == 1) {
      EXPECT_EQ(f.total, 40000u);
    }
    EXPECT_EQ(f.channel, 3);
    whole.insert(whole.end(), plain.begin(), plain.end());
  }
  EXPECT_EQ(flags, (std::vector<uint8_t>{0x09, 0x08, 0x0A}));
  ASSERT_EQ(whole.size(), 40000u);
  EXPECT_EQ(whole[0], 0x80);
  EXPECT_EQ(whole[1], 0x02);
  EXPECT_FALSE(phone.closed());
}

TEST_F(PhoneTls, HandshakeFaultsShapeThePhonesFrames) {
  struct Case {
    const char* name;
    uint32_t faults;
    uint8_t wantFlags;
    uint16_t wantId;
  };
  const Case cases[] = {
      {"encrypted flag", sim::kFaultHandshakeEncrypted, 0x0B, 0x0003},
      {"version id", sim::kFaultHandshakeId2, 0x03, 0x0002},
  };
  for (const Case& c : cases) {
    sim::AaPhoneOptions o = phoneOptions();
    o.faults = c.faults;
    sim::AaPhone phone(o);
    Car car(phone);
    car.send(0, 0x03, {0x00, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00});
    Frame f;
    ASSERT_TRUE(car.next(f));
    Bytes hello;
    ASSERT_TRUE(car.tls.init());
    ASSERT_TRUE(car.tls.startHandshake(hello));
    hello.insert(hello.begin(), {0x00, 0x03});
    car.send(0, 0x03, hello);
    ASSERT_TRUE(car.next(f)) << c.name << ": " << phone.closeReason();
    EXPECT_EQ(f.flags, c.wantFlags) << c.name;
    EXPECT_EQ(f.payload[0] << 8 | f.payload[1], c.wantId) << c.name;
    EXPECT_EQ(f.payload[2], 22) << c.name;  // a TLS handshake record follows
  }
}

TEST_F(PhoneTls, FloodSplitsTheFirstFlightIntoOneByteMessages) {
  sim::AaPhoneOptions o = phoneOptions();
  o.faults = sim::parseAaPhoneFaults("handshake-flood");
  sim::AaPhone phone(o);
  Car car(phone);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(car.connect()) << car.tls.lastError;  // the car's client copes; a probe may not
  ::testing::internal::GetCapturedStdout();
  EXPECT_GT(car.handshakeFlags.size(), 16u);
}

TEST_F(PhoneTls, DiscoveryFaults) {
  struct Case {
    const char* words;
    Bytes wantPlain;       // the request as the car decrypts it (empty: none is sent)
    uint8_t wantFlags;
  };
  const Case cases[] = {
      {"discovery-id6", {0x00, 0x06}, 0x0B},
      {"no-discovery", {}, 0},
  };
  for (const Case& c : cases) {
    sim::AaPhoneOptions o = phoneOptions();
    o.faults = sim::parseAaPhoneFaults(c.words);
    sim::AaPhone phone(o);
    Car car(phone);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(car.connect()) << c.words;
    ::testing::internal::GetCapturedStdout();
    car.send(0, 0x03, kAuthComplete);
    Frame f;
    Bytes plain;
    if (c.wantPlain.empty()) {
      EXPECT_FALSE(car.next(f)) << c.words;
      EXPECT_FALSE(phone.discoveryRequestSent());
      continue;
    }
    ASSERT_TRUE(car.nextPlain(f, plain)) << c.words;
    EXPECT_EQ(f.flags, c.wantFlags);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 2), c.wantPlain) << c.words;
  }
  sim::AaPhoneOptions o = phoneOptions();
  o.faults = sim::parseAaPhoneFaults("discovery-wiretype3,unknown-word");
  EXPECT_EQ(o.faults, static_cast<uint32_t>(sim::kFaultDiscoveryWireType3));
}

TEST_F(PhoneTls, CarWithAnUntrustedCertificateIsRefusedWithAnAlert) {
  sim::AaPhoneOptions o = phoneOptions();
  o.tlsClientCa = pki->strangerCaCert();  // the phone trusts another CA only
  sim::AaPhone phone(o);
  Car car(phone);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(car.connect());
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(phone.closed());
  EXPECT_NE(phone.closeReason().find("TLS handshake failed"), std::string::npos)
      << phone.closeReason();
  EXPECT_FALSE(phone.tlsError().empty());
  EXPECT_TRUE(std::string(car.tls.lastError).find("TLS handshake: ") == 0) << car.tls.lastError;
}

TEST_F(PhoneTls, PhoneWithoutIdentityRefusesTls) {
  sim::AaPhoneOptions o;
  o.tlsCert.clear();
  sim::AaPhone phone(o);
  Car car(phone);
  EXPECT_FALSE(car.connect());
  EXPECT_TRUE(phone.closed());
  EXPECT_EQ(phone.closeReason(), "no TLS identity configured for the phone");
}

TEST_F(PhoneTls, PlainOrEarlyMessagesCloseThePhone) {
  // An encrypted frame before the AuthComplete, and a plain message other than AuthComplete.
  for (int variant = 0; variant < 2; ++variant) {
    sim::AaPhone phone(phoneOptions());
    Car car(phone);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(car.connect());
    ::testing::internal::GetCapturedStdout();
    if (variant == 0) {
      ASSERT_TRUE(car.sendEncrypted(kAuthComplete));
    } else {
      car.send(0, 0x03, {0x00, 0x06, 0x08, 0x00});
    }
    EXPECT_TRUE(phone.closed()) << variant;
    EXPECT_FALSE(phone.authCompleteSeen()) << variant;
  }
}

TEST(PhoneOptions, DefaultsComeFromTheEnvironment) {
  ::setenv("SIM_AA_TLS_CERT", "/x/phone.pem", 1);
  ::setenv("SIM_AA_FAULTS", "handshake-encrypted,discovery-id6", 1);
  sim::AaPhoneOptions o;
  ::unsetenv("SIM_AA_TLS_CERT");
  ::unsetenv("SIM_AA_FAULTS");
  EXPECT_EQ(o.tlsCert, "/x/phone.pem");
  EXPECT_EQ(o.faults, static_cast<uint32_t>(sim::kFaultHandshakeEncrypted | sim::kFaultDiscoveryId6));
  sim::AaPhoneOptions plain;
  EXPECT_TRUE(plain.tlsCert.empty());
  EXPECT_EQ(plain.faults, 0u);
}

}  // namespace
