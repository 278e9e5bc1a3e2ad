/*
 * Settles the picture size and vehicle kind once for the process. load() starts from the defaults
 * and lets later sources overwrite earlier ones: the first carplay.ini that opens, the panel and
 * display sizes, then the environment overrides. A source that is absent or doesn't parse leaves
 * the earlier value standing, and sizeSource and kindSource name the step that won. carConfig()
 * keeps the result in a function static, so changes to the environment or files after its first
 * call have no effect.
 */
#include "car_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

#include "vyn_log.h"
#include "vyn_number.h"
#include "vyn_env.h"

namespace vyn {

namespace {

const char* const kIniCandidates[] = {
    "/var/opt/conn/carplay/carplay.ini",
    "/fs/sda1/opt/conn/carplay/carplay.ini",
};
const char kLayerManagerCommand[] = "/opt/sys/bin/LayerManagerControl get screen 0 2>/dev/null";

// Decimal number at the start of the text as the C library's atoi reads it, saturated instead of
// undefined when it does not fit.
int32_t decimal(const char* s) {
  long long v = 0;
  vyn_number(s, 0, INT32_MIN, INT32_MAX, &v);  // no number: 0
  return static_cast<int32_t>(v);
}

bool blank(char c) { return c == ' ' || c == '\t'; }
// fgets keeps the newline, and a file with CRLF line ends leaves a '\r' before it.
bool trailing(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text without leading blanks and tabs and without trailing line ends, blanks and tabs.
std::string trim(const char* begin, const char* end) {
  while (begin < end && blank(*begin)) ++begin;
  while (end > begin && trailing(end[-1])) --end;
  return std::string(begin, end);
}

bool startsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

// "dir/name.png", "res:name.png" -> "name.png"; empty without ".png".
std::string logoName(const std::string& value) {
  size_t png = value.find(".png");
  if (png == std::string::npos) return std::string();
  // Moves past the last '/' or ':' before ".png": for "res:icons/oem.png" it ends at 10, and the 7
  // characters from there are "oem.png".
  size_t from = 0;
  for (size_t i = 0; i < png; ++i) {
    if (value[i] == '/' || value[i] == ':') from = i + 1;
  }
  return value.substr(from, png + 4 - from);
}

// Two integers as "%dx%d"; both 0 unless exactly two are read.
void readSize(const char* text, int32_t& w, int32_t& h) {
  int a = 0, b = 0;
  if (sscanf(text, "%dx%d", &a, &b) != 2) a = b = 0;
  w = a;
  h = b;
}

void displayFromLayerManager(int32_t& w, int32_t& h) {
  w = h = 0;
  // popen starts a shell, so a missing tool shows up as empty output rather than as null; the size
  // then stays 0x0. The "e" keeps the descriptor out of programs started later.
  FILE* p = popen(kLayerManagerCommand, "re");
  if (p == nullptr) return;
  char line[256];
  bool found = false;
  // Reads on after the match so the tool can finish writing; closing the pipe early could end it
  // with SIGPIPE.
  while (fgets(line, sizeof line, p) != nullptr) {
    int32_t lw, lh;
    if (!found && carcfg_detail::parseScreenLine(line, lw, lh)) {
      w = lw;
      h = lh;
      found = true;
    }
  }
  pclose(p);
}

}  // namespace

bool pictureSizeValid(int32_t width, int32_t height) {
  return width >= kMinPictureWidth && width <= kMaxPictureWidth && height >= kMinPictureHeight &&
         height <= kMaxPictureHeight;
}

const char* brandWord(int32_t kind) {
  switch (kind) {
    case kVehicleZem: return "ZEM";
    case kVehiclePello: return "PELLO";
    case kVehicleSorvena: return "Sorvena";
    default: return "Halvo";
  }
}

namespace carcfg_detail {

// Keeps ASCII letters and digits only, lowercased, then the first matching test decides, so their
// order matters: "Halvo ZEM" gives kVehicleNone because "halvo" is tested before "zem". The short
// "sorv" must be the whole text, while "oemsorv" may stand anywhere, as in the logo "oemsorv.png".
// A recognised Halvo returns 0, which callers must keep apart from -1 for unknown text.
int makeFromText(const std::string& text) {
  std::string n;
  n.reserve(text.size());
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      n.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      n.push_back(c);
    }
  }
  if (n.find("sorvena") != std::string::npos) return kVehicleSorvena;
  if (n == "sorv") return kVehicleSorvena;
  if (n.find("oemsorv") != std::string::npos) return kVehicleSorvena;
  if (n.find("pello") != std::string::npos) return kVehiclePello;
  if (n.find("halvo") != std::string::npos) return kVehicleNone;
  if (n.find("zem") != std::string::npos) return kVehicleZem;
  return -1;
}

// For example "resolution: x=1440, y=540" gives 1440 and 540; "y=" is searched for only after
// "x=". The outputs are written only on success, and a size out of range counts as no match, so
// the caller goes on to the next line.
bool parseScreenLine(const char* line, int32_t& width, int32_t& height) {
  const char* r = strstr(line, "resolution:");
  if (r == nullptr) return false;
  const char* x = strstr(r, "x=");
  if (x == nullptr) return false;
  const char* y = strstr(x + 2, "y=");
  if (y == nullptr) return false;
  int32_t w = decimal(x + 2);
  int32_t h = decimal(y + 2);
  if (!pictureSizeValid(w, h)) return false;
  width = w;
  height = h;
  return true;
}

bool parseIni(const char* path, CarConfig& config, int32_t& widthOut, int32_t& heightOut) {
  widthOut = 0;
  heightOut = 0;
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char buf[512];  // a longer line is read in pieces
  std::string section;
  int screens = 0;
  while (fgets(buf, sizeof buf, f) != nullptr) {
    std::string line = trim(buf, buf + strlen(buf));
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (startsWith(line, "#Coded is:")) {
        const char* rest = line.c_str() + strlen("#Coded is:");
        config.coded = trim(rest, line.c_str() + line.size());
      }
      continue;
    }
    if (line[0] == '[') {
      section = line;
      // Counts the sections so that the size comes from the first [Screen] alone. The name is
      // compared exactly, including case.
      if (section == "[Screen]") ++screens;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.c_str(), line.c_str() + eq);
    std::string value = trim(line.c_str() + eq + 1, line.c_str() + line.size());
    // Accepted in whatever section it stands. A value without ".png" leaves logo empty, so a later
    // icon key can still fill it.
    if ((key == "OEMIcon" || key == "OEMIconSet") && config.logo.empty()) {
      config.logo = logoName(value);
    }
    if (section == "[General]") {
      if (key == "Manufacturer" && config.manufacturer.empty()) config.manufacturer = value;
      if (key == "Model" && config.model.empty()) config.model = value;
    } else if (section == "[Screen]" && screens == 1) {
      // Unlike the text fields above, a repeated Width or Height replaces the earlier one.
      if (key == "Width") widthOut = decimal(value.c_str());
      if (key == "Height") heightOut = decimal(value.c_str());
    }
  }
  fclose(f);
  return true;
}

