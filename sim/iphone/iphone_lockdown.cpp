/*
 * Answers a phone's pairing and session requests from plist text, with its key, certificates and
 * pair records held as files. start must succeed first, since it makes the key text and loads the
 * records, and attach must follow, since session and service requests write TLS settings into the
 * mux. From then on handle gets each request: Pair stores a record, StartSession looks it up and
 * points TLS at its files, and StartService names the carkit port. The helpers above the class
 * return an empty string on failure, which their callers test or pass on.
 */
#include "iphone_lockdown.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>


#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vyn_files.h"

namespace sim {

namespace {

// body is put in unescaped, so it has to be finished plist elements already.
std::string answer(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
         "</dict>\n</plist>\n";
}
std::string errorAnswer(const std::string& e) {
  return answer("\t<key>Error</key>\n\t<string>" + e + "</string>\n");
}

// The text of the element after <key>K</key> (the first one).
std::string field(const std::string& req, const std::string& key) {
  size_t at = req.find("<key>" + key + "</key>");
  if (at == std::string::npos) return "";
  // The 11 is the length of the two key tags, 5 and 6 characters: for HostID the search goes on 17
  // characters after the match.
  size_t open = req.find('<', at + key.size() + 11);
  if (open == std::string::npos) return "";
  size_t gt = req.find('>', open);
  size_t end = gt == std::string::npos ? std::string::npos : req.find('<', gt);
  if (end == std::string::npos) return "";
  return req.substr(gt + 1, end - gt - 1);
}

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 4 bytes need 8 + 1. The resize below drops the NUL again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Empty when it is no Base64.
std::string unbase64(const std::string& text) {
  std::string b;
  // Property lists break their data into indented lines, so white space goes before the length is
  // checked.
  for (char ch : text)
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') b += ch;
  if (b.empty() || b.size() % 4 != 0) return "";
  std::string out(b.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" gives n = 3, and taking off 2
  // leaves the one real byte.
  size_t pad = b[b.size() - 1] == '=' ? (b[b.size() - 2] == '=' ? 2 : 1) : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool readText(const std::string& path, std::string* out) {
  std::vector<char> buf(65536);
  ssize_t n = vyn_read_small_file(path.c_str(), buf.data(), buf.size());
  // An empty file counts as unreadable, so ownKey makes a new key in its place.
  if (n <= 0) return false;
  out->assign(buf.data(), static_cast<size_t>(n));
  return true;
}

bool writeText(const std::string& path, const std::string& text, mode_t mode) {
  return vyn_atomic_replace(path.c_str(), text.data(), text.size(), mode);
}

std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // Copied out because the memory belongs to the BIO, which the callers free right after.
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string privatePem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  std::string s;
  if (b != nullptr && PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1) s = bioText(b);
  BIO_free(b);
  return s;
}

// The PKCS#1 "RSA PUBLIC KEY" PEM of a key.
std::string publicPkcs1Pem(EVP_PKEY* k) {
  // "type-specific" selects PKCS#1 for an RSA key; the generic public key form would carry a
  // different PEM header and fail the check in start.
  OSSL_ENCODER_CTX* e = OSSL_ENCODER_CTX_new_for_pkey(k, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  std::string s;
  unsigned char* data = nullptr;
  size_t len = 0;
  if (e != nullptr && OSSL_ENCODER_to_data(e, &data, &len) == 1) s.assign(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(e);
  return s;
}

// The caller owns the result and frees it; null means the text held no private key.
EVP_PKEY* loadKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  return k;
}

// A self-signed certificate for a key (the "another key" fault).
std::string selfSigned(EVP_PKEY* k) {
  X509* x = X509_new();
  std::string s;
  if (x == nullptr) return s;
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago, which tolerates a peer whose clock runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, k);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("other"), -1, -1, 0);
  X509_set_issuer_name(x, n);
  BIO* b = BIO_new(BIO_s_mem());
  if (b != nullptr && X509_sign(x, k, EVP_sha256()) > 0 && PEM_write_bio_X509(b, x) == 1) s = bioText(b);
  BIO_free(b);
  X509_free(x);
  return s;
}

// A key of ours at `path` (made when missing); false with why.
bool ownKey(const std::string& path, EVP_PKEY** key, std::string* why) {
  std::string pem;
  // A file that has content but no key is an error and is left as it is; only a failed read leads
  // to a new key. On success the caller owns *key.
  if (readText(path, &pem)) {
    *key = loadKey(pem);
    if (*key == nullptr) *why = path + " holds no key";
    return *key != nullptr;
  }
  *key = EVP_RSA_gen(2048);
  if (*key == nullptr) {
    *why = "no RSA key could be made";
    return false;
  }
  if (!writeText(path, privatePem(*key), 0600)) {
    *why = path + " could not be written";
    return false;
  }
  return true;
}

// HostIDs name folders: UUID text only.
bool hostIdOk(const std::string& id) {
  // Neither '.' nor '/' passes, so an id stays a single folder under records, and the scan in
  // start skips the "." and ".." entries.
  if (id.empty() || id.size() > 40) return false;
  for (char ch : id)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '-')) return false;
  return true;
}

}  // namespace

