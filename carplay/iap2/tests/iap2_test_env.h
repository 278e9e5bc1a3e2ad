// The iAP2 tests' seam to the simulated iPhone (sim/iphone/iphone_iap2.h): its in-process stream
// as the session's `iap2_stream`, and the session's files, clock and chip for a test.
#pragma once

#include <string>

#include "cp_iap2.h"
#include "iphone_iap2.h"

namespace iap2test {

using Peer = sim::IphoneIap2;
using Packet = sim::Iap2Packet;
using Message = sim::Iap2Message;
using sim::Bytes;
using sim::cat;
using sim::P;
using sim::P16;
using sim::P32;
using sim::P8;
using sim::params;
using sim::PS;

// The peer's in-process side as the session's stream.
iap2_stream stream_of(Peer& peer);

// Test places for the session's files inside `dir`, the peer's clock, and a chip that is open
// with a fixed certificate and signs by reversing the challenge (the real chip's tests use the
// chip's stand-in).
void use_test_env(const std::string& dir, Peer* peer);

}  // namespace iap2test