CarConfig load() {
  CarConfig c;

  // carplay.ini: the first candidate that opens is the only one read.
  int32_t iw = 0, ih = 0;
  // Room for the override and the two fixed paths; it must grow along with kIniCandidates.
  std::string candidates[3];
  size_t n = 0;
  if (const char* p = vyn_env_text("VYN_CARPLAY_INI")) candidates[n++] = p;
  for (const char* p : kIniCandidates) candidates[n++] = p;
  for (size_t i = 0; i < n; ++i) {
    CarConfig read;
    int32_t w = 0, h = 0;
    if (!parseIni(candidates[i].c_str(), read, w, h)) continue;
    c.manufacturer = read.manufacturer;
    c.model = read.model;
    c.logo = read.logo;
    c.coded = read.coded;
    c.iniPath = candidates[i];
    iw = w;
    ih = h;
    // With an invalid size the texts are still taken, but iniWidth and iniHeight stay 0, which
    // also keeps the display size from being used below.
    if (pictureSizeValid(w, h)) {
      c.width = c.iniWidth = w;
      c.height = c.iniHeight = h;
      c.sizeSource = "carplay.ini";
    }
    break;
  }

  // The panel is 1280x480; carplay.ini codes the CarPlay picture smaller.
  if (iw == 1180 && ih == 480) {
    c.width = 1280;
    c.height = 480;
    c.sizeSource = "carplay.ini 1180x480 panel";
  }

  int32_t dw = 0, dh = 0;
  // When the variable is set the layer manager isn't asked, even if the text can't be read and
  // gives 0x0.
  if (const char* d = vyn_env_text("VYN_DISPLAY_SIZE")) {
    readSize(d, dw, dh);
  } else {
    displayFromLayerManager(dw, dh);
  }
  c.displayWidth = dw;
  c.displayHeight = dh;
  // The display replaces the coded size only if it is at least as large both ways and larger in
  // one: 1440x540 replaces 1180x480, while 1440x400 doesn't. Without a valid coded size the
  // display is recorded but doesn't change the picture.
  if (pictureSizeValid(dw, dh) && c.iniWidth != 0 && c.iniHeight != 0 && dw >= c.iniWidth &&
      dh >= c.iniHeight && (dw != c.iniWidth || dh != c.iniHeight)) {
    c.width = dw;
    c.height = dh;
    c.sizeSource = "display";
  }

  int logoKind = c.logo.empty() ? -1 : makeFromText(c.logo);
  int makerKind = c.manufacturer.empty() ? -1 : makeFromText(c.manufacturer);
  // The logo outranks the manufacturer. The test is >= 0, so a Halvo logo settles the kind as 0
  // and the manufacturer isn't consulted.
  if (logoKind >= 0) {
    c.kind = logoKind;
    c.kindSource = "carplay.ini logo";
  } else if (makerKind >= 0) {
    c.kind = makerKind;
    c.kindSource = "carplay.ini manufacturer";
  } else if (!c.manufacturer.empty()) {
    // A manufacturer that is named but not recognised is treated as ZEM, not as unbranded.
    c.kind = kVehicleZem;
    c.kindSource = "carplay.ini unknown manufacturer";
  }

  if (const char* s = vyn_env_text("VYN_SCREEN")) {
    int w = 0, h = 0;
    if (sscanf(s, "%dx%d", &w, &h) == 2 && pictureSizeValid(w, h)) {
      c.width = w;
      c.height = h;
      c.sizeSource = "VYN_SCREEN";
    } else {
      vyn_log("[Car] ", "VYN_SCREEN='%s' ignored (expected e.g. 1440x540)", s);
    }
  }

  if (const char* v = vyn_env_text("VYN_VEHICLE")) {
    int k = makeFromText(v);
    // "halvo" gives 0 and so clears a brand found in carplay.ini.
    if (k >= 0) {
      c.kind = k;
      c.kindSource = "VYN_VEHICLE";
    } else {
      vyn_log("[Car] ", "VYN_VEHICLE='%s' ignored (halvo, zem, pello or sorvena)", v);
    }
  }

  // Must follow the overrides, which can still change kind.
  c.known = c.kind != kVehicleNone;
  return c;
}

}  // namespace carcfg_detail

const CarConfig& carConfig() {
  static const CarConfig config = carcfg_detail::load();
  return config;
}

}  // namespace vyn
