// The SRP-6a server against two clients written apart from it: srp_client.py (RFC 5054 with
// hashlib and pow) on random runs and in every form a leading zero allows, and fast-srp-hap under
// node on fixed values. The refusals use proofs a client without the password could make.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cp_crypto.h"
#include "crypto_test_support.h"
#include "shell_command.h"
#include "temp_dir.h"

namespace {

using vyn::test::Bytes;
using vyn::test::hexOf;
using vyn::test::unhex;

const char kUser[] = "Pair-Setup";
const char kPassword[] = "6172";

// Fixed values: the salt and a b whose B starts with a non-zero byte, and client secrets a that
// make, with them, neither A nor S, A alone, S alone, or both start with a zero byte.
const Bytes kSalt = unhex("0102030405060708090a0b0c0d0e0f10");
const Bytes kB = unhex("c02c0b965e023abee808f2b548d8d5193a8b5229be6f3121a6f16e2d41a449b3");
const char kPlainA[] = "4e1195df020de59e0d65a33a4279f1183e7ae4e5d980e309f8b55adff2e61c3e";
const char kZeroA[] = "d9cb9f8d19d09ba7e204b083f4cc59c9a4f3530a76edd0a47cb70536f7888a1c";
const char kZeroS[] = "410ec988117527cd90eeacba712de7d7bd4b0113c7fb10df8ff88dbd8446a7bc";
const char kZeroBoth[] = "5c08c35b361948734812bcebec49dcb6a2051cf7ad930b2127915d10ddedc4a0";

void drawFixed(void* ctx, uint8_t* buf, size_t len) {
  auto* taken = static_cast<int*>(ctx);
  const Bytes& v = (*taken)++ == 0 ? kSalt : kB;
  ASSERT_EQ(len, v.size());
  memcpy(buf, v.data(), len);
}

srp_state fixedServer() {
  srp_state st;
  int taken = 0;
  EXPECT_EQ(srp_start_drawn(&st, kUser, kPassword, &drawFixed, &taken), 0);
  EXPECT_EQ(taken, 2);
  return st;
}

// "key=value key=value" into a map.
std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> m;
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    size_t eq = w.find('=');
    if (eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return m;
}

// srp_client.py over a batch of request lines; one answer line each.
std::vector<std::map<std::string, std::string>> pythonClient(const std::vector<std::string>& req) {
  vyn::test::TempDir dir("cp-srp");
  std::string body;
  for (const std::string& r : req) body += r + "\n";
  EXPECT_TRUE(vyn::test::writeFile(dir.file("requests"), body));
  std::string out = vyn::test::runShell(vyn::test::python() + " " +
                                        vyn::test::cryptoTestFile("srp_client.py") + " < " +
                                        dir.file("requests"));
  std::vector<std::map<std::string, std::string>> answers;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) answers.push_back(fields(l));
  EXPECT_EQ(answers.size(), req.size()) << out;
  answers.resize(req.size());
  return answers;
}

std::string clientRequest(const srp_state& st, const std::string& password, const std::string& a,
                          const std::string& forms = "sp") {
  return std::string(st.user) + " " + password + " " + hexOf(Bytes(st.salt, st.salt + 16)) + " " +
         hexOf(Bytes(st.B, st.B + kSrpBytes)) + " " + a + " " + forms;
}

struct Verified {
  int rc = -2;
  Bytes K = Bytes(64), M2 = Bytes(64);
  std::string log;
};

Verified verify(const srp_state& st, const Bytes& A, const Bytes& M1) {
  Verified v;
  ::testing::internal::CaptureStdout();
  v.rc = srp_verify(&st, A.data(), A.size(), M1.data(), M1.size(), v.K.data(), v.M2.data());
  fflush(stdout);
  v.log = ::testing::internal::GetCapturedStdout();
  return v;
}

TEST(SrpPython, RandomRunsAcceptEveryM2) {
  std::random_device seed;
  std::mt19937 rng(seed());
  const int kRuns = 10;
  std::vector<srp_state> servers(kRuns);
  std::vector<std::string> req;
  for (int i = 0; i < kRuns; ++i) {
    std::string password = std::to_string(1000 + rng() % 9000);
    ASSERT_EQ(srp_start(&servers[i], kUser, password.c_str()), 0);
    ASSERT_NE(servers[i].B[0], 0);
    Bytes a(32);
    for (auto& x : a) x = static_cast<uint8_t>(rng());
    req.push_back(clientRequest(servers[i], password, hexOf(a)));
  }
  auto answers = pythonClient(req);
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(req[i]);
    Verified v = verify(servers[i], unhex(answers[i]["A"]), unhex(answers[i]["M1"]));
    ASSERT_EQ(v.rc, 0);
    EXPECT_EQ(hexOf(v.K), answers[i]["K"]);
    EXPECT_EQ(hexOf(v.M2), answers[i]["M2"]) << "the client refuses this M2";
  }
}

