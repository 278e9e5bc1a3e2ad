// The link's TLS client against real OpenSSL servers: in process on memory buffers, and
// `openssl s_server` on loopback.
#include "aa_cryptor.h"

#include "temp_dir.h"
#include "test_pki.h"
#include "tls_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The Identity(peer) constructor, phoneServer() and SServer dereference this pointer unchecked, so
// a test that uses them must run on CryptorTest or a fixture derived from it.
sim::TestPki* pki = nullptr;  // the process's test certificates, set by each fixture

// Sets the four identity variables for one test and restores the old values afterwards.
class Identity {
 public:
  // Each set() records the old value before it overwrites the variable, so the destructor can undo
  // these four calls and later set() calls alike.
  Identity(const std::string& cert, const std::string& key, const std::string& ca,
           const std::string& peer) {
    set("VYN_AA_TLS_CERT", cert);
    set("VYN_AA_TLS_KEY", key);
    set("VYN_AA_TLS_CA", ca);
    set("VYN_AA_TLS_PEER", peer);
  }
  // Uses the car's own matching pair and the test CA, which leaves the rule for checking the phone
  // as the one thing that varies.
  explicit Identity(const std::string& peer)
      : Identity(pki->carCert(), pki->carKey(), pki->caCert(), peer) {}
  // Undoes the changes newest first. A variable may be saved twice: after Identity id("chain") and
  // id.set("VYN_AA_TLS_PEER", ""), the later entry holds "chain" and the earlier one the value
  // from before the test. Walking backwards makes the earlier entry the last one written; walking
  // forwards would leave "chain" behind.
  ~Identity() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) ::setenv(it->name.c_str(), it->value.c_str(), 1);
      else ::unsetenv(it->name.c_str());
    }
  }
  // "<unset>" removes the variable.
  void set(const std::string& name, const std::string& value) {
    // The pointer from getenv may stop being valid once setenv or unsetenv runs, so the text is
    // copied into saved_ before the variable is touched.
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value == "<unset>") ::unsetenv(name.c_str());
    else ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // had separates a variable that was unset from one that was set to an empty text; value carries
  // no meaning when had is false.
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// The two defaults work independently, so a caller that passes its own certificate must pass the
// matching key too. The CA for checking the client stays the test CA whichever certificate the
// server shows.
sim::TlsServerOptions phoneServer(const std::string& cert = "", const std::string& key = "") {
  sim::TlsServerOptions o;
  o.certFile = cert.empty() ? pki->phoneCert() : cert;
  o.keyFile = key.empty() ? pki->phoneKey() : key;
  o.clientCaFile = pki->caCert();
  return o;
}

// Runs the handshake between the client and the in-process server; true when the client
// reports it complete.
bool runHandshake(vyn::AACryptor& c, sim::TlsServer& s, Bytes* lastOut = nullptr) {
  // Holds the client's latest flight: startHandshake() fills it, the loop passes it to the server,
  // and processHandshakeData() refills it.
  Bytes out;
  // Copies out to the caller from its destructor, so each return path delivers it, including the
  // failing ones where the client's alert is what the test wants to see. It is declared after out
  // and therefore destroyed first, while the reference is still valid.
  struct Keep {
    Bytes& out;
    Bytes* to;
    ~Keep() {
      if (to != nullptr) *to = out;
    }
  } keep{out, lastOut};
  if (!c.startHandshake(out)) return false;
  // The bound of 16 passes turns a handshake that makes no progress into a failed test instead of
  // an endless loop.
  for (int pass = 0; pass < 16 && !c.isHandshakeComplete(); ++pass) {
    Bytes plain;
    // The server's result is not looked at here. A server that rejects the bytes and writes
    // nothing shows up as an empty flight just below; one that answers with an alert passes it to
    // the client.
    if (!out.empty()) s.fromClient(out.data(), out.size(), plain);
    Bytes flight = s.takeOutput();
    if (flight.empty()) return false;
    if (!c.processHandshakeData(flight.data(), static_cast<uint32_t>(flight.size()), out)) {
      return false;
    }
  }
  if (!out.empty()) {  // a last flight of the client, if any
    Bytes plain;
    s.fromClient(out.data(), out.size(), plain);
  }
  // Asked again rather than returning true, because the loop also ends when its 16 passes are used
  // up.
  return c.isHandshakeComplete();
}

// A text shorter than the prefix is handled too: compare() clips the range to the text's end and
// the result is then unequal.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

class CryptorTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so the tests on this fixture don't
  // run with unusable certificates.
  void SetUp() override {
    pki = &sim::sharedTestPki();
    ASSERT_TRUE(pki->ok()) << pki->error();
  }
};

