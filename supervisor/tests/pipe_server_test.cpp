// vyn_pipe_server's request head reader and send routine, in-process.
#include "pipe_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using vyn::pipesrv::RequestReader;

// ---------------------------------------------------------------------------------------------
// Request head reader

struct RequestCase {
  const char* name;
  std::vector<std::string> chunks;
  RequestReader::State expect;
  size_t expect_size;  // bytes taken when it settles
};

std::string filled(size_t n, char c) { return std::string(n, c); }

TEST(PipeServerRequest, HeadIsCompleteAtTheEmptyLineWherever) {
  const std::string get = "GET /live.h264 HTTP/1.0\r\n";
  const RequestCase cases[] = {
      {"one piece", {get + "\r\n"}, RequestReader::State::Complete, get.size() + 2},
      {"three pieces", {get, "Host: x\r\n", "\r\n"}, RequestReader::State::Complete,
       get.size() + 11},
      {"empty line split 1+3", {get + "Host: x\r", "\n\r\n"}, RequestReader::State::Complete,
       get.size() + 11},
      {"empty line split 3+1", {"GET / HTTP/1.0\r\n\r", "\n"}, RequestReader::State::Complete, 18},
      {"byte by byte", {"G", "\r", "\n", "\r", "\n"}, RequestReader::State::Complete, 5},
      {"zero bytes before the empty line", {std::string("GET\0/\r\n\r\n", 9)},
       RequestReader::State::Complete, 9},
      {"no empty line yet", {get, "Host: x\r\n"}, RequestReader::State::More, get.size() + 9},
      {"line ends without carriage returns", {"GET /\n\n"}, RequestReader::State::More, 7},
      {"4095 bytes without an empty line", {filled(4000, 'A'), filled(95, 'B')},
       RequestReader::State::TooLong, 4095},
      {"empty line as the last four of 4095", {filled(4091, 'A') + "\r\n\r\n"},
       RequestReader::State::Complete, 4095},
      {"empty line one byte too late", {filled(4092, 'A') + "\r\n\r\n"},
       RequestReader::State::TooLong, 4095},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader r;
    for (const auto& chunk : c.chunks) {
      if (r.state() != RequestReader::State::More) break;
      size_t n = std::min(chunk.size(), r.roomSize());
      std::memcpy(r.room(), chunk.data(), n);
      r.commit(n);
    }
    EXPECT_EQ(r.state(), c.expect);
    EXPECT_EQ(r.size(), c.expect_size);
    EXPECT_EQ(r.data()[r.size()], '\0');
  }
}

TEST(PipeServerRequest, NothingIsTakenOnceSettled) {
  RequestReader r;
  std::memcpy(r.room(), "A\r\n\r\n", 5);
  ASSERT_EQ(r.commit(5), RequestReader::State::Complete);
  std::memcpy(r.room(), "more", 4);
  EXPECT_EQ(r.commit(4), RequestReader::State::Complete);
  EXPECT_EQ(r.size(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Send routine

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

TEST(PipeServerSend, EveryByteArrivesThroughAFullSocket) {
  SocketPair sp;
  ASSERT_GE(sp.a, 0);
  int small = 4096;
  setsockopt(sp.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string data(3 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::string got;
  std::thread reader([&] {
    int fl = fcntl(sp.b, F_GETFL);
    fcntl(sp.b, F_SETFL, fl & ~O_NONBLOCK);
    char buf[1000];  // slower than the sender: the sender has to wait for room many times
    while (got.size() < data.size()) {
      ssize_t n = read(sp.b, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  volatile sig_atomic_t stop = 0;
  EXPECT_TRUE(vyn::pipesrv::sendAll(sp.a, data.data(), data.size(), &stop));
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(PipeServerSend, FailsWhenThePeerStopsReadingOrLeavesOrAStopComes) {
  volatile sig_atomic_t stop = 0;
  std::string big(8 << 20, 'x');
  {
    SocketPair sp;  // nobody reads: the wait for room runs out
    EXPECT_FALSE(vyn::pipesrv::sendAll(sp.a, big.data(), big.size(), &stop, 50));
  }
  {
    SocketPair sp;  // the peer has gone
    close(sp.b);
    sp.b = -1;
    EXPECT_FALSE(vyn::pipesrv::sendAll(sp.a, "abc", 3, &stop, 50));
  }
  {
    SocketPair sp;  // a stop in the middle is not a success, even with room for some bytes
    stop = 1;
    EXPECT_FALSE(vyn::pipesrv::sendAll(sp.a, "abc", 3, &stop, 50));
    char c;
    EXPECT_LT(read(sp.b, &c, 1), 0);  // nothing was sent
  }
}

}  // namespace
