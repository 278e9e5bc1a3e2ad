// The pair record's certificates against python3-cryptography and openssl, and the mbed TLS
// build's parser on certificates without names.
#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mbedtls/pem.h>
#include <mbedtls/x509_crt.h>

#include "cp_lockdown.h"
#include "cp_util.h"
#include "shell_command.h"
#include "temp_dir.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One record for the whole suite: RSA-2048 key generation is slow under the sanitizers.
struct Made {
  vyn::test::TempDir dir{"vyn-pair-cert"};
  std::string phone_pem, phone_value;
  pair_record rec{};
  bool ok = false;
};
Made* g_made = nullptr;

class PairCertificates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_made = new Made;
    Made& m = *g_made;
    g_opt.state_dir = m.dir.file("state");
    std::string pem_path = m.dir.file("phone.pem");
    m.phone_value = vyn::test::runShell(std::string("/usr/bin/python3 ") + VYN_CERT_CHECK +
                                        " phone-key " + pem_path + " " +
                                        m.dir.file("phone-key.pem"));
    m.phone_pem = readAll(pem_path);
    char pem[2048];
    ASSERT_EQ(device_key_decode(m.phone_value.c_str(), pem, sizeof pem), 0);
    ASSERT_EQ(std::string(pem), m.phone_pem);
    ASSERT_EQ(make_pair_certificates(pem, &m.rec), 0);
    ASSERT_EQ(put_text("pair-root-cert.pem", m.rec.root_cert), 0);
    ASSERT_EQ(put_text("pair-host-cert.pem", m.rec.host_cert), 0);
    ASSERT_EQ(put_text("pair-device-cert.pem", m.rec.device_cert), 0);
    ASSERT_EQ(put_text("pair-root-key.pem", m.rec.root_key), 0);
    ASSERT_EQ(put_text("pair-host-key.pem", m.rec.host_key), 0);
    m.ok = true;
  }
  static void TearDownTestSuite() {
    delete g_made;
    g_made = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(g_made && g_made->ok); }
};

TEST_F(PairCertificates, HoldEveryFieldAnIndependentReaderChecks) {
  std::string out = vyn::test::runShell(std::string("/usr/bin/python3 ") + VYN_CERT_CHECK + " check " +
                                        g_opt.state_dir + " " + g_made->dir.file("phone.pem"));
  EXPECT_EQ(out, "ok\n");
}

TEST_F(PairCertificates, OpensslReadsThemAsMade) {
  for (const char* name : {"root", "host", "device"}) {
    std::string text = vyn::test::runShell("openssl x509 -noout -text -in " + g_opt.state_dir + "/pair-" +
                                           name + "-cert.pem");
    SCOPED_TRACE(name);
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 0 (0x0)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos);
    EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 2026 GMT"), std::string::npos);
    EXPECT_NE(text.find("Not After : Jan  1 00:00:00 2036 GMT"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical"), std::string::npos);
    EXPECT_EQ(text.find("X509v3 Key Usage: critical") != std::string::npos, strcmp(name, "root") != 0);
    EXPECT_EQ(text.find("X509v3 Subject Key Identifier:") != std::string::npos, strcmp(name, "device") == 0);
  }
}

TEST_F(PairCertificates, KeysAreOwnerOnlyFiles) {
  for (const char* name : {"pair-root-key.pem", "pair-host-key.pem"}) {
    std::string mode = vyn::test::runShell("stat -c %a " + g_opt.state_dir + "/" + name);
    EXPECT_EQ(mode, "600\n") << name;
  }
}

// DER of a PEM certificate.
std::vector<unsigned char> der(const char* pem) {
  mbedtls_pem_context ctx;
  mbedtls_pem_init(&ctx);
  size_t used = 0;
  std::vector<unsigned char> out;
  if (mbedtls_pem_read_buffer(&ctx, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
                              reinterpret_cast<const unsigned char*>(pem), nullptr, 0, &used) == 0) {
    size_t n = 0;
    const unsigned char* p = mbedtls_pem_get_buffer(&ctx, &n);
    out.assign(p, p + n);
  }
  mbedtls_pem_free(&ctx);
  return out;
}

// The mbed TLS the programs link takes a certificate with empty subject and issuer, and still
// refuses an issuer that is not a name.
TEST_F(PairCertificates, EmptyNamesParseAndABrokenIssuerIsRefused) {
  std::vector<unsigned char> good = der(g_made->rec.root_cert);
  ASSERT_GT(good.size(), 200u);
  mbedtls_x509_crt crt;
  for (const char* pem : {g_made->rec.host_cert, g_made->rec.device_cert}) {
    mbedtls_x509_crt_init(&crt);
    EXPECT_EQ(mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(pem), strlen(pem) + 1), 0);
    mbedtls_x509_crt_free(&crt);
  }
  mbedtls_x509_crt_init(&crt);
  ASSERT_EQ(mbedtls_x509_crt_parse_der(&crt, good.data(), good.size()), 0);
  EXPECT_EQ(crt.issuer_raw.len, 2u);  // 30 00
  EXPECT_EQ(crt.subject_raw.len, 2u);
  size_t issuer_at = static_cast<size_t>(crt.issuer_raw.p - crt.raw.p);
  mbedtls_x509_crt_free(&crt);
  ASSERT_EQ(good[0], 0x30);
  ASSERT_EQ(good[1], 0x82);  // both outer lengths are two-byte long forms
  ASSERT_EQ(good[4], 0x30);
  ASSERT_EQ(good[5], 0x82);
  ASSERT_EQ(good[issuer_at], 0x30);
  ASSERT_EQ(good[issuer_at + 1], 0x00);

  struct Case {
    const char* what;
    std::vector<unsigned char> issuer;
  } cases[] = {
      {"a set without an attribute", {0x30, 0x02, 0x31, 0x00}},
      {"an attribute that is no sequence", {0x30, 0x04, 0x31, 0x02, 0x05, 0x00}},
      {"a name of the wrong tag", {0x31, 0x00}},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bad(good.begin(), good.begin() + static_cast<long>(issuer_at));
    bad.insert(bad.end(), c.issuer.begin(), c.issuer.end());
    bad.insert(bad.end(), good.begin() + static_cast<long>(issuer_at) + 2, good.end());
    const int grow = static_cast<int>(c.issuer.size()) - 2;
    for (size_t at : {size_t(2), size_t(6)}) {
      int len = (bad[at] << 8 | bad[at + 1]) + grow;
      bad[at] = static_cast<unsigned char>(len >> 8);
      bad[at + 1] = static_cast<unsigned char>(len);
    }
    mbedtls_x509_crt_init(&crt);
    EXPECT_NE(mbedtls_x509_crt_parse_der(&crt, bad.data(), bad.size()), 0) << c.what;
    mbedtls_x509_crt_free(&crt);
  }
}

}  // namespace