IphoneLockdown::IphoneLockdown(IphoneLockdownOptions o) : o_(std::move(o)) {}

uint64_t IphoneLockdown::now() const { return static_cast<uint64_t>(o_.now.now()); }

bool IphoneLockdown::start(std::string* why) {
  // The parent comes first because mkdir makes one level only. EEXIST is the normal case on a
  // restart.
  for (const std::string& d : {o_.dir, o_.dir + "/lockdown", o_.dir + "/records"})
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = d + " could not be made";
      return false;
    }
  EVP_PKEY* key = nullptr;
  if (!ownKey(keyFile(), &key, why)) return false;
  std::string pem = publicPkcs1Pem(key);
  EVP_PKEY_free(key);
  if (pem.find("-----BEGIN RSA PUBLIC KEY-----") != 0) {
    *why = "the public key has no PKCS#1 PEM form";
    return false;
  }
  // As a phone sends it: Base64 broken into lines, each after a newline and a tab.
  const std::string b64 = base64(pem);
  public_value_.clear();
  // 100 characters would become lines of 52 and 48. Clearing the value first keeps a second start
  // from appending to it.
  for (size_t at = 0; at < b64.size(); at += 52) public_value_ += "\n\t" + b64.substr(at, 52);
  public_value_ += "\n\t";
  if (o_.other_key) {
    EVP_PKEY* other = nullptr;
    other_key_ = o_.dir + "/other-key.pem";
    other_cert_ = o_.dir + "/other-cert.pem";
    if (!ownKey(other_key_, &other, why)) return false;
    bool ok = writeText(other_cert_, selfSigned(other), 0600);
    EVP_PKEY_free(other);
    if (!ok) {
      *why = other_cert_ + " could not be written";
      return false;
    }
  }
  if (DIR* d = opendir((o_.dir + "/records").c_str())) {
    while (dirent* e = readdir(d)) {
      std::string id = e->d_name, at = o_.dir + "/records/" + id;
      // The device certificate marks a complete record: Pair writes it last, so a new pairing that
      // broke off before it is not loaded.
      if (!hostIdOk(id) || access((at + "/device-cert.pem").c_str(), R_OK) != 0) continue;
      records_[id] = Record{at + "/root-cert.pem", at + "/device-cert.pem"};
    }
    closedir(d);
  }
  if (DIR* d = opendir((o_.dir + "/lockdown").c_str())) {
    while (dirent* e = readdir(d)) {
      // strtoul stops at the first non-digit: "0012.plist" gives 12 and the next number is 13.
      // Names without leading digits give 0 and change nothing.
      unsigned n = static_cast<unsigned>(strtoul(e->d_name, nullptr, 10));
      if (n >= next_request_) next_request_ = n + 1;
    }
    closedir(d);
  }
  return true;
}

void IphoneLockdown::attach(IphoneMux* mux) {
  mux_ = mux;
  // The handler holds this object's address, so the object must outlive the mux's use of it.
  mux->lockdown = [this](IphoneMux::Conn& c, const std::string& req) { return handle(c, req); };
  mux->listening.insert(o_.carkit_port);
}

void IphoneLockdown::keep(const std::string& req) {
  char name[32];
  snprintf(name, sizeof name, "/lockdown/%04u.plist", next_request_++);
  // A failed write is only reported: the number is used up and the request still gets its answer.
  if (!writeText(o_.dir + name, req, 0644)) fprintf(stderr, "iphone lockdown: %s not kept\n", name);
}

void IphoneLockdown::useRecord(const Record& r) {
  TlsServerOptions t;
  // Certificate and key switch together, because a TLS server needs the two to match.
  t.certFile = o_.other_key ? other_cert_ : r.device_cert;
  t.keyFile = o_.other_key ? other_key_ : keyFile();
  t.clientCaFile = r.root_cert;
  mux_->tls_options = t;
}

