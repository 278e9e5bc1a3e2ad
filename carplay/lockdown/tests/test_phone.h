// The simulated iPhone's multiplexor side as a mux_link, for the tests that run it in process.
#pragma once

#include <errno.h>

#include "cp_lockdown.h"
#include "iphone_mux.h"

namespace vyn::test {

using sim::Bytes;
using sim::muxFrame;
using sim::tcpSegment;

class TestPhone : public sim::IphoneMux {
 public:
  TestPhone() {
    link_.xfer = [](void* c, int in, void* buf, uint32_t size, unsigned timeout_ms, uint32_t* done) {
      TestPhone* self = static_cast<TestPhone*>(c);
      if (in && self->in_errors > 0) {  // an error completion with nothing received
        --self->in_errors;
        *done = 0;
        return EIO;
      }
      return self->hostTransfer(in, buf, size, timeout_ms, done);
    };
    link_.gone = [](void* c) { return static_cast<TestPhone*>(c)->gone; };
    link_.ctx = this;
  }
  TestPhone(const TestPhone&) = delete;
  TestPhone& operator=(const TestPhone&) = delete;
  const mux_link* link() const { return &link_; }
  int in_errors = 0;  // the next IN transfers that end with an error (EIO)

 private:
  mux_link link_;
};

}  // namespace vyn::test
