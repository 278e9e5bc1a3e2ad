/*
 * Makes a uniquely named folder and deletes it with its contents, and offers the file writing and
 * tree removal that tests use directly too.
 */
#include "temp_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vyn::test {

namespace {

int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  // Children come first (FTW_DEPTH); a failure here shows in the final check.
  if (::remove(path) != 0 && errno != ENOENT) return 0;
  return 0;
}

}  // namespace

TempDir::TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + ".XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::perror("TempDir: mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() { removeTree(path_); }

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

bool writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal may interrupt a write before any byte went out; it is simply tried again, and short
    // writes continue from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a write error only at close.
  return ::close(fd) == 0;
}

bool removeTree(const std::string& path) {
  if (path.empty() || path == "/") return false;
  struct stat st;
  // lstat looks at a link itself, so even a dangling one counts as present.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  // FTW_PHYS keeps the walk from following links out of the tree; the lstat below, not this
  // result, decides success.
  nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace vyn::test
