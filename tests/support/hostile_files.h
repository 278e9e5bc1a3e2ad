// Hostile objects planted at the names programs share: a FIFO nobody opens, a symbolic link to a
// file outside every folder the programs use, a 1 GiB sparse file and a folder. For the tables of
// tests that show no program hangs on one, writes through one or takes it silently.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vyn::test {

enum class Hostile { fifo, link, sparse, folder };

constexpr Hostile kHostileKinds[] = {Hostile::fifo, Hostile::link, Hostile::sparse,
                                     Hostile::folder};
constexpr long long kHostileSparseBytes = 1LL << 30;

inline const char* hostileName(Hostile k) {
  switch (k) {
    case Hostile::fifo: return "fifo";
    case Hostile::link: return "link";
    case Hostile::sparse: return "sparse";
    case Hostile::folder: return "folder";
  }
  return "?";
}

// Plants `kind` at the host path `at` (whatever stood there removed; its folder made); a link
// points at `victim`. False when it could not.
inline bool plantHostile(Hostile kind, const std::string& at, const std::string& victim) {
  std::string cmd = "rm -rf '" + at + "' && mkdir -p \"$(dirname '" + at + "')\"";
  if (system(cmd.c_str()) != 0) return false;
  switch (kind) {
    case Hostile::fifo:
      return mkfifo(at.c_str(), 0644) == 0;
    case Hostile::link:
      return symlink(victim.c_str(), at.c_str()) == 0;
    case Hostile::sparse: {
      int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      bool ok = ftruncate(fd, kHostileSparseBytes) == 0;
      close(fd);
      return ok;
    }
    case Hostile::folder:
      return mkdir(at.c_str(), 0755) == 0;
  }
  return false;
}

// The planted object is still what was planted: the FIFO, the link, the folder; at the sparse
// file's name a regular file or nothing (a program that writes the name may rewrite it in place,
// cut it, or rename it over the file it publishes).
inline bool hostileStillThere(Hostile kind, const std::string& at) {
  struct stat st;
  if (lstat(at.c_str(), &st) != 0) return kind == Hostile::sparse;
  switch (kind) {
    case Hostile::fifo: return S_ISFIFO(st.st_mode);
    case Hostile::link: return S_ISLNK(st.st_mode);
    case Hostile::sparse: return S_ISREG(st.st_mode);
    case Hostile::folder: return S_ISDIR(st.st_mode);
  }
  return false;
}

}  // namespace vyn::test