// Where S and A both start with a zero byte, all four forms a client may use pair, each answered
// in its own form and logged as such; where neither does, nothing is logged.
TEST(SrpPython, EveryFormOfALeadingZeroPairs) {
  const srp_state st = fixedServer();
  struct Case {
    const char* a;
    const char* forms;
    const char* logged;  // nullptr: no line
  };
  const Case cases[] = {
      {kZeroBoth, "sp", "matched with K from S short and A padded"},
      {kZeroBoth, "pp", "matched with K from S padded to 384 bytes and A padded"},
      {kZeroBoth, "ss", "matched with K from S short and A stripped"},
      {kZeroBoth, "ps", "matched with K from S padded to 384 bytes and A stripped"},
      {kZeroS, "pp", "matched with K from S padded to 384 bytes and A padded"},
      {kZeroA, "ss", "matched with K from S short and A stripped"},
      {kPlainA, "sp", nullptr},
  };
  std::vector<std::string> req;
  for (const Case& c : cases) req.push_back(clientRequest(st, kPassword, c.a, c.forms));
  auto answers = pythonClient(req);
  for (size_t i = 0; i < req.size(); ++i) {
    SCOPED_TRACE(req[i]);
    Verified v = verify(st, unhex(answers[i]["A"]), unhex(answers[i]["M1"]));
    ASSERT_EQ(v.rc, 0);
    EXPECT_EQ(hexOf(v.K), answers[i]["K"]);
    EXPECT_EQ(hexOf(v.M2), answers[i]["M2"]);
    if (cases[i].logged)
      EXPECT_NE(v.log.find(cases[i].logged), std::string::npos) << v.log;
    else
      EXPECT_EQ(v.log, "");
  }
}

// A sent without its leading zero bytes is the same number: the same u, K and proofs.
TEST(SrpPython, ShortAGivesTheSameProofsAsThePaddedA) {
  const srp_state st = fixedServer();
  auto answers = pythonClient({clientRequest(st, kPassword, kZeroA, "sp")});
  const Bytes padded = unhex(answers[0]["A"]), M1 = unhex(answers[0]["M1"]);
  ASSERT_EQ(padded.size(), kSrpBytes);
  ASSERT_EQ(padded[0], 0);
  size_t zeros = 0;
  while (padded[zeros] == 0) ++zeros;
  const Bytes stripped(padded.begin() + zeros, padded.end());
  const Bytes oneZero(padded.begin() + zeros - 1, padded.end());
  Verified whole = verify(st, padded, M1);
  ASSERT_EQ(whole.rc, 0);
  EXPECT_EQ(hexOf(whole.K), answers[0]["K"]);
  EXPECT_EQ(hexOf(whole.M2), answers[0]["M2"]);
  for (const Bytes& A : {stripped, oneZero}) {
    SCOPED_TRACE(A.size());
    Verified v = verify(st, A, M1);
    ASSERT_EQ(v.rc, 0);
    EXPECT_EQ(v.K, whole.K);
    EXPECT_EQ(v.M2, whole.M2);
  }
}

