// vyn_aa_native's TLS modes as a program: --tls-preflight with and without its files.
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// runNative() and identity() dereference this, so they may be called only after a fixture's
// SetUp() has run.
sim::TestPki* pki = nullptr;  // the process's test certificates, set by each fixture

// A status of -1 means that no result was stored; runNative() replaces it with an exit status or
// 128 plus a signal number.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs vyn_aa_native with exactly the given environment.
Outcome runNative(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Every call uses the same two files and truncates them, so they are read back into the Outcome
  // before returning. Calls must not overlap.
  std::string o = pki->path("out.txt"), e = pki->path("err.txt");
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen(o.c_str(), "w", stdout) || !std::freopen(e.c_str(), "w", stderr)) _exit(126);
    std::string prog = vyn::test::binDir() + "/vyn_aa_native";
    std::vector<std::string> a = {prog};
    a.insert(a.end(), args.begin(), args.end());
    // argv and envp point into a and envCopy, so neither vector may change after this. envCopy
    // exists because execve takes non-const strings; both lists must end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& s : envCopy) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(prog.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit ends the child at once; otherwise it would go on
    // running the tests as a second copy of this process.
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  Outcome r;
  // A crash gives 128 plus the signal, for example 139 for signal 11, and so cannot pass for the
  // expected 0 or 2.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = vyn::test::readFile(o);
  r.err = vyn::test::readFile(e);
  return r;
}

// The key path is a parameter so that tests can swap it alone. The order matters: the failure test
// removes the key variable by its index.
std::vector<std::string> identity(const std::string& key) {
  return {"VYN_AA_TLS_CERT=" + pki->carCert(), "VYN_AA_TLS_KEY=" + key,
          "VYN_AA_TLS_CA=" + pki->caCert(), "VYN_AA_TLS_PEER=chain"};
}

class Preflight : public ::testing::Test {
 protected:
  void SetUp() override {
    pki = &sim::sharedTestPki();
    ASSERT_TRUE(pki->ok()) << pki->error();
  }
};

TEST_F(Preflight, WithTheFilesPrintsOkAndExitsZero) {
  Outcome r = runNative({"--tls-preflight"}, identity(pki->carKey()));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "AA_TLS_PREFLIGHT_OK no_usb=1\n");
}

TEST_F(Preflight, FailuresPrintTheReasonThenFailedAndExitTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string reason;  // the probe's line, before the FAILED line
  };
  std::vector<std::string> noKey = identity(pki->carKey());
  // Index 1 is VYN_AA_TLS_KEY in the list that identity() builds.
  noKey.erase(noKey.begin() + 1);
  const Case cases[] = {
      {"no key variable", noKey,
       "AA_TLS_INIT_FAILED VYN_AA_TLS_CERT/KEY/CA/PEER are required (no fallback identity)\n"},
      {"key file missing", identity(pki->path("gone.key")), "AA_TLS_INIT_FAILED own key: -"},
      {"key of another certificate", identity(pki->spareKey()),
       "AA_TLS_INIT_FAILED own certificate/key match: -"},
  };
  for (const Case& c : cases) {
    Outcome r = runNative({"--tls-preflight"}, c.env);
    EXPECT_EQ(r.status, 2) << c.name;
    // Only the start is compared. Two of the reasons stop at the minus sign, leaving the error
    // number and its text open.
    EXPECT_EQ(r.out.compare(0, c.reason.size(), c.reason), 0) << c.name << ": " << r.out;
    const std::string failed = "AA_TLS_PREFLIGHT_FAILED no_usb=1\n";
    // Fatal because the subtraction below would wrap around for shorter output and substr() would
    // throw.
    ASSERT_GE(r.out.size(), failed.size()) << c.name;
    EXPECT_EQ(r.out.substr(r.out.size() - failed.size()), failed) << c.name;
  }
}

TEST_F(Preflight, SharedKeyFileIsUsedWithOneWarningAndNeverShown) {
  std::string shared = pki->path("shared.key");
  // A copy, so that the chmod does not loosen the key file which other tests share.
  ASSERT_TRUE(vyn::test::writeFile(shared, vyn::test::readFile(pki->carKey())));
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  Outcome r = runNative({"--tls-preflight"}, identity(shared));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "[TLS] warning: private key file " + shared +
                       " is readable by group or others (mode 644)\n"
                       "AA_TLS_PREFLIGHT_OK no_usb=1\n");
  // Not one line of the key's text reaches the output, also when the key is refused.
  std::string keyText = vyn::test::readFile(shared);
  // The phone's certificate does not belong to the car's key, so this run fails at the key and
  // covers the error output as well.
  Outcome bad = runNative({"--tls-preflight"},
                      {"VYN_AA_TLS_CERT=" + pki->phoneCert(), "VYN_AA_TLS_KEY=" + shared,
                       "VYN_AA_TLS_CA=" + pki->caCert(), "VYN_AA_TLS_PEER=chain"});
  EXPECT_EQ(bad.status, 2);
  std::istringstream lines(keyText);
  std::string l;
  while (std::getline(lines, l)) {
    // Skips the PEM marker lines, which are no secret, and short lines, which could turn up in the
    // output by chance.
    if (l.size() < 16 || l[0] == '-') continue;
    EXPECT_EQ(r.out.find(l), std::string::npos);
    EXPECT_EQ(bad.out.find(l), std::string::npos);
    EXPECT_EQ(bad.err.find(l), std::string::npos);
  }
}

}  // namespace
