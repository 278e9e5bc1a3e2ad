// Test fixture: the least of the channel services that the session core's tests need.
#pragma once

#include <stdint.h>

#include <vector>

namespace vyn {

// The body (after the id) of the ServiceDiscoveryResponse that the fixture sends.
void stubSetDiscoveryBody(const std::vector<uint8_t>& body);

}  // namespace vyn