// --- init --------------------------------------------------------------------------------------

TEST_F(CryptorTest, InitRefusesAMissingOrEmptyVariableWithoutMakingAClient) {
  // Four names times two values give eight cases. The Identity is made anew inside the inner loop,
  // so in each case the other three variables are good and the failure can come from just the one
  // under test.
  const char* names[] = {"VYN_AA_TLS_CERT", "VYN_AA_TLS_KEY", "VYN_AA_TLS_CA", "VYN_AA_TLS_PEER"};
  for (const char* name : names) {
    for (const char* value : {"<unset>", ""}) {
      Identity id("chain");
      id.set(name, value);
      vyn::AACryptor c;
      EXPECT_FALSE(c.init()) << name << "=" << value;
      EXPECT_STREQ(c.lastError, "VYN_AA_TLS_CERT/KEY/CA/PEER are required (no fallback identity)")
          << name;
      // This early refusal leaves no client at all, unlike the failures in InitTable, which happen
      // later and leave a failed client in place.
      EXPECT_FALSE(c.hasState()) << name;
      Bytes out;
      EXPECT_FALSE(c.startHandshake(out));
    }
  }
}

TEST_F(CryptorTest, InitTable) {
  // pin() gives the form that VYN_AA_TLS_PEER takes; dropping the 7 characters of "sha256:" leaves
  // the bare digits, and the size check below confirms the cut.
  const std::string hex64 = pki->pin(pki->phoneCert()).substr(7);
  ASSERT_EQ(hex64.size(), 64u);
  std::string upper = hex64;
  // The cast to unsigned char is needed because toupper() is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string withG = hex64;
  // Replaces one digit with a letter just outside the hex range. The length stays 64, so the value
  // passes the length check and reaches the encoding check.
  withG[10] = 'g';
  struct Case {
    const char* name;
    std::string cert, key, ca, peer;
    std::string wantPrefix;  // empty: init succeeds
  };
  const std::string car = pki->carCert(), carKey = pki->carKey(), ca = pki->caCert();
  // Where the expected prefix names a full code it ends with a blank, so a longer number that
  // starts with the same digits does not match. Prefixes that end in "-" accept whichever negative
  // code the library gives and pin down just the step that failed.
  const Case cases[] = {
      {"chain", car, carKey, ca, "chain", ""},
      {"host name", car, carKey, ca, "phone.test", ""},
      {"lower-case pin", car, carKey, ca, "sha256:" + hex64, ""},
      {"upper-case pin", car, carKey, ca, "sha256:" + upper, ""},
      {"pin of 63", car, carKey, ca, "sha256:" + hex64.substr(1),
       "peer fingerprint length: -28928 "},
      {"pin of 65", car, carKey, ca, "sha256:" + hex64 + "a", "peer fingerprint length: -28928 "},
      {"empty pin", car, carKey, ca, "sha256:", "peer fingerprint length: -28928 "},
      {"pin with g", car, carKey, ca, "sha256:" + withG, "peer fingerprint encoding: -28928 "},
      {"certificate missing", pki->path("none.pem"), carKey, ca, "chain", "own certificate: -"},
      {"key missing", car, pki->path("none.key"), ca, "chain", "own key: -"},
      {"certificate as key", car, car, ca, "chain", "own key: -"},
      {"key of another certificate", car, pki->spareKey(), ca, "chain",
       "own certificate/key match: -"},
      {"CA missing", car, carKey, pki->path("none-ca.pem"), "chain", "trust chain: -"},
  };
  for (const Case& t : cases) {
    Identity id(t.cert, t.key, t.ca, t.peer);
    vyn::AACryptor c;
    bool ok = c.init();
    if (t.wantPrefix.empty()) {
      EXPECT_TRUE(ok) << t.name << ": " << c.lastError;
      EXPECT_STREQ(c.lastError, "") << t.name;
    } else {
      EXPECT_FALSE(ok) << t.name;
      EXPECT_TRUE(startsWith(c.lastError, t.wantPrefix)) << t.name << ": " << c.lastError;
      EXPECT_TRUE(c.hasState()) << t.name;  // a failed client stays until init or cleanup
      Bytes out;
      EXPECT_FALSE(c.startHandshake(out)) << t.name;
      EXPECT_TRUE(out.empty()) << t.name;
    }
  }
}

