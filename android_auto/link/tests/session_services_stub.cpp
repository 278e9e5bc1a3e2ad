// Test fixture: the least of the channel services that the session core's tests need. No service
// channel rule matches (so messages on service channels reach the generic log line), media data
// is acknowledged at once, the ServiceDiscoveryResponse carries the body a test hands it, and of
// the host events only the car's ByeByeRequest goes out.
#include "aa_session.h"
#include "session_services_stub.h"

namespace vyn {

namespace {
std::vector<uint8_t> g_discoveryBody = {0x08, 0x01};
}  // namespace

void stubSetDiscoveryBody(const std::vector<uint8_t>& body) { g_discoveryBody = body; }

bool AASession::dispatchServiceMessage(uint8_t, const std::vector<uint8_t>&, uint16_t) {
  return false;
}

void AASession::handleMediaData(uint8_t channel, const std::vector<uint8_t>&, uint16_t) {
  ++mediaFrames;
  sendAvMediaAck(channel, 0);
}

bool AASession::sendServiceDiscoveryResponse() {
  std::vector<uint8_t> m = {0x00, 0x06};
  m.insert(m.end(), g_discoveryBody.begin(), g_discoveryBody.end());
  return sendEncrypted(0, m);
}

void AASession::drainTouch() {
  bool bye;
  pthread_mutex_lock(&stateMutex);
  bye = byeByeRequested;
  byeByeRequested = false;
  pthread_mutex_unlock(&stateMutex);
  if (bye) {
    static const uint8_t request[4] = {0x00, 0x0F, 0x08, 0x01};
    bool sent = tlsClient.isHandshakeComplete() && sendEncrypted(0, request, sizeof request);
    vyn_log("[AASession] ", "ByeByeRequest -> phone: %s\n",
            sent ? "sent" : "not sent (no encrypted session)");
  }
}

void AASession::drainVideoAcks() {}

uint32_t AASession::videoWindow() { return 4; }

}  // namespace vyn
