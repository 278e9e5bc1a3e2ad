// The car this program runs in: the picture size the phone's video is laid out for and the brand.
// Read once per process from the car's carplay.ini, the layer manager's screen size and the
// overrides VYN_CARPLAY_INI, VYN_DISPLAY_SIZE, VYN_SCREEN and VYN_VEHICLE.
#pragma once

#include <stdint.h>

#include <string>

namespace vyn {

// Vehicle kinds: 0 no brand known, 1 "ZEM", 2 "PELLO", 3 "Sorvena".
constexpr int32_t kVehicleNone = 0;
constexpr int32_t kVehicleZem = 1;
constexpr int32_t kVehiclePello = 2;
constexpr int32_t kVehicleSorvena = 3;

// Picture sizes accepted from carplay.ini, the display and VYN_SCREEN (both ends inclusive).
constexpr int32_t kMinPictureWidth = 320;
constexpr int32_t kMaxPictureWidth = 4096;
constexpr int32_t kMinPictureHeight = 200;
constexpr int32_t kMaxPictureHeight = 2160;
bool pictureSizeValid(int32_t width, int32_t height);

struct CarConfig {
  int32_t width = 1280;        // picture the phone video is laid out for
  int32_t height = 480;
  int32_t kind = kVehicleNone;
  int32_t iniWidth = 0;        // size coded in carplay.ini's first [Screen] section, when valid
  int32_t iniHeight = 0;
  int32_t displayWidth = 0;    // from VYN_DISPLAY_SIZE or LayerManagerControl; 0 when unknown
  int32_t displayHeight = 0;
  bool known = false;          // kind != 0
  std::string iniPath;         // the carplay.ini that was read
  std::string manufacturer;    // [General] Manufacturer
  std::string model;           // [General] Model
  std::string coded;           // text of the "#Coded is:" comment
  std::string logo;            // file name of the OEMIcon / OEMIconSet picture, with ".png"
  const char* sizeSource = "default";
  const char* kindSource = "default";
};

// The process's car configuration; the first call loads it (once, also under concurrent calls).
const CarConfig& carConfig();

namespace carcfg_detail {

// Builds the record from the files, the layer manager tool and the environment.
CarConfig load();

// Reads one carplay.ini into the string fields of `config` (manufacturer, model, coded, logo) and
// reports the width and height of its first [Screen] section (both set to 0 first, and left 0
// when absent). False only when the file cannot be opened.
bool parseIni(const char* path, CarConfig& config, int32_t& widthOut, int32_t& heightOut);

// Vehicle kind 0 to 3 recognised in a brand text, or -1.
int makeFromText(const std::string& text);

// The display size as the layer manager's "get screen" output gives it, from a line holding
// "resolution:" and then "x=" and "y=" (first valid line wins); false when there is none.
bool parseScreenLine(const char* line, int32_t& width, int32_t& height);

}  // namespace carcfg_detail

// Brand word of a vehicle kind ("Halvo" for 0 and unknown kinds).
const char* brandWord(int32_t kind);

}  // namespace vyn