// The identity files lie in a shared folder: a FIFO (nobody writes it), a folder or a file far too
// big at one of the names fails init at once with the name and the reason, and the object stays.
// Each init runs in a child with an alarm, so one that blocks fails the test instead of hanging it.
TEST_F(CryptorTest, IdentityFilesThatCannotBeUsedFailAtOnce) {
  vyn::test::TempDir dir("vyn-tls-identity");
  // The values double as indexes into reasons[] below, so the order of the two lists must stay the
  // same.
  enum Plant { kFifo, kFolder, kHuge };
  struct Case {
    const char* name;
    int which;  // 0 certificate, 1 key, 2 CA
    Plant plant;
    // The code depends on the kind of file, not on what is wrong with it: certificate and CA share
    // -10496 and the key has -15872, for a FIFO as for a folder or a big file.
    std::string want;
  } cases[] = {
      {"certificate FIFO", 0, kFifo, "own certificate: -10496 "},
      {"key FIFO", 1, kFifo, "own key: -15872 "},
      {"CA FIFO", 2, kFifo, "trust chain: -10496 "},
      {"certificate folder", 0, kFolder, "own certificate: -10496 "},
      {"key of 2 MiB", 1, kHuge, "own key: -15872 "},
  };
  const char* reasons[] = {"not a regular file", "not a regular file", "too big"};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string planted = dir.file("planted-" + std::to_string(i++));
    if (c.plant == kFifo) {
      ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
    } else if (c.plant == kFolder) {
      ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
    } else {
      // ftruncate() sets the size to 2 << 20 = 2097152 bytes without writing any data, which is
      // twice the 1 MiB that init() accepts.
      int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, 2 << 20), 0);
      ::close(fd);
    }
    // which indexes this array, so exactly one of the three good files is swapped for the planted
    // object.
    std::string files[3] = {pki->carCert(), pki->carKey(), pki->caCert()};
    files[c.which] = planted;
    // Must come before fork(): the child inherits the environment as it is at that moment.
    Identity id(files[0], files[1], files[2], "chain");
    // The child has its own copy of memory, so its lastError can reach the parent only through
    // this pipe.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);  // only a hang guard: init returns at once
      vyn::AACryptor cr;
      bool ok = cr.init();
      ssize_t w = ::write(out[1], cr.lastError, std::strlen(cr.lastError));
      (void)w;
      // _exit() skips destructors and exit handlers. The child shares the temporary folder and the
      // gtest run with the parent and must neither remove the one nor finish the other. Status 0
      // stands for the expected refusal.
      _exit(ok ? 1 : 0);
    }
    ::close(out[1]);
    // Reading goes on until end of file, which arrives only because the parent has closed its own
    // copy of the write end; otherwise read() would wait even after the child is gone.
    std::string error;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
      error.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // A child that hangs is killed by SIGALRM, whose default action ends the process by signal, so
    // WIFEXITED is false exactly in the case this test guards against.
    ASSERT_TRUE(WIFEXITED(st)) << "init blocked (killed by signal " << WTERMSIG(st) << ")";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "init took it: " << error;
    EXPECT_TRUE(startsWith(error, c.want)) << error;
    EXPECT_NE(error.find("(" + planted + ": " + reasons[c.plant] + ")"), std::string::npos)
        << error;
    // lstat() looks at the name itself without following a link, so it shows whether the planted
    // object is still of its own kind after init().
    struct stat after;
    ASSERT_EQ(lstat(planted.c_str(), &after), 0);
    EXPECT_TRUE(c.plant == kFifo     ? S_ISFIFO(after.st_mode)
                : c.plant == kFolder ? S_ISDIR(after.st_mode)
                                     : S_ISREG(after.st_mode));
  }
}

// The identity is parsed from memory: PEM text with its terminating NUL counted, DER as it is.
TEST_F(CryptorTest, IdentityInDerFormIsTaken) {
  vyn::test::TempDir dir("vyn-tls-der");
  const std::string cert = dir.file("cert.der"), key = dir.file("key.der"), ca = dir.file("ca.der");
  // The three conversions are joined with &&, so the status is 0 only when each of them succeeded.
  const std::string cmd = "openssl x509 -in '" + pki->carCert() + "' -outform DER -out '" + cert +
                          "' && openssl pkey -in '" + pki->carKey() + "' -outform DER -out '" +
                          key + "' && openssl x509 -in '" + pki->caCert() +
                          "' -outform DER -out '" + ca + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Identity id(cert, key, ca, "chain");
  vyn::AACryptor c;
  ASSERT_TRUE(c.init()) << c.lastError;
  // Goes beyond parsing: the handshake has to work with the converted certificate, key and CA.
  sim::TlsServer s(phoneServer());
  EXPECT_TRUE(runHandshake(c, s)) << c.lastError;
}

