/*
 * A chip here is a folder with a key and certificate made by openssl; programs run in a sandbox
 * under the acp-chip wrapper, with SIM_DIR naming that folder. run and start build the same
 * command and environment and differ only in waiting or going to the background. Signatures
 * collected by a test are then checked by a python script against the certificate file in the
 * folder. Failures of openssl and of the check are kept as text for the test to print.
 */
#include "acp_chip_fixture.h"
#include "shell_command.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vyn::test {

namespace {

// Runs a command through the shell; its output, and whether it ended with status 0.
bool shell(const std::string& cmd, std::string* out) {
  // Standard error joins the output, so that error_ and the result of verify() carry the tool's
  // own message.
  CommandResult r = runCommand(cmd + " 2>&1");
  *out = std::move(r.out);
  return r.ok();
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // The bytes must be unsigned: a negative char would index before the table. 0xa7 gives digits 10
  // and 7, "a7".
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// The length of the challenge picks the hash, and Prehashed keeps it from being hashed again. An
// empty list exits with 1, so a test that collected no pairs can't pass.
const char kVerifyScript[] = R"PY(import sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, utils

key = x509.load_der_x509_certificate(open(sys.argv[1], "rb").read()).public_key()
bad = 0
count = 0
for line in open(sys.argv[2]):
    count += 1
    challenge, signature = (bytes.fromhex(x) for x in line.split())
    digest = {20: hashes.SHA1(), 32: hashes.SHA256()}.get(len(challenge))
    if digest is None:
        print("pair %d: a challenge of %d bytes is no digest" % (count, len(challenge)))
        bad += 1
        continue
    try:
        key.verify(signature, challenge, padding.PKCS1v15(), utils.Prehashed(digest))
    except Exception as e:
        print("pair %d: %s does not verify (%s)" % (count, line[:16], type(e).__name__))
        bad += 1
print("%d of %d verified" % (count - bad, count))
sys.exit(1 if bad or not count else 0)
)PY";

}  // namespace

// tmp_ is declared before dir_ in the class and so exists when dir_ takes its path; swapping the
// two members would break this. The path goes to the shell in single quotes and must not contain
// one.
AcpChip::AcpChip(const std::string& dir) : dir_(dir.empty() ? tmp_.path() : dir) {
  std::string out;
  // With -nodes the key is stored without a passphrase, so openssl does not stop to ask for one.
  std::string cmd = "openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=vyn-acp-test -days 2 "
                    "-keyout '" + dir_ + "/acp-key.pem' -outform DER -out '" + certPath() + "'";
  if (!shell(cmd, &out)) error_ = "openssl could not make the chip's key: " + out;
}

std::string AcpChip::cert() const { return readFile(certPath()); }

// The key file stays as it is. verify() reads the same certificate file, so after this call it
// checks against the new bytes.
bool AcpChip::setCertificate(const std::string& bytes) const {
  return writeFile(certPath(), bytes);
}

std::string AcpChip::log() const { return readFile(dir_ + "/acp.log"); }

// Counts lines, not matches: a line that holds the text twice adds one, and an empty text counts
// every line.
int AcpChip::logCount(const std::string& text) const {
  std::istringstream in(log());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(text) != std::string::npos;
  return n;
}

std::vector<std::string> AcpChip::wrap(const std::vector<std::string>& argv) const {
  // The "--" ends the wrapper's own arguments, so options in argv go to the program.
  std::vector<std::string> cmd = {"/opt/sys/bin/acp-chip", "--"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

std::vector<std::string> AcpChip::env(const std::vector<std::string>& settings) const {
  std::vector<std::string> e = {"SIM_DIR=" + dir_};
  e.insert(e.end(), settings.begin(), settings.end());
  return e;
}

Sandbox::Result AcpChip::run(Sandbox& box, const std::vector<std::string>& argv,
                             const std::vector<std::string>& settings,
                             const std::vector<std::string>& env, int timeout_ms) const {
  // The parameter env hides the method of that name, hence this->. The order is SIM_DIR, then
  // settings, then the caller's entries.
  std::vector<std::string> e = this->env(settings);
  e.insert(e.end(), env.begin(), env.end());
  return box.run(wrap(argv), e, timeout_ms);
}

// The parameter log is the file for the program's output, not the chip's acp.log. The returned pid
// belongs to box, which must be used to signal or stop it.
pid_t AcpChip::start(Sandbox& box, const std::vector<std::string>& argv,
                     const std::vector<std::string>& settings,
                     const std::vector<std::string>& env, const std::string& log) const {
  std::vector<std::string> e = this->env(settings);
  e.insert(e.end(), env.begin(), env.end());
  return box.start(wrap(argv), e, log);
}

std::string AcpChip::verify(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::string script = dir_ + "/verify.py", list = dir_ + "/verify.txt";
  std::string lines;
  // One pair a line, split by a blank: a 20-byte challenge becomes 40 digits. Both files are
  // rewritten at each call, so calls on one folder must not overlap.
  for (const auto& p : pairs) lines += hex(p.first) + " " + hex(p.second) + "\n";
  if (!writeFile(script, kVerifyScript) || !writeFile(list, lines)) return "cannot write " + list;
  std::string out;
  // Debian's own python3, with Debian's cryptography package.
  bool ok = shell("/usr/bin/python3 '" + script + "' '" + certPath() + "' '" + list + "'", &out);
  return ok ? "" : out;
}

const std::string& acpChipUnavailable() {
  // The lambda runs once per process and its answer is kept, so the trial mount below is not
  // repeated for each test.
  static const std::string reason = []() -> std::string {
    if (!sandboxUnavailable().empty()) return sandboxUnavailable();
    struct stat st;
    if (stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode)) return "no /dev/fuse on this machine";
    if (geteuid() == 0) return "";
    AcpChip chip;
    if (!chip.error().empty()) return chip.error();
    Sandbox box;
    // Without root only a trial shows whether mounting works: any status but 0, a time-out
    // included, becomes the reason to skip.
    Sandbox::Result r = chip.run(box, {"true"});
    if (r.status == 0) return "";
    return "the chip's FUSE file cannot be mounted without root: " + r.err;
  }();
  return reason;
}

}  // namespace vyn::test