TEST(SrpPython, Refusals) {
  const srp_state st = fixedServer();
  const std::string salt = hexOf(Bytes(st.salt, st.salt + 16));
  const std::string B = hexOf(Bytes(st.B, st.B + kSrpBytes));
  // N itself ("N" to the client script) and zero, in their shapes on the wire.
  const std::string zero384 = hexOf(Bytes(kSrpBytes, 0));

  std::vector<std::string> req = {clientRequest(st, kPassword, kPlainA),
                                  clientRequest(st, "6173", kPlainA)};
  struct Forged {
    std::string what, A, forms;
  };
  std::vector<Forged> forged;
  for (const char* forms : {"sp", "pp", "ss", "ps"})
    for (const Forged& f : {Forged{"A = N", "N", ""}, Forged{"A = 0 as 384 bytes", zero384, ""},
                            Forged{"A = 0 as one byte", "00", ""}})
      forged.push_back({f.what + ", " + forms, f.A, forms});
  for (const Forged& f : forged)
    req.push_back(std::string("forge ") + kUser + " " + salt + " " + B + " " + f.A + " " + f.forms);
  auto answers = pythonClient(req);
  const Bytes A = unhex(answers[0]["A"]), M1 = unhex(answers[0]["M1"]);
  ASSERT_EQ(verify(st, A, M1).rc, 0) << "the fixed run itself pairs";

  struct Case {
    std::string what;
    Bytes A, M1;
  };
  Bytes longA(1, 0), longM1 = M1, changedM1 = M1;
  longA.insert(longA.end(), A.begin(), A.end());
  longM1.push_back(0);
  changedM1[63] ^= 1;
  std::vector<Case> cases = {
      {"A of 385 bytes", longA, M1},
      {"A of 0 bytes", Bytes(), M1},
      {"M1 of 63 bytes", A, Bytes(M1.begin(), M1.end() - 1)},
      {"M1 of 65 bytes", A, longM1},
      {"M1 with its last byte changed", A, changedM1},
      {"another password", unhex(answers[1]["A"]), unhex(answers[1]["M1"])},
  };
  for (size_t i = 0; i < forged.size(); ++i)
    cases.push_back({"forged proof, " + forged[i].what,
                     unhex(answers[2 + i]["A"]), unhex(answers[2 + i]["M1"])});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Verified v = verify(st, c.A, c.M1);
    EXPECT_EQ(v.rc, -1);
  }
  // A null A is refused as well.
  uint8_t K[64], M2[64];
  EXPECT_EQ(srp_verify(&st, nullptr, 0, M1.data(), M1.size(), K, M2), -1);
}

// fast-srp-hap as the client, on the fixed values. It pads S to 384 bytes for K (and hashes A
// padded, as we do): where S has no leading zero byte that is our K, so K and M2 agree outright
// with our own form; where S or A starts with a zero byte the pairing succeeds all the same, in
// the form the log names.
TEST(SrpFastSrpHap, PairsOnFixedValues) {
  const srp_state st = fixedServer();
  const std::string env = "NODE_PATH=" + vyn::test::npmPrefix() + "/node_modules ";
  const std::string script = vyn::test::cryptoTestFile("srp_fast_client.js");
  const std::string common = std::string(kUser) + " " + kPassword + " " +
                             hexOf(Bytes(st.salt, st.salt + 16)) + " " +
                             hexOf(Bytes(st.B, st.B + kSrpBytes));
  struct Case {
    const char* what;
    const char* a;
    bool aZero;
    const char* logged;  // nullptr: no line
  };
  const Case cases[] = {
      {"no leading zero", kPlainA, false, nullptr},
      {"A with a leading zero", kZeroA, true, "matched with K from S short and A padded"},
      {"S with a leading zero", kZeroS, false,
       "matched with K from S padded to 384 bytes and A padded"},
      {"both with a leading zero", kZeroBoth, true,
       "matched with K from S padded to 384 bytes and A padded"},
  };
  // The plain form (S short, A padded), for the outright agreement.
  auto ours = pythonClient({clientRequest(st, kPassword, kPlainA)})[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cmd = env + vyn::test::node() + " " + script + " " + common + " " + c.a;
    auto first = fields(vyn::test::runShell(cmd));
    const Bytes A = unhex(first["A"]);
    ASSERT_FALSE(A.empty());
    EXPECT_EQ(A.size(), kSrpBytes) << "fast-srp-hap sends A padded";
    EXPECT_EQ(A[0] == 0, c.aZero);
    Verified v = verify(st, A, unhex(first["M1"]));
    ASSERT_EQ(v.rc, 0) << "fast-srp-hap's proof refused";
    auto second = fields(vyn::test::runShell(cmd + " " + hexOf(v.M2)));
    EXPECT_EQ(second["M2"], "ok") << "fast-srp-hap refuses our M2";
    EXPECT_EQ(second["K"], hexOf(v.K)) << "the session keys differ";
    if (c.logged == nullptr) {
      EXPECT_EQ(v.log, "");
      EXPECT_EQ(hexOf(v.K), ours["K"]);
      EXPECT_EQ(hexOf(v.M2), ours["M2"]);
    } else {
      EXPECT_NE(v.log.find(c.logged), std::string::npos) << v.log;
    }
  }
}

}  // namespace
