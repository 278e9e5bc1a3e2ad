/*
 * Carries input events as text lines of a kind, a code and a value, such as "K 30 1", through a
 * FIFO. A writer opens the FIFO and formats a line; a reader opens it, feeds the bytes it gets to
 * the line splitter, and can hand each finished line to the parser. The splitter drops the line
 * end, and the parser expects it gone.
 */
#include "vyn_input_line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vyn_number.h"

#define VYN_INPUT_FIFO_NAME "input.fifo"
const char kVynInputFifoName[] = VYN_INPUT_FIFO_NAME;
const char kVynInputFifoPath[] = "/fs/ram3/vyn-aa-native/" VYN_INPUT_FIFO_NAME;

size_t vyn_input_line(char out[kVynInputLineMax + 1], char kind, uint32_t code, long long value) {
  out[0] = '\0';
  if (kind != 'K' && kind != 'R') return 0;
  char line[64];
  const int n = snprintf(line, sizeof line, "%c %u %lld\n", kind, static_cast<unsigned>(code),
                         value);
  // Tested before the copy, because out has room for kVynInputLineMax characters and the NUL only.
  // A refused line leaves out empty.
  if (n <= 0 || static_cast<size_t>(n) > kVynInputLineMax) return 0;
  memcpy(out, line, static_cast<size_t>(n) + 1);
  return static_cast<size_t>(n);
}

namespace {

// `fd` when it is a FIFO, else closed and -1 with EINVAL.
int fifo_only(int fd) {
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// A field of decimal digits (with a sign where `sign` allows one) within [min, max].
bool field(const char* p, size_t n, bool sign, long long min, long long max, long long* v) {
  // Twenty characters and the NUL fit into text below.
  if (n == 0 || n > 20) return false;
  size_t i = 0;
  if (sign && p[0] == '-') i = 1;
  if (i == n) return false;
  // Digits are checked here because vyn_number alone would also take a leading "+".
  for (size_t k = i; k < n; ++k)
    if (p[k] < '0' || p[k] > '9') return false;
  char text[24];
  memcpy(text, p, n);
  text[n] = '\0';
  return vyn_number(text, kVynNumWhole | kVynNumNoSpace, min, max, v) == kVynNumOk;
}

}  // namespace

int vyn_input_fifo_open_write(const char* path) {
  // With O_NONBLOCK this open fails at once with ENXIO while nobody reads, instead of waiting for
  // a reader.
  return fifo_only(open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
}

int vyn_input_fifo_open_read(const char* path) {
  // Checked before the open too: opening a device or another kind of file may have effects.
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  if (!S_ISFIFO(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // Opened for writing too, so the reader holds a write end itself and sees no end of file when
  // the last writer leaves. The type is checked again on the descriptor, as the name may have
  // changed since lstat.
  return fifo_only(open(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
}

bool vyn_input_parse(const char* line, size_t len, VynInputEvent* ev) {
  // The shortest line is five characters, as in "K 1 0".
  if (len < 5 || (line[0] != 'K' && line[0] != 'R') || line[1] != ' ') return false;
  const char* code = line + 2;
  const char* blank = static_cast<const char*>(memchr(code, ' ', len - 2));
  if (!blank) return false;
  const char* value = blank + 1;
  long long c = 0, v = 0;
  // The value runs to the end of the line, so a further blank or field makes it fail.
  if (!field(code, static_cast<size_t>(blank - code), false, 0, 0xFFFFFFFFLL, &c) ||
      !field(value, static_cast<size_t>(line + len - value), true, INT32_MIN, INT32_MAX, &v))
    return false;
  *ev = {line[0], static_cast<uint32_t>(c), static_cast<int32_t>(v)};
  return true;
}

VynInputLines::VynInputLines(size_t capacity)
    : capacity_(capacity == 0 || capacity > kVynInputPendingMax ? kVynInputPendingMax : capacity) {}

// Collects bytes until a line end arrives: after "K 1" and then " 0\nR", each is called once with
// "K 1 0" and "R" waits for the next call.
void VynInputLines::feed(const char* bytes, size_t n, LineFn each, void* ctx) {
  while (n > 0) {
    if (used_ == capacity_) used_ = 0;  // full without a line end: thrown away
    size_t take = capacity_ - used_;
    if (take > n) take = n;
    memcpy(data_ + used_, bytes, take);
    used_ += take;
    bytes += take;
    n -= take;
    size_t start = 0;
    for (size_t i = 0; i < used_; ++i) {
      if (data_[i] != '\n') continue;
      // The line points into data_ and has no NUL; it holds only during the call, since the rest
      // is moved down over it afterwards.
      each(data_ + start, i - start, ctx);
      start = i + 1;
    }
    if (start > 0) {
      memmove(data_, data_ + start, used_ - start);
      used_ -= start;
    }
  }
}
