/*
 * Puts this car's identity into a service discovery message in protobuf wire format, and reads
 * audio offers and start requests from such messages. An SdrIdentity takes its values from the
 * CarConfig, and loadEnv() can override them before buildServiceDiscovery() walks a template,
 * replacing the identity strings and copying the other fields byte for byte. sdrAudioConfigs()
 * lists the audio formats of one channel, and resolveAudioStart() uses the index in a request to
 * pick from such a list. The message walks go through forEachField with a callback per field.
 */
#include "sdp.h"

#include <stdlib.h>

#include <climits>

#include "pb.h"
#include "vyn_number.h"
#include "vyn_env.h"

namespace vyn {

namespace {

// Identity string of field `n` of the top level (2..10) or of field 17 (1..8); null for others.
const std::string* topLevelIdentity(const SdrIdentity& id, uint64_t n) {
  // Field 6 is left out and so is copied from the template. From there on the numbers differ from
  // those in innerIdentity by two, before it by one, so the two tables can't be merged.
  switch (n) {
    case 2: return &id.carMake;
    case 3: return &id.carModel;
    case 4: return &id.carYear;
    case 5: return &id.vehicleId;
    case 7: return &id.huMake;
    case 8: return &id.huModel;
    case 9: return &id.swBuild;
    case 10: return &id.swVersion;
    default: return nullptr;
  }
}

const std::string* innerIdentity(const SdrIdentity& id, uint64_t n) {
  switch (n) {
    case 1: return &id.carMake;
    case 2: return &id.carModel;
    case 3: return &id.carYear;
    case 4: return &id.vehicleId;
    case 5: return &id.huMake;
    case 6: return &id.huModel;
    case 7: return &id.swBuild;
    case 8: return &id.swVersion;
    default: return nullptr;
  }
}

// Offsets start and end count from the buffer being walked, so data must be that same buffer: the
// template for top-level fields, block.data for those inside field 17.
void copyField(std::vector<uint8_t>& out, const uint8_t* data, const PbField& f) {
  out.insert(out.end(), data + f.start, data + f.end);
}

// Field 17 with every identity string (sub-fields 1 to 8, wire type 2) rewritten.
bool rewriteIdentityBlock(const PbField& block, const SdrIdentity& id, std::vector<uint8_t>& out) {
  // Only strings already present in the block are replaced; a missing one isn't added. A field
  // with a known number but another wire type is copied as it is.
  return forEachField(block.data, block.length, [&](const PbField& f) {
    const std::string* s = f.wireType == kPbLen ? innerIdentity(id, f.number) : nullptr;
    if (s != nullptr) {
      putStr(out, f.number, *s);
    } else {
      copyField(out, block.data, f);
    }
  });
}

// Fields of a service entry the audio offers need.
struct DescriptorReader {
  uint64_t channel = UINT64_MAX;  // an entry without a channel id never matches
  const uint8_t* sink = nullptr;
  size_t sinkLength = 0;
  // If a field is repeated, the last one counts.
  void operator()(const PbField& f) {
    if (f.number == 1 && f.wireType == kPbVarint) channel = f.varint;
    if (f.number == 3 && f.wireType == kPbLen) {
      sink = f.data;
      sinkLength = f.length;
    }
  }
};

// Audio configurations (field 3) of a media sink.
struct SinkReader {
  std::vector<AaAudioConfig>* list;
  void operator()(const PbField& f) {
    if (f.number != 3 || f.wireType != kPbLen) return;
    // Starts from zeros so a missing field can be told: an entry without a rate is dropped, while
    // missing bits or channels stay 0 in the list.
    AaAudioConfig c = {0, 0, 0};
    bool ok = forEachField(f.data, f.length, [&](const PbField& g) {
      if (g.wireType != kPbVarint) return;
      uint32_t v = static_cast<uint32_t>(g.varint);
      if (g.number == 1) c.rate = v;
      if (g.number == 2) c.bits = v;
      if (g.number == 3) c.channels = v;
    });
    if (ok && c.rate != 0) list->push_back(c);
  }
};

}  // namespace

// Leaves value untouched when the variable gives no text, which lets loadEnv() keep the
// constructor's defaults.
bool envStr(const char* name, std::string& value) {
  const char* v = vyn_env_text(name);
  if (v == nullptr) return false;
  value = v;
  return true;
}

bool envInt(const char* name, int& value) {
  const char* v = vyn_env_text(name);
  if (v == nullptr) return false;
  long long n = 0;  // atoi's reading (no number: 0), saturated where atoi is undefined
  // "abc" gives 0 and still returns true; "99999999999" gives INT_MAX.
  vyn_number(v, 0, INT_MIN, INT_MAX, &n);
  value = static_cast<int>(n);
  return true;
}

SdrIdentity::SdrIdentity(const CarConfig& car)
    : carMake("Halvo"),
      carModel("Nalo Kesta"),
      carYear("2020"),
      vehicleId("6f1c2a40-5a1e-4c7e-9e21-0a90bd51e0a7"),
      huMake("Halvo"),
      huModel("VYN Lumo Yra6"),
      swBuild("vyn-aad"),
      swVersion("1.3.33") {
  // With no brand known, the defaults above stand as a complete identity.
  if (car.kind == kVehicleNone) return;
  carMake = huMake = brandWord(car.kind);
  carYear = "2018";
  switch (car.kind) {
    case kVehiclePello: vehicleId = "8d4f1b26-3e7a-4c95-a0b2-6c1e9f73d548"; break;
    case kVehicleSorvena: vehicleId = "c27a9e14-6b3d-4f81-9d5c-2e8b7a40f619"; break;
    default: vehicleId = "3b9e7d52-1c4f-4a8e-b6d0-5f2a9c81e4b3"; break;
  }
  // Keeps the part before the first dash: "Abc-123" becomes "Abc". With a leading dash that part
  // would be empty, so the whole text is used.
  size_t dash = car.model.find('-');
  if (car.model.empty()) {
    carModel = "Kivo";
  } else if (dash == std::string::npos || dash == 0) {
    carModel = car.model;
  } else {
    carModel = car.model.substr(0, dash);
  }
}

SdrIdentity::SdrIdentity() : SdrIdentity(carConfig()) {}

void SdrIdentity::loadEnv() {
  envStr("VYN_CAR_MAKE", carMake);
  envStr("VYN_CAR_MODEL", carModel);
  envStr("VYN_CAR_YEAR", carYear);
  envStr("VYN_VEHICLE_ID", vehicleId);
  envStr("VYN_HU_MAKE", huMake);
  envStr("VYN_HU_MODEL", huModel);
  envStr("VYN_SW_VERSION", swVersion);
  envStr("VYN_BT_ADDR", btAddress);
}

std::vector<uint8_t> buildServiceDiscovery(const uint8_t* tmpl, size_t length,
                                           const SdrIdentity& identity) {
  std::vector<uint8_t> out;
  out.reserve(length + 64);
  // Carries a failure inside field 17 out of the callback, separately from the result of the outer
  // walk.
  bool badBlock = false;
  bool ok = forEachField(tmpl, length, [&](const PbField& f) {
    if (f.wireType != kPbLen) {
      copyField(out, tmpl, f);
      return true;
    }
    if (f.number == 17) {
      // Built separately because the block's length is written before its content, and new strings
      // change that length.
      std::vector<uint8_t> block;
      if (!rewriteIdentityBlock(f, identity, block)) {
        badBlock = true;
        return false;
      }
      putLen(out, 17, block);
      return true;
    }
    if (const std::string* s = topLevelIdentity(identity, f.number)) {
      putStr(out, f.number, *s);
    } else {
      copyField(out, tmpl, f);
    }
    return true;
  });
  // If either walk fails the template is returned unchanged, so a half-rewritten message doesn't
  // get out.
  if (!ok || badBlock) return std::vector<uint8_t>(tmpl, tmpl + length);
  // Appends one more service entry (field 1) with channel id 15 and the address nested in its
  // field 6. It can go at the end because protobuf allows repeated fields to stand apart.
  if (!identity.btAddress.empty()) {
    std::vector<uint8_t> inner;
    putStr(inner, 1, identity.btAddress);
    std::vector<uint8_t> entry;
    putVarintField(entry, 1, 15);
    putLen(entry, 6, inner);
    putLen(out, 1, entry);
  }
  return out;
}

std::vector<AaAudioConfig> sdrAudioConfigs(const uint8_t* response, size_t length, uint32_t channel) {
  std::vector<AaAudioConfig> list;
  forEachField(response, length, [&](const PbField& f) {
    if (f.number != 1 || f.wireType != kPbLen) return;
    DescriptorReader d;
    // d is read after the walk, so forEachField has to call this very object and not a copy.
    // SinkReader can be a temporary because it writes through a pointer to list.
    if (!forEachField(f.data, f.length, d)) return;
    if (d.channel != channel || d.sink == nullptr) return;
    forEachField(d.sink, d.sinkLength, SinkReader{&list});
  });
  return list;
}

bool resolveAudioStart(const uint8_t* payload, size_t length, const std::vector<AaAudioConfig>& offers,
                       uint32_t* sessionOut, uint32_t* indexOut, AaAudioConfig* configOut) {
  // All ones marks a field the request didn't carry; an index left at that value makes the
  // function return false.
  uint32_t session = 0xFFFFFFFFu;
  uint32_t index = 0xFFFFFFFFu;
  if (payload != nullptr && length > 0) {
    forEachField(payload, length, [&](const PbField& f) {
      if (f.wireType != kPbVarint) return;
      if (f.number == 1) session = static_cast<uint32_t>(f.varint);
      if (f.number == 2) index = static_cast<uint32_t>(f.varint);
    });
  }
  // Both are stored before the checks, so the caller gets the session even on false. configOut is
  // written only on success: with two offers, index 1 succeeds and index 2 doesn't.
  if (sessionOut != nullptr) *sessionOut = session;
  if (indexOut != nullptr) *indexOut = index;
  if (index == 0xFFFFFFFFu || offers.empty() || index >= offers.size()) return false;
  if (configOut != nullptr) *configOut = offers[index];
  return true;
}

size_t parseChannelList(const char* text, int* out, size_t capacity) {
  if (text == nullptr || out == nullptr) return 0;
  size_t count = 0;
  const char* p = text;
  while (*p != '\0' && count < capacity) {
    while (*p == ' ' || *p == '\t' || *p == ',' || *p == ';') ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    // Base 0 also reads hexadecimal and octal: "0x10" is 16 and "010" is 8.
    long v = strtol(p, &end, 0);
    // Text that isn't a number ends the parse, and the channels read so far are kept.
    if (end == p) break;
    // The cast turns a negative number into a huge one, so a single comparison rejects both ends:
    // "3, -1; 300 0x10" gives 3 and 16.
    if (static_cast<unsigned long>(v) <= 255) out[count++] = static_cast<int>(v);
    p = end;
  }
  return count;
}

}  // namespace vyn