std::string IphoneLockdown::handle(IphoneMux::Conn& c, const std::string& req) {
  keep(req);
  const std::string kind = field(req, "Request");
  kinds.push_back(kind);
  if (seen) seen(kind);
  if (kind == "SetValue") return answer("");
  if (kind == "QueryType")
    return answer("\t<key>Type</key>\n\t<string>com.apple.mobile.lockdown</string>\n");
  if (kind == "GetValue") {
    const std::string key = field(req, "Key");
    const std::string plain = key == "DeviceName"       ? o_.device_name
                              : key == "ProductVersion" ? "17.5"
                              : key == "ProductType"    ? "iPhone15,2"
                                                        : "";
    // An empty value means an unknown key here, so an empty device_name ends in MissingValue too.
    if (!plain.empty()) return answer("\t<key>Value</key>\n\t<string>" + plain + "</string>\n");
    if (key != "DevicePublicKey") return errorAnswer("MissingValue");
    return answer("\t<key>Value</key>\n\t<data>" + public_value_ + "</data>\n");
  }
  if (kind == "Pair") {
    const uint64_t t = now();
    pair_times.push_back(t);
    // The Pair stages run in a fixed order, pending, locked, refuse, and a request that meets one
    // returns before its certificates are looked at.
    if (o_.pending > 0) {
      --o_.pending;
      return errorAnswer("PairingDialogResponsePending");
    }
    if (o_.locked_ms > 0) {
      // The lock time starts at the first Pair that gets past the pending answers. With locked_ms
      // 5000 and that request at 2000, requests are turned away until the clock reads 7000.
      if (!asked_) {
        asked_ = true;
        first_pair_ = t;
      }
      if (t < first_pair_ + o_.locked_ms) return errorAnswer("PasswordProtected");
    }
    if (!o_.refuse.empty()) return errorAnswer(o_.refuse);
    const std::string host = field(req, "HostID");
    const std::string dev = unbase64(field(req, "DeviceCertificate"));
    const std::string root = unbase64(field(req, "RootCertificate"));
    // Missing fields arrive here as empty strings, so they fail together with malformed ones.
    if (!hostIdOk(host) || dev.empty() || root.empty()) return errorAnswer("InvalidPairRecord");
    const std::string at = o_.dir + "/records/" + host;
    Record r{at + "/root-cert.pem", at + "/device-cert.pem"};
    if ((mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) || !writeText(r.root_cert, root, 0600) ||
        !writeText(r.device_cert, dev, 0600))
      return errorAnswer("InternalError");
    // Entered only once both files are written; pairing again with the same HostID replaces the
    // record.
    records_[host] = r;
    last_host = host;
    ++pairings;
    return answer("\t<key>EscrowBag</key>\n\t<data>\n\tQUJD\n\tREVG\n\t</data>\n");
  }
  if (kind == "StartSession") {
    const std::string host = field(req, "HostID");
    auto it = records_.find(host);
    // The count goes down only for a known HostID. The files go as well, or the next start would
    // load the record again, and they go before rmdir, which needs an empty folder.
    if (o_.forget > 0 && it != records_.end()) {
      --o_.forget;
      unlink(it->second.root_cert.c_str());
      unlink(it->second.device_cert.c_str());
      rmdir((o_.dir + "/records/" + host).c_str());
      records_.erase(it);
      it = records_.end();
    }
    if (it == records_.end()) return errorAnswer("InvalidHostID");
    useRecord(it->second);
    // The --flood fault in iphone_main.cpp finds the session connection by this port.
    session_host_port = c.host_port;
    c.start_tls = o_.session_ssl;
    return answer(std::string("\t<key>EnableSessionSSL</key>\n\t") + (o_.session_ssl ? "<true/>" : "<false/>") +
                  "\n");
  }
  if (kind == "StartService") {
    if (field(req, "Service") != "com.apple.carkit.service") return errorAnswer("InvalidService");
    std::string body = "\t<key>Port</key>\n\t<integer>" + std::to_string(o_.carkit_port) + "</integer>\n";
    // The option's text becomes the element name, so "false" gives <false/>, while an empty one
    // leaves the key out.
    if (!o_.service_ssl.empty()) body += "\t<key>EnableServiceSSL</key>\n\t<" + o_.service_ssl + "/>\n";
    // Set anew at each StartService, so a changed option also takes the port out of TLS again.
    if (o_.service_ssl == "true")
      mux_->tls_ports.insert(o_.carkit_port);
    else
      mux_->tls_ports.erase(o_.carkit_port);
    return answer(body);
  }
  return errorAnswer("UnknownRequest");
}

}  // namespace sim