TEST_F(CryptorTest, ErrorTextCarriesTheLibraryDescription) {
  // Two digits instead of 64 trip the length check, which gives a failure with a fixed code and
  // text to compare in full.
  Identity id("sha256:00");
  vyn::AACryptor c;
  EXPECT_FALSE(c.init());
  EXPECT_STREQ(c.lastError, "peer fingerprint length: -28928 SSL - Bad input parameters to function");
}

TEST_F(CryptorTest, InitAfterAFailureStartsFresh) {
  vyn::AACryptor c;
  {
    // The inner scope restores the environment before the second Identity is made, while the
    // client itself lives on with its failure recorded.
    Identity id("sha256:1234");
    EXPECT_FALSE(c.init());
    EXPECT_NE(c.lastError[0], '\0');
  }
  Identity id("chain");
  ASSERT_TRUE(c.init()) << c.lastError;
  EXPECT_STREQ(c.lastError, "");
  sim::TlsServer s(phoneServer());
  EXPECT_TRUE(runHandshake(c, s)) << c.lastError;
  // Called on a completed link, so the checks below show that cleanup() also takes back the
  // handshake's completed status.
  c.cleanup();
  EXPECT_FALSE(c.hasState());
  EXPECT_FALSE(c.isHandshakeComplete());
  EXPECT_EQ(c.pendingOut(), 0u);
}

// --- verification of the phone -----------------------------------------------------------------

TEST_F(CryptorTest, VerificationTable) {
  struct Case {
    const char* name;
    std::string peer;
    bool stranger;  // the phone shows a certificate of an unknown CA
    bool accepted;
  };
  // The wrong pin is the car certificate's own digest: well formed, so init() takes it and the
  // mismatch can surface only during the handshake. The last row shows that a matching pin does
  // not make up for a chain that fails to verify.
  const Case cases[] = {
      {"chain", "chain", false, true},
      {"right pin", pki->pin(pki->phoneCert()), false, true},
      {"wrong pin", pki->pin(pki->carCert()), false, false},
      {"matching host name", "phone.test", false, true},
      {"other host name", "other.test", false, false},
      {"chain with capital C is a host name", "Chain", false, false},
      {"chain and a blank is a host name", "chain ", false, false},
      {"unknown CA", "chain", true, false},
      {"unknown CA, pin of its certificate", pki->pin(pki->strangerCert()), true, false},
  };
  for (const Case& t : cases) {
    Identity id(t.peer);
    vyn::AACryptor c;
    // Every row is a valid configuration; rejections must come from the handshake, not from
    // init().
    ASSERT_TRUE(c.init()) << t.name << ": " << c.lastError;
    sim::TlsServer s(t.stranger ? phoneServer(pki->strangerCert(), pki->strangerKey())
                                : phoneServer());
    ASSERT_TRUE(s.ready()) << s.error();
    ::testing::internal::CaptureStdout();
    Bytes last;
    bool done = runHandshake(c, s, &last);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(done, t.accepted) << t.name << ": " << c.lastError;
    // The line for the leaf is expected in accepted and rejected rows alike, so a refusal can be
    // diagnosed from the log.
    EXPECT_NE(log.find("[TLS] depth 0 flags 0x"), std::string::npos) << t.name << log;
    if (t.accepted) {
      EXPECT_STREQ(c.lastError, "") << t.name;
      EXPECT_TRUE(s.handshakeDone()) << t.name;
      // The check runs in both directions: the server must have received the car's certificate as
      // well.
      EXPECT_NE(s.peerSubject().find("car.test"), std::string::npos) << s.peerSubject();
      EXPECT_EQ(s.version(), "TLSv1.2");
    } else {
      // A broken chain, a wrong pin and a wrong host name all end in this same code, so the code
      // alone does not tell them apart.
      EXPECT_TRUE(startsWith(c.lastError, "TLS handshake: -9984 ")) << t.name << ": "
                                                                     << c.lastError;
      // What the library wrote while failing is still handed out: its fatal alert.
      ASSERT_GE(last.size(), 7u) << t.name;
      // A TLS record starts with a 5-byte header whose first byte is the content type, 0x15 for an
      // alert. Index 5 is therefore the first byte of the alert itself, and 5 + 2 gives the
      // minimum size of 7.
      EXPECT_EQ(last[0], 0x15) << t.name;
      EXPECT_EQ(last[5], 0x02) << t.name;  // level fatal
      EXPECT_FALSE(c.isHandshakeComplete());
      Bytes out;
      EXPECT_FALSE(c.handshake(out)) << t.name;
    }
  }
}

