#include "vyn_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vyn_log.h"
#include "vyn_number.h"

namespace {

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Opens a name in a folder other programs write into as well: never blocking (a FIFO planted there
// would otherwise hold the caller until someone opens its other end) and only when what is there
// is a regular file. Anything else is closed again and refused with EINVAL.
int open_regular(const char* path, int flags, mode_t mode) {
  int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // A regular file never blocks; the flag would only travel with the descriptor (to a child's
  // standard output, for one).
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Syncs the folder that holds `path`, so that a rename into it survives a power cut.
bool sync_parent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string dir = slash == nullptr ? std::string(".")
                    : slash == path  ? std::string("/")
                                     : std::string(path, static_cast<size_t>(slash - path));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// `tmp` null: "<path>.tmp".
bool replace(const char* path, const char* tmp, const void* data, size_t len, mode_t mode,
             bool sync) {
  if (path == nullptr || (data == nullptr && len > 0)) {
    errno = EINVAL;
    return false;
  }
  char tmp_name[4096];
  if (tmp == nullptr) {
    int n = std::snprintf(tmp_name, sizeof tmp_name, "%s.tmp", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp_name) {
      errno = ENAMETOOLONG;
      return false;
    }
    tmp = tmp_name;
  }
  // A link at the temporary name ends here (ELOOP); a FIFO or anything else not a regular file
  // (ENXIO or EINVAL) too, without waiting. O_TRUNC never applies to such an object.
  int fd = open_regular(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  // The mode first: a temporary file left behind with a wider mode never holds the new bytes.
  bool ok = ::fchmod(fd, mode) == 0;
  if (ok) ok = write_all(fd, data, len);
  if (ok && sync) ok = ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(tmp, path) == 0) return !sync || sync_parent(path);
  if (ok) saved = errno;
  ::unlink(tmp);
  errno = saved;
  return false;
}

}  // namespace

bool vyn_atomic_replace(const char* path, const void* data, size_t len, mode_t mode) {
  return replace(path, nullptr, data, len, mode, false);
}

bool vyn_atomic_replace_via(const char* path, const char* tmp, const void* data, size_t len,
                            mode_t mode) {
  if (tmp == nullptr) {
    errno = EINVAL;
    return false;
  }
  return replace(path, tmp, data, len, mode, false);
}

bool vyn_atomic_replace_synced(const char* path, const void* data, size_t len, mode_t mode) {
  return replace(path, nullptr, data, len, mode, true);
}

int vyn_open_shared(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if ((flags & O_ACCMODE) != O_RDONLY) flags |= O_NOFOLLOW;
  return open_regular(path, flags, mode);
}

const char* vyn_shared_file_error(int err) {
  switch (err) {
    case ELOOP: return "a symbolic link";
    case ENXIO:
    case EINVAL: return "not a regular file";
    case EISDIR: return "a folder";
    case EFBIG: return "too big";
    default: return std::strerror(err);
  }
}

FILE* vyn_fopen_read(const char* path) {
  int fd = vyn_open_shared(path, O_RDONLY, 0);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "r");
  if (f == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

bool vyn_read_file(const char* path, size_t limit, std::string* out) {
  out->clear();
  int fd = vyn_open_shared(path, O_RDONLY, 0);
  if (fd < 0) return false;
  char block[4096];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      ::close(fd);
      return true;
    }
    if (static_cast<size_t>(n) > limit - out->size()) {
      errno = EFBIG;
      break;
    }
    out->append(block, static_cast<size_t>(n));
  }
  int saved = errno;
  ::close(fd);
  out->clear();
  errno = saved;
  return false;
}

bool vyn_publish(VynPublisher* publisher, const char* prefix, const char* path, const void* data,
                 size_t len, mode_t mode) {
  bool ok = publisher->tmp ? vyn_atomic_replace_via(path, publisher->tmp, data, len, mode)
                           : vyn_atomic_replace(path, data, len, mode);
  if (!ok && !publisher->failing) {
    // The reasons of the contract are about what stands at the temporary name.
    const char* why = vyn_shared_file_error(errno);
    if (publisher->tmp)
      vyn_log(prefix, "%s cannot be written (%s: %s); tried again each time", path, publisher->tmp,
              why);
    else
      vyn_log(prefix, "%s cannot be written (%s.tmp: %s); tried again each time", path, path, why);
  } else if (ok && publisher->failing) {
    vyn_log(prefix, "%s written again", path);
  }
  publisher->failing = !ok;
  return ok;
}

bool vyn_atomic_replace_text(const char* path, const char* text, mode_t mode) {
  return vyn_atomic_replace(path, text, text ? std::strlen(text) : 0, mode);
}

bool vyn_rewrite_file(const char* path, const void* data, size_t len, mode_t mode) {
  if (path == nullptr || (data == nullptr && len > 0)) {
    errno = EINVAL;
    return false;
  }
  // O_TRUNC takes effect only on a regular file: whatever else is there is refused untouched.
  int fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool ok = write_all(fd, data, len);
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) errno = saved;
  return ok;
}

bool vyn_marker_create(const char* path) {
  int fd = open_regular(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool vyn_marker_exists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0;
}

bool vyn_marker_take(const char* path) { return ::unlink(path) == 0; }

bool vyn_marker_remove(const char* path) { return ::unlink(path) == 0 || errno == ENOENT; }

bool vyn_switch_present(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

ssize_t vyn_read_small_file(const char* path, char* out, size_t cap) {
  if (cap == 0) return -1;
  out[0] = '\0';
  int fd = open_regular(path, O_RDONLY, 0);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got + 1 < cap) {
    ssize_t n = ::read(fd, out + got, cap - 1 - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out[got] = '\0';
  return static_cast<ssize_t>(got);
}

long vyn_switch_number(const char* path, long fallback) {
  char buf[64];
  if (vyn_read_small_file(path, buf, sizeof buf) <= 0) return fallback;
  long long v = 0;
  if (vyn_number(buf, kVynNumAutoBase, LONG_MIN, LONG_MAX, &v) != kVynNumOk) return fallback;
  return static_cast<long>(v);
}

long vyn_switch_decimal(const char* path, long fallback) {
  char buf[64];
  if (vyn_read_small_file(path, buf, sizeof buf) <= 0) return fallback;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(buf, &end, 10);
  if (end == buf || errno == ERANGE) return fallback;
  return v;
}

bool vyn_switch_word(const char* path, char* out, size_t cap) {
  if (cap == 0) return false;
  out[0] = '\0';
  char buf[256];
  if (vyn_read_small_file(path, buf, sizeof buf) <= 0) return false;
  const char* p = buf;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  size_t n = 0;
  while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n') ++n;
  if (n == 0) return false;
  if (n > cap - 1) n = cap - 1;
  std::memcpy(out, p, n);
  out[n] = '\0';
  return true;
}
