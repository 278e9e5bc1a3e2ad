/*
 * Checks the text form of input events, one line per event: writing it, parsing it, and cutting a
 * byte stream back into lines. The writer ends a line with a newline, the line reader strips it,
 * and the parser takes the line without it. The last test sends one written line through a real
 * FIFO, where the read end has to be open before the write end can be.
 */
#include "vyn_input_line.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

TEST(InputLine, WrittenLinesReadBack) {
  struct Case {
    char kind;
    uint32_t code;
    long long value;
    const char* line;  // "" when nothing is written
  } cases[] = {
      {'K', 23, 1, "K 23 1\n"},
      {'K', 79, 0, "K 79 0\n"},
      {'R', 65536, -3, "R 65536 -3\n"},
      {'R', 65536, -2147483648LL, "R 65536 -2147483648\n"},
      {'R', 4294967295u, 2147483647, "R 4294967295 2147483647\n"},
      {'X', 4, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    char out[kVynInputLineMax + 1];
    // n counts the newline, so the parser below gets n - 1 bytes. A kind that has no written form
    // gives n = 0, and there is nothing to parse.
    const size_t n = vyn_input_line(out, c.kind, c.code, c.value);
    ASSERT_EQ(std::string(out, n), c.line);
    if (n == 0) continue;
    VynInputEvent ev{};
    ASSERT_TRUE(vyn_input_parse(out, n - 1, &ev));
    EXPECT_EQ(ev.kind, c.kind);
    EXPECT_EQ(ev.code, c.code);
    EXPECT_EQ(ev.value, c.value);
  }
}

TEST(InputLine, OnlyTheWrittenFormParses) {
  // Near misses of the one accepted spelling: doubled or outer spaces, a plus sign, a negative
  // code, hex, trailing bytes, and numbers just past the 32-bit ranges, such as 4294967296 for the
  // code or 2147483648 for the value.
  const char* bad[] = {"",           "K",          "K 3",           "K 3 ",        "K 3 1 ",
                       "K  3 1",     "K 3  1",     " K 3 1",        "X 3 1",       "k 3 1",
                       "K -3 1",     "K +3 1",     "K 3 +1",        "K 3 1\r",     "K 3 1x",
                       "K 3 -",      "K 0x3 1",    "K 4294967296 1", "R 65536 2147483648",
                       "R 65536 -2147483649",      "R 65536 99999999999999999999999"};
  for (const char* line : bad) {
    // Filled beforehand, so the check on the code shows that a refused line leaves it untouched.
    VynInputEvent ev{'?', 7, 7};
    EXPECT_FALSE(vyn_input_parse(line, strlen(line), &ev)) << line;
    EXPECT_EQ(ev.code, 7u) << line;
  }
}

// The callback captures nothing, so the result vector travels through ctx. Each line is copied by
// pointer and length as it arrives.
std::vector<std::string> feedAll(VynInputLines& r, const std::vector<std::string>& pieces) {
  std::vector<std::string> lines;
  for (const std::string& p : pieces)
    r.feed(p.data(), p.size(), [](const char* l, size_t n, void* ctx) {
      static_cast<std::vector<std::string>*>(ctx)->emplace_back(l, n);
    }, &lines);
  return lines;
}

TEST(InputLine, LinesAcrossReadsAndAFullBufferDropped) {
  VynInputLines r(16);
  EXPECT_EQ(feedAll(r, {"K 2", "2 1\nK 4 1\nR 6", "5536 -1\n"}),
            (std::vector<std::string>{"K 22 1", "K 4 1", "R 65536 -1"}));
  EXPECT_EQ(r.pending(), 0u);
  // 20 bytes without a line end: the first 16 go, the last 4 start the next line.
  EXPECT_EQ(feedAll(r, {std::string(20, 'x'), "K 3 1\n", "K 4 0\n"}),
            (std::vector<std::string>{"xxxxK 3 1", "K 4 0"}));
  // A line of exactly the capacity without its end is dropped whole.
  VynInputLines exact(6);
  // "K 3 10" fills all 6 bytes and is dropped, so the newline that follows ends an empty line; the
  // line after it comes through whole.
  EXPECT_EQ(feedAll(exact, {"K 3 10", "\nK 3 1\n"}), (std::vector<std::string>{"", "K 3 1"}));
  // Capacities beyond the buffer are limited to it.
  VynInputLines big(100000);
  // Only the last line is compared: what matters is that the reader finds its place again after
  // the long run.
  EXPECT_EQ(feedAll(big, {std::string(600, 'y') + "\nK 5 1\n"}).back(), "K 5 1");
}

TEST(InputLine, FifoEndsOpenOnlyAFifo) {
  vyn::test::TempDir dir("input-line");
  const std::string fifo = dir.file("input.fifo");
  errno = 0;
  EXPECT_EQ(vyn_input_fifo_open_read(fifo.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(vyn_input_fifo_open_write(fifo.c_str()), -1);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No reader yet: the writer cannot open it (and does not block).
  errno = 0;
  EXPECT_EQ(vyn_input_fifo_open_write(fifo.c_str()), -1);
  EXPECT_EQ(errno, ENXIO);
  const int rd = vyn_input_fifo_open_read(fifo.c_str());
  ASSERT_GE(rd, 0);
  const int wr = vyn_input_fifo_open_write(fifo.c_str());
  ASSERT_GE(wr, 0);
  char line[kVynInputLineMax + 1];
  const size_t n = vyn_input_line(line, 'K', 84, 1);
  ASSERT_EQ(write(wr, line, n), static_cast<ssize_t>(n));
  char got[64];
  ASSERT_EQ(read(rd, got, sizeof got), static_cast<ssize_t>(n));
  EXPECT_EQ(std::string(got, n), "K 84 1\n");
  // The reader's own write end: closing the writer gives no end of file, just nothing to read.
  close(wr);
  errno = 0;
  EXPECT_EQ(read(rd, got, sizeof got), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(rd);

  const std::string file = dir.file("plain");
  ASSERT_TRUE(vyn::test::writeFile(file, "K 3 1\n"));
  const std::string link = dir.file("link");
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  // The link leads to a real FIFO, so the read end refuses it for being a link and not for what it
  // points at.
  for (const std::string& p : {file, link}) {
    errno = 0;
    EXPECT_EQ(vyn_input_fifo_open_read(p.c_str()), -1) << p;
    EXPECT_NE(errno, 0) << p;
    EXPECT_EQ(vyn_input_fifo_open_write(p.c_str()), -1) << p;
  }
}

}  // namespace