TEST_F(CryptorTest, PinIsCheckedAfterTheLeafLineIsPrinted) {
  // A well-formed pin of a different certificate: the chain verifies and just the digest
  // comparison fails.
  Identity id(pki->pin(pki->carCert()));
  vyn::AACryptor c;
  ASSERT_TRUE(c.init());
  sim::TlsServer s(phoneServer());
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(runHandshake(c, s));
  std::string log = ::testing::internal::GetCapturedStdout();
  // The flags read 0x0 although the handshake fails, because the line reports the chain's result
  // before the pin is compared.
  EXPECT_NE(log.find("[TLS] depth 0 flags 0x0 subject 'CN=phone.test' issuer 'CN=Test Phone CA' "
                     "valid "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[TLS] depth 1 flags 0x0 subject 'CN=Test Phone CA'"), std::string::npos)
      << log;
}

// --- the established link ----------------------------------------------------------------------

class LinkTest : public CryptorTest {
 protected:
  // The base SetUp must run first, since it sets pki, which both Identity and phoneServer() read.
  // For the same reason id_ and server_ are pointers filled in here: as plain members they would
  // be built before pki is set.
  void SetUp() override {
    CryptorTest::SetUp();
    id_.reset(new Identity("chain"));
    ASSERT_TRUE(c_.init()) << c_.lastError;
    server_.reset(new sim::TlsServer(phoneServer()));
    ASSERT_TRUE(runHandshake(c_, *server_)) << c_.lastError << " / " << server_->error();
    ASSERT_TRUE(server_->handshakeDone());
  }
  // The server's records for one or more writes.
  Bytes serverRecords(const std::vector<std::string>& messages) {
    // Each message is a separate write, and the output is taken once at the end, so the records of
    // several messages come back joined in one buffer.
    for (const std::string& m : messages) {
      EXPECT_TRUE(server_->write(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
    }
    return server_->takeOutput();
  }
  // Returns the plaintext the server recovered, which lets a test compare it directly with what it
  // gave to encrypt().
  std::string toServer(const Bytes& records) {
    Bytes plain;
    EXPECT_TRUE(server_->fromClient(records.data(), records.size(), plain)) << server_->error();
    return std::string(plain.begin(), plain.end());
  }

  // Members are destroyed in reverse order, so the server goes first, then the client, and the
  // environment is restored last.
  std::unique_ptr<Identity> id_;
  vyn::AACryptor c_;
  std::unique_ptr<sim::TlsServer> server_;
};

TEST_F(LinkTest, RoundTripsBothWays) {
  // The length is given because the text starts with a NUL, which would otherwise end it at once:
  // 2 bytes plus the 18 characters of the greeting make 20.
  const std::string msg("\x00\x05hello from the car", 20);
  Bytes out;
  ASSERT_TRUE(c_.encrypt(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), out));
  EXPECT_EQ(toServer(out), msg);

  Bytes records = serverRecords({"phone says hi"});
  Bytes plain;
  ASSERT_TRUE(c_.decrypt(records.data(), records.size(), plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "phone says hi");

  // The largest write is one record.
  std::string big(16384, 'x');
  ASSERT_TRUE(c_.encrypt(reinterpret_cast<const uint8_t*>(big.data()), big.size(), out));
  // 0x17 is the content type of application data.
  EXPECT_EQ(out[0], 0x17);
  // Bytes 3 and 4 hold the record's length, high byte first, without the 5-byte header. Length + 5
  // equal to the whole output proves that nothing follows the first record.
  EXPECT_EQ(static_cast<size_t>((out[3] << 8) | out[4]) + 5, out.size());
  EXPECT_EQ(toServer(out), big);
}

TEST_F(LinkTest, RecordSplitAcrossTwoFeeds) {
  Bytes records = serverRecords({"split record"});
  size_t half = records.size() / 2;
  Bytes plain;
  // False here means "not yet": the empty lastError and the completed state below are what tell it
  // apart from a failure.
  EXPECT_FALSE(c_.decrypt(records.data(), half, plain));
  EXPECT_TRUE(plain.empty());
  EXPECT_TRUE(c_.isHandshakeComplete());
  EXPECT_STREQ(c_.lastError, "");
  // Only the second half is handed over; the client has kept the first half from the call before.
  ASSERT_TRUE(c_.decrypt(records.data() + half, records.size() - half, plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "split record");
}

TEST_F(LinkTest, TwoRecordsInOneFeedComeOutInOrder) {
  Bytes records = serverRecords({"first;", "second"});
  Bytes plain;
  ASSERT_TRUE(c_.decrypt(records.data(), records.size(), plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "first;second");
}

// However the phone's bytes are cut (inside a header, a record, several records at once) and
// whether some were fed before, decrypt gives every plaintext byte once, in order, and leaves no
// earlier output in `out`.
TEST_F(LinkTest, AnyCutOfTheRecordsGivesThePlaintextOnceInOrder) {
  std::vector<std::string> messages;
  std::string whole;
  // The sizes range from a single byte to the largest plaintext of one record and add up to 71417
  // bytes, so even the cut that passes everything at once stays below kBufferCap.
  for (size_t n : {1u, 100u, 16384u, 5000u, 16384u, 3u, 16384u, 16384u, 777u}) {
    std::string m(n, '\0');
    // Neighbouring bytes differ and the start depends on the size, so lost or repeated bytes show
    // up. For n = 100 the first bytes are 100 and 231.
    for (size_t k = 0; k < n; ++k) m[k] = static_cast<char>((k * 131 + n) & 0xFF);
    messages.push_back(m);
    whole += m;
  }
  struct Cut {
    std::vector<size_t> sizes;  // repeated to the end
    size_t fed;                 // bytes handed to feed() before the first decrypt
  };
  // Sizes larger than the rest are clipped to what is left, so {1000000} means one single call.
  // With {{7, 16000}, 3} the first 3 bytes go to feed(), then pieces of 7 and 16000 bytes
  // alternate until the records are used up.
  const Cut cuts[] = {{{1}, 0},        {{2, 3}, 0},     {{5}, 0},         {{4096}, 0},
                      {{16413}, 0},     {{16414, 1}, 0}, {{65536}, 0},     {{1000000}, 0},
                      {{7, 16000}, 3},  {{4096}, 20000}, {{1000000}, 40000}};
  for (const Cut& cut : cuts) {  // one link: each cut takes new records whole
    Bytes records = serverRecords(messages);
    ASSERT_GT(records.size(), whole.size());
    std::string got;
    size_t at = std::min(cut.fed, records.size());
    if (at > 0) {
      ASSERT_TRUE(c_.feed(records.data(), static_cast<uint32_t>(at)));
    }
    // Starts with stale bytes: were decrypt() to leave them in place when it has no plaintext, the
    // comparison of some with plain.empty() below would fail.
    Bytes plain = {9, 9, 9};
    for (size_t k = 0; at < records.size(); ++k) {
      const size_t n = std::min(cut.sizes[k % cut.sizes.size()], records.size() - at);
      const bool some = c_.decrypt(records.data() + at, static_cast<uint32_t>(n), plain);
      // A call may give nothing when a record is still incomplete, but it must not record an
      // error; going on after one would only produce follow-up failures.
      ASSERT_STREQ(c_.lastError, "") << cut.sizes[0];
      EXPECT_EQ(some, !plain.empty());
      got.append(plain.begin(), plain.end());
      at += n;
    }
    // Compared as a plain condition, so a mismatch prints the byte counts instead of two binary
    // strings of some 70 KB.
    EXPECT_TRUE(got == whole) << "cut " << cut.sizes[0] << " fed " << cut.fed << ": "
                              << got.size() << " of " << whole.size() << " bytes";
  }
}

TEST_F(LinkTest, EncryptRefusesZeroAndOversizedWithoutFailing) {
  // One byte more than kMaxRecordPlain, the smallest size that must be refused.
  std::string big(16385, 'y');
  Bytes out = {1, 2, 3};
  EXPECT_FALSE(c_.encrypt(reinterpret_cast<const uint8_t*>(big.data()), big.size(), out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(c_.encrypt(reinterpret_cast<const uint8_t*>(big.data()), 0, out));
  EXPECT_FALSE(c_.encrypt(nullptr, 5, out));
  EXPECT_TRUE(c_.isHandshakeComplete());
  EXPECT_STREQ(c_.lastError, "");
  // The same link still encrypts, which shows that the three refusals were not recorded as
  // failures.
  ASSERT_TRUE(c_.encrypt(reinterpret_cast<const uint8_t*>(big.data()), 1, out));
  EXPECT_EQ(toServer(out), "y");
}

TEST_F(LinkTest, HandshakeOperationsAfterCompletionChangeNothing) {
  Bytes records = serverRecords({"kept"});
  Bytes out;
  // False although the bytes were accepted: the feed half of the call succeeds, and the handshake
  // half refuses because the handshake is done.
  EXPECT_FALSE(c_.processHandshakeData(records.data(), records.size(), out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(c_.handshake(out));
  EXPECT_TRUE(c_.isHandshakeComplete());
  EXPECT_STREQ(c_.lastError, "");
  // The bytes given to processHandshakeData were fed; they come out with the next decrypt.
  Bytes plain;
  // With no new input, decrypt() reads just what is already buffered.
  EXPECT_TRUE(c_.decrypt(nullptr, 0, plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "kept");
}

TEST_F(LinkTest, InputLimit) {
  // Exactly kBufferCap bytes still fit. feed() stores input without parsing it, so the junk causes
  // no error of its own and the limit is what gets tested.
  Bytes junk(vyn::AACryptor::kBufferCap, 0x17);
  ASSERT_TRUE(c_.feed(junk.data(), static_cast<uint32_t>(junk.size())));
  uint8_t one = 0x17;
  EXPECT_FALSE(c_.feed(&one, 1));
  EXPECT_TRUE(startsWith(c_.lastError, "input limit: -32512 ")) << c_.lastError;
  // Unlike an oversized encrypt(), too much input is a lasting failure: the link counts as no
  // longer complete and further calls refuse.
  EXPECT_FALSE(c_.isHandshakeComplete());
  Bytes out;
  EXPECT_FALSE(c_.encrypt(&one, 1, out));
  EXPECT_FALSE(c_.feed(&one, 1));
  EXPECT_FALSE(c_.feed(nullptr, 3));
}

TEST_F(LinkTest, PeerCloseAndGarbageFailTheLinkForGood) {
  ASSERT_TRUE(server_->closeNotify());
  Bytes alert = server_->takeOutput();
  Bytes plain;
  // An orderly close by the phone is reported like any other read failure, so a caller has to tell
  // the two apart by the code in lastError.
  EXPECT_FALSE(c_.decrypt(alert.data(), alert.size(), plain));
  EXPECT_FALSE(c_.isHandshakeComplete());
  EXPECT_TRUE(startsWith(c_.lastError, "TLS read: -30848 ")) << c_.lastError;
  EXPECT_FALSE(c_.decrypt(alert.data(), alert.size(), plain));
}

TEST_F(LinkTest, TamperedRecordIsAReadError) {
  Bytes records = serverRecords({"tampered"});
  // One flipped bit is enough to break the record's integrity check, and no part of its plaintext
  // may come out.
  records.back() ^= 0x01;
  Bytes plain;
  EXPECT_FALSE(c_.decrypt(records.data(), records.size(), plain));
  EXPECT_TRUE(plain.empty());
  EXPECT_FALSE(c_.isHandshakeComplete());
  EXPECT_TRUE(startsWith(c_.lastError, "TLS read: -")) << c_.lastError;
}

TEST_F(CryptorTest, OperationsWithoutAClientRefuse) {
  vyn::AACryptor c;
  Bytes out;
  uint8_t b = 1;
  EXPECT_FALSE(c.handshake(out));
  EXPECT_FALSE(c.processHandshakeData(&b, 1, out));
  EXPECT_FALSE(c.feed(&b, 1));
  EXPECT_FALSE(c.encrypt(&b, 1, out));
  EXPECT_FALSE(c.decrypt(&b, 1, out));
  EXPECT_FALSE(c.isHandshakeComplete());
  EXPECT_EQ(c.pendingOut(), 0u);
  // Refusing for lack of a client records nothing, so lastError stays as the constructor left it.
  // failure() below does work without a client.
  EXPECT_STREQ(c.lastError, "");
  EXPECT_FALSE(c.failure("custom", -1));
  EXPECT_TRUE(startsWith(c.lastError, "custom: -1 ")) << c.lastError;
}

TEST_F(CryptorTest, HandshakeMessageWithPartOfARecordGivesNothingYet) {
  Identity id("chain");
  vyn::AACryptor c;
  ASSERT_TRUE(c.init());
  sim::TlsServer s(phoneServer());
  Bytes hello;
  ASSERT_TRUE(c.startHandshake(hello));
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello[0], 22);  // a handshake record
  EXPECT_EQ(hello[5], 1);   // ClientHello
  Bytes plain;
  ASSERT_TRUE(s.fromClient(hello.data(), hello.size(), plain));
  Bytes flight = s.takeOutput();
  Bytes out;
  // Three bytes are less than a record header. For a handshake step, waiting for more input counts
  // as success, so the result is true with an empty out, unlike decrypt(), which returns false
  // when it has nothing to give.
  EXPECT_TRUE(c.processHandshakeData(flight.data(), 3, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(c.processHandshakeData(flight.data() + 3, static_cast<uint32_t>(flight.size() - 3), out));
  EXPECT_FALSE(out.empty());  // the client's certificate, key exchange and Finished
}

// --- openssl s_server on loopback --------------------------------------------------------------

class SServer {
 public:
  // Starts the server on port 0, so the system picks a free port and parallel runs don't collide;
  // the real number has to be read from the server's output. If the pipe, the fork or the start of
  // openssl fails, port() stays 0, which the test checks first.
  explicit SServer(const std::string& cipher) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    // The child sends standard output and error into the same pipe, so text() also holds error
    // messages. The parent closes its write end below, which lets readMore() see the end of file
    // when the server exits.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("openssl", "openssl", "s_server", "-tls1_2", "-Verify", "1", "-accept",
               "127.0.0.1:0", "-naccept", "1", "-rev", "-cert", pki->phoneCert().c_str(),
               "-key", pki->phoneKey().c_str(), "-CAfile", pki->caCert().c_str(), "-cipher",
               cipher.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    // The server says "ACCEPT 127.0.0.1:<port>" once it listens.
    while (port_ == 0 && readMore(5000)) {
      // text_ grows over several reads and is searched anew each time. The port is taken only once
      // the line's newline has arrived, because a read can end in the middle of the number.
      size_t at = text_.find("ACCEPT 127.0.0.1:");
      size_t end = at == std::string::npos ? at : text_.find('\n', at);
      if (end != std::string::npos) port_ = std::atoi(text_.c_str() + at + 17);
    }
  }
  ~SServer() {
    // The guard matters: after a failed pipe or fork pid_ is -1, and kill(-1, ...) would signal
    // every process the user may signal. waitpid() then collects the child so that no zombie is
    // left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  int port() const { return port_; }
  const std::string& text() const { return text_; }
  // False on a timeout, a read error or the end of the output; callers use it to end their loops
  // and don't learn which it was.
  bool readMore(int timeoutMs) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string text_;
};

// send() may take just part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed connection
// into an error return, where SIGPIPE would end the whole test process.
bool sendAll(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Returns whatever has arrived, regardless of record boundaries. An empty result stands for a
// timeout, an error or a closed connection alike, and the test treats each as a failure.
Bytes receiveSome(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return {};
  Bytes b(65536);
  ssize_t n = ::recv(fd, b.data(), b.size(), 0);
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return b;
}

TEST_F(CryptorTest, HandshakeAndEchoAgainstOpensslSServer) {
  // A new server is started for each suite, since one accepts a single connection and is limited
  // to the suite it is given.
  for (const char* cipher : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
    SCOPED_TRACE(cipher);
    SServer server(cipher);
    ASSERT_NE(server.port(), 0) << server.text();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    Identity id("phone.test");
    vyn::AACryptor c;
    ASSERT_TRUE(c.init()) << c.lastError;
    Bytes out;
    ASSERT_TRUE(c.startHandshake(out));
    // Each pass sends the client's flight first and then waits for the answer; in the other order
    // both sides would wait for each other.
    for (int pass = 0; pass < 32 && !c.isHandshakeComplete(); ++pass) {
      if (!out.empty()) {
        ASSERT_TRUE(sendAll(fd, out));
      }
      Bytes in = receiveSome(fd, 5000);
      ASSERT_FALSE(in.empty()) << "server went quiet: " << server.text();
      ASSERT_TRUE(c.processHandshakeData(in.data(), static_cast<uint32_t>(in.size()), out))
          << c.lastError;
    }
    ASSERT_TRUE(c.isHandshakeComplete());
    if (!out.empty()) {
      ASSERT_TRUE(sendAll(fd, out));
    }

    // The newline is needed: the server reverses line by line, and the loop below reads until a
    // newline comes back.
    const std::string line = "abc123\n";
    ASSERT_TRUE(c.encrypt(reinterpret_cast<const uint8_t*>(line.data()), line.size(), out));
    ASSERT_TRUE(sendAll(fd, out));
    std::string echoed;
    for (int pass = 0; pass < 20 && echoed.find('\n') == std::string::npos; ++pass) {
      Bytes in = receiveSome(fd, 5000);
      ASSERT_FALSE(in.empty()) << server.text();
      Bytes plain;
      if (c.decrypt(in.data(), static_cast<uint32_t>(in.size()), plain)) {
        echoed.append(plain.begin(), plain.end());
      }
      // A false from decrypt() is fine while a record is incomplete; this check stops the test
      // when it was a real failure.
      ASSERT_TRUE(c.isHandshakeComplete()) << c.lastError;
    }
    // The characters of the line come back reversed while the newline keeps its place at the end.
    EXPECT_EQ(echoed, "321cba\n");
    ::close(fd);
    // Collects the rest of the server's log, until it is silent for 200 ms or ends, before the log
    // is searched.
    while (server.readMore(200)) {
    }
    // Takes the negotiated suite from the server's own log, which is evidence independent of the
    // client under test.
    EXPECT_NE(server.text().find(std::string("Ciphersuite: ") + cipher), std::string::npos)
        << server.text();
  }
}

}  // namespace
