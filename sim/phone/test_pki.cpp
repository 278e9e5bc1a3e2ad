#include "test_pki.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

}  // namespace

bool TestPki::run(const std::string& cmd) {
  std::string full = "cd " + quote(dir_) + " && (" + cmd + ") >>openssl.log 2>&1";
  int rc = std::system(full.c_str());
  if (rc != 0) {
    error_ = "command failed: " + cmd;
    return false;
  }
  return true;
}

TestPki::TestPki() {
  char tmpl[] = "/tmp/vyn-pki-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  const std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
  auto makeCa = [&](const std::string& name, const std::string& cn) {
    return run(key + name + ".key") &&
           run("openssl req -x509 -new -key " + name + ".key -out " + name +
               ".pem -days 3650 -subj " + quote("/CN=" + cn) +
               " -addext basicConstraints=critical,CA:TRUE"
               " -addext keyUsage=critical,keyCertSign,cRLSign");
  };
  auto makeLeaf = [&](const std::string& name, const std::string& host, const std::string& ca) {
    std::ofstream(dir_ + "/" + name + ".ext")
        << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
        << "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=DNS:" << host << "\n";
    return run(key + name + ".key") &&
           run("openssl req -new -key " + name + ".key -out " + name + ".csr -subj " +
               quote("/CN=" + host)) &&
           run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
               ".key -CAcreateserial -out " + name + ".pem -days 3650 -extfile " + name + ".ext");
  };
  ok_ = makeCa("ca", "Test Phone CA") && makeLeaf("phone", "phone.test", "ca") &&
        makeLeaf("car", "car.test", "ca") && makeCa("stranger-ca", "Stranger CA") &&
        makeLeaf("stranger", "phone.test", "stranger-ca") && run(key + "spare.key") &&
        run("chmod 600 *.key");
}

TestPki::~TestPki() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TestPki::pin(const std::string& certFile) const {
  std::string out = dir_ + "/pin.txt";
  std::string cmd = "openssl x509 -in " + quote(certFile) + " -outform DER | openssl dgst -sha256 -r >" +
                    quote(out) + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream in(out);
  std::string hex;
  in >> hex;
  return "sha256:" + hex;
}

TestPki& sharedTestPki() {
  static TestPki pki;
  return pki;
}

}  // namespace sim
