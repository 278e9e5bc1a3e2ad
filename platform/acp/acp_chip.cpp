#include "acp_chip.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace vyn::acp {

namespace {

constexpr unsigned kCertFirst = 0x31;
constexpr unsigned kCertPieces = 10;  // 1280 bytes
constexpr unsigned kPiece = 128;
constexpr unsigned kMaxData = 128;
constexpr uint8_t kBadChallenge = 0x08;

bool read_whole(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

bool number(const char* name, unsigned long* out, int base = 10) {
  const char* v = getenv(name);
  if (!v || !*v) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long n = strtoul(v, &end, base);
  if (errno != 0 || *end != '\0') return false;
  *out = n;
  return true;
}

std::string hex(const uint8_t* p, unsigned n) {
  std::string s;
  char b[4];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

bool config_from_env(Config* out, std::string* why) {
  Config c;
  const char* dir = getenv("SIM_DIR");
  if (!dir || !*dir) {
    *why = "SIM_DIR is not set";
    return false;
  }
  std::string cert;
  if (!read_whole(std::string(dir) + "/acp-cert.der", &cert) || cert.empty()) {
    *why = std::string("no certificate in ") + dir + "/acp-cert.der";
    return false;
  }
  if (cert.size() > kCertPieces * kPiece) {
    *why = "the certificate is longer than 1280 bytes";
    return false;
  }
  c.cert.assign(cert.begin(), cert.end());
  if (!read_whole(std::string(dir) + "/acp-key.pem", &c.key_pem) || c.key_pem.empty()) {
    *why = std::string("no key in ") + dir + "/acp-key.pem";
    return false;
  }
  if (const char* m = getenv("SIM_ACP_ACCESS"); m && *m) {
    if (!strcmp(m, "plain")) c.mode = Mode::kPlain;
    else if (!strcmp(m, "positioned")) c.mode = Mode::kPositioned;
    else if (!strcmp(m, "both")) c.mode = Mode::kBoth;
    else {
      *why = std::string("SIM_ACP_ACCESS must be plain, positioned or both, not ") + m;
      return false;
    }
  }
  if (const char* v = getenv("SIM_ACP_VERSION"); v && *v) {
    static const struct { const char* name; uint8_t block[4]; } named[] = {
        {"2.0B", {0x03, 0x01, 0x02, 0x00}},
        {"2.0C", {0x05, 0x01, 0x02, 0x00}},
        {"3.0", {0x07, 0x01, 0x03, 0x00}},
    };
    bool found = false;
    for (const auto& n : named) {
      if (!strcmp(v, n.name)) {
        memcpy(c.version, n.block, 4);
        found = true;
      }
    }
    if (!found) {
      // Eight hexadecimal digits: the raw block.
      unsigned long raw = 0;
      if (strlen(v) != 8 || !number("SIM_ACP_VERSION", &raw, 16)) {
        *why = std::string("SIM_ACP_VERSION must be 2.0B, 2.0C, 3.0 or 8 hex digits, not ") + v;
        return false;
      }
      for (int i = 0; i < 4; ++i) c.version[i] = static_cast<uint8_t>(raw >> (24 - 8 * i));
    }
  }
  unsigned long n = 0;
  if (number("SIM_ACP_VERSION_FF", &n)) c.version_ff = static_cast<unsigned>(n);
  if (number("SIM_ACP_SIGN_ERROR", &n, 16)) c.sign_error = static_cast<int>(n & 0xFF);
  if (const char* v = getenv("SIM_ACP_NEVER_READY"); v && !strcmp(v, "1")) c.never_ready = true;
  if (number("SIM_ACP_BUSY_POLLS", &n)) c.busy_polls = static_cast<unsigned>(n);
  if (number("SIM_ACP_SHORT_READS", &n)) c.short_reads = static_cast<unsigned>(n);
  if (number("SIM_ACP_CERT_LEN", &n)) c.cert_len = static_cast<int>(n & 0xFFFF);
  if (const char* v = getenv("SIM_ACP_DEVICE_ID"); v && *v) {
    unsigned long raw = 0;
    if (strlen(v) != 8 || !number("SIM_ACP_DEVICE_ID", &raw, 16)) {
      *why = std::string("SIM_ACP_DEVICE_ID must be 8 hex digits, not ") + v;
      return false;
    }
    for (int i = 0; i < 4; ++i) c.device_id[i] = static_cast<uint8_t>(raw >> (24 - 8 * i));
  }
  *out = std::move(c);
  return true;
}

Chip::Chip(Config cfg) : cfg_(std::move(cfg)) {}
Chip::~Chip() = default;

void Chip::log(const char* fmt, ...) {
  if (log_fd_ < 0) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  // One write per line: the file is opened O_APPEND and read while the chip runs.
  if (::write(log_fd_, line, static_cast<size_t>(n)) < 0) return;
}

bool Chip::is_plain(uint64_t offset, uint64_t position) const {
  switch (cfg_.mode) {
    case Mode::kPlain: return true;
    case Mode::kPositioned: return false;
    case Mode::kBoth: return offset == position;
  }
  return true;
}

int Chip::read(uint8_t* buf, unsigned n, uint64_t offset, uint64_t position, bool* plain) {
  *plain = is_plain(offset, position);
  if (*plain) return read_register(selected_, buf, n, "");
  if (offset > 0xFF) {
    log("read at offset %llu refused (no such register)", static_cast<unsigned long long>(offset));
    return -EIO;
  }
  return read_register(static_cast<unsigned>(offset), buf, n, " (positioned)");
}

int Chip::write(const uint8_t* data, unsigned n, uint64_t offset, uint64_t position, bool* plain) {
  *plain = is_plain(offset, position);
  if (*plain) {
    if (n == 0) return 0;
    selected_ = data[0];
    if (n == 1) {
      log("select 0x%02x", selected_);
      return 1;
    }
    int r = write_register(data[0], data + 1, n - 1, "");
    return r < 0 ? r : static_cast<int>(n);
  }
  if (offset > 0xFF) {
    log("write at offset %llu refused (no such register)", static_cast<unsigned long long>(offset));
    return -EIO;
  }
  return write_register(static_cast<unsigned>(offset), data, n, " (positioned)");
}

int Chip::read_register(unsigned reg, uint8_t* buf, unsigned n, const char* how) {
  uint8_t content[kPiece] = {};
  unsigned len = 0;
  if (reg == 0x00) {
    if (cfg_.version_ff > 0) {
      --cfg_.version_ff;
      memset(content, 0xFF, 4);
    } else {
      memcpy(content, cfg_.version, 4);
    }
    len = 4;
  } else if (reg == 0x04) {
    memcpy(content, cfg_.device_id, 4);
    len = 4;
  } else if (reg == 0x05) {
    content[0] = error_;
    len = 1;
  } else if (reg == 0x10) {
    if (signing_ && !cfg_.never_ready) {
      if (busy_left_ > 0) {
        --busy_left_;
      } else {
        status_ = result_status_;
        signing_ = false;
      }
    }
    content[0] = status_;
    len = 1;
  } else if (reg == 0x11) {
    content[0] = static_cast<uint8_t>(signature_.size() >> 8);
    content[1] = static_cast<uint8_t>(signature_.size());
    len = 2;
  } else if (reg == 0x12) {
    len = static_cast<unsigned>(signature_.size() < kPiece ? signature_.size() : kPiece);
    memcpy(content, signature_.data(), len);
  } else if (reg == 0x30) {
    unsigned cl = cfg_.cert_len >= 0 ? static_cast<unsigned>(cfg_.cert_len)
                                     : static_cast<unsigned>(cfg_.cert.size());
    content[0] = static_cast<uint8_t>(cl >> 8);
    content[1] = static_cast<uint8_t>(cl);
    len = 2;
  } else if (reg >= kCertFirst && reg < kCertFirst + kCertPieces) {
    size_t at = static_cast<size_t>(reg - kCertFirst) * kPiece;
    if (at < cfg_.cert.size()) {
      len = static_cast<unsigned>(cfg_.cert.size() - at < kPiece ? cfg_.cert.size() - at : kPiece);
      memcpy(content, cfg_.cert.data() + at, len);
    }
  } else {
    log("read 0x%02x %u bytes%s refused (no such register)", reg, n, how);
    return -EIO;
  }
  unsigned give = n;
  const char* note = "";
  if (cfg_.short_reads > 0 && n > 0) {
    --cfg_.short_reads;
    give = n - 1;
    note = " (short)";
  }
  for (unsigned i = 0; i < give; ++i) buf[i] = i < len && i < kPiece ? content[i] : 0;
  unsigned shown = give < 8 ? give : 8;
  log("read 0x%02x %u bytes%s -> %u%s%s%s", reg, n, how, give, note, shown ? ": " : "",
      hex(buf, shown).c_str());
  return static_cast<int>(give);
}

int Chip::write_register(unsigned reg, const uint8_t* data, unsigned n, const char* how) {
  if (n > kMaxData) {
    log("write 0x%02x %u bytes%s refused (more than %u data bytes)", reg, n, how, kMaxData);
    return -EIO;
  }
  std::string shown = hex(data, n);
  if (reg == 0x20 && n == 2) {
    challenge_len_ = static_cast<unsigned>(data[0] << 8 | data[1]);
  } else if (reg == 0x21 && n >= 1) {
    challenge_.assign(data, data + n);
  } else if (reg == 0x10 && n == 1) {
    log("write 0x%02x %u bytes%s: %s", reg, n, how, shown.c_str());
    if (data[0] == 1) sign();
    return static_cast<int>(n);
  } else {
    log("write 0x%02x %u bytes%s refused (not a writable register)", reg, n, how);
    return -EIO;
  }
  log("write 0x%02x %u bytes%s: %s", reg, n, how, shown.c_str());
  return static_cast<int>(n);
}

void Chip::sign() {
  signing_ = true;
  busy_left_ = cfg_.busy_polls;
  status_ = 0x00;
  signature_.clear();
  error_ = 0;
  if (cfg_.sign_error >= 0) {
    error_ = static_cast<uint8_t>(cfg_.sign_error);
    result_status_ = 0x80;
    log("sign: ends with error code 0x%02x", error_);
    return;
  }
  const EVP_MD* md = nullptr;
  if (challenge_len_ == challenge_.size() && challenge_len_ == 20) md = EVP_sha1();
  if (challenge_len_ == challenge_.size() && challenge_len_ == 32) md = EVP_sha256();
  if (!md) {
    error_ = kBadChallenge;
    result_status_ = 0x80;
    log("sign: challenge length %u with %zu bytes written is no digest; error code 0x%02x",
        challenge_len_, challenge_.size(), error_);
    return;
  }
  bool ok = false;
  BIO* bio = BIO_new_mem_buf(cfg_.key_pem.data(), static_cast<int>(cfg_.key_pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  size_t len = 0;
  if (ctx && EVP_PKEY_sign_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
      EVP_PKEY_sign(ctx, nullptr, &len, challenge_.data(), challenge_.size()) == 1 &&
      len <= kPiece) {
    signature_.resize(len);
    ok = EVP_PKEY_sign(ctx, signature_.data(), &len, challenge_.data(), challenge_.size()) == 1;
    signature_.resize(ok ? len : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  BIO_free(bio);
  if (!ok) {
    error_ = 0x01;
    result_status_ = 0x80;
    log("sign: the key did not sign (not an RSA key of at most 1024 bits?); error code 0x01");
    return;
  }
  result_status_ = 0x10;
  log("sign: %u bytes as a %s digest -> %zu bytes", challenge_len_,
      md == EVP_sha1() ? "SHA-1" : "SHA-256", signature_.size());
}

}  // namespace vyn::acp
