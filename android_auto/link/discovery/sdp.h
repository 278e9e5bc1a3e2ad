// The service-discovery response: the template of a desktop head unit, the head-unit identity
// written into it, the patchers that fit it to the car and the session's modes, and the helpers
// that read the audio offers back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "car_config.h"

namespace vyn {

// The response of a desktop head unit, 846 bytes, that every response starts from.
extern const uint8_t kDhuSdpProtobuf[];
constexpr size_t kDhuSdpProtobufSize = 846;

// One offered audio format.
struct AaAudioConfig {
  uint32_t rate;      // Hz
  uint32_t bits;
  uint32_t channels;
};

// Who the car and the head unit say they are.
struct SdrIdentity {
  std::string carMake;
  std::string carModel;
  std::string carYear;
  std::string vehicleId;
  std::string huMake;
  std::string huModel;
  std::string swBuild;
  std::string swVersion;
  std::string btAddress;  // empty: no Bluetooth entry

  // Defaults, then what the process's car configuration says.
  SdrIdentity();
  // Defaults, then what `car` says.
  explicit SdrIdentity(const CarConfig& car);

  // Every set, non-empty VYN_CAR_MAKE, VYN_CAR_MODEL, VYN_CAR_YEAR, VYN_VEHICLE_ID, VYN_HU_MAKE,
  // VYN_HU_MODEL, VYN_SW_VERSION and VYN_BT_ADDR replaces its field.
  void loadEnv();
};

// When the variable is set and not empty, `value` takes its text; returns whether it did.
bool envStr(const char* name, std::string& value);
// False when the variable is unset or empty; otherwise `value` takes the text read as a decimal
// integer the way atoi reads it (no number gives 0) and the result is true.
bool envInt(const char* name, int& value);

// The template with the identity written into its identity fields (and a Bluetooth entry appended
// when the identity has an address). A template that cannot be parsed comes back unchanged.
std::vector<uint8_t> buildServiceDiscovery(const uint8_t* tmpl, size_t length,
                                           const SdrIdentity& identity);

// Audio formats the response (without message id) offers on `channel`, in the response's order.
std::vector<AaAudioConfig> sdrAudioConfigs(const uint8_t* response, size_t length, uint32_t channel);

// Reads the session id (field 1) and the configuration index (field 2) of an audio start
// indication's payload (without message id); both 0xFFFFFFFF when absent. True when the index
// names one of `offers`, which is then copied into configOut.
bool resolveAudioStart(const uint8_t* payload, size_t length, const std::vector<AaAudioConfig>& offers,
                       uint32_t* sessionOut, uint32_t* indexOut, AaAudioConfig* configOut);

// Channel ids 0 to 255 from a text such as "2, 4;9" (strtol base 0; blanks, commas and semicolons
// separate; out-of-range numbers are skipped; reading stops at the first text that is no number).
// Returns the number stored (at most `capacity`).
size_t parseChannelList(const char* text, int* out, size_t capacity);

// Patchers of the response (without message id), run in this order by the sender. Each reads its
// own environment variables at every call.
int patchMainVideo(std::vector<uint8_t>& response);
int patchMainVideo(std::vector<uint8_t>& response, const CarConfig& car);
bool patchTouchConfig(std::vector<uint8_t>& response);
int dropSdrChannels(std::vector<uint8_t>& response);
int retypeGuidanceSink(std::vector<uint8_t>& response);
int addSystemAudioSink(std::vector<uint8_t>& response);
int limitGuidanceOffers(std::vector<uint8_t>& response);
// Whether the sender builds the head-unit identity in: unless VYN_WIRELESS is a word for off, or
// VYN_SDR_IDENTITY is set.
bool sdrIdentityWanted();
// The response body the car sends for `car`: the template with `identity` built in (null: the
// template as it is), then the patchers in the sender's order.
std::vector<uint8_t> composeServiceDiscovery(const SdrIdentity* identity, const CarConfig& car);

// Removes from the media sinks of `channel` the audio configurations whose rate is not `rate`, as
// long as one of that rate stays; returns the number removed.
int keepAudioSinkRate(std::vector<uint8_t>& response, uint32_t channel, uint32_t rate);

}  // namespace vyn
