#include "vyn_nav_record.h"

#include <stdio.h>

#include "vyn_files.h"

const char kVynNavStatePath[] = "/fs/ram3/vyn-aa-native/nav.state";
const char kVynNowPlayingPath[] = "/fs/ram3/vyn-aa-nowplaying";

std::string vyn_text_line(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return text;
}

std::string vyn_nav_record_body(const VynNavRecord& r) {
  char head[200];
  snprintf(head, sizeof head, "status=%d\ntype=%d\nangle=%lld\nhas_angle=%d\ndist_m=%lld\n", r.status,
           r.type, r.angle, r.has_angle ? 1 : 0, r.dist_m);
  std::string out = head;
  out += "dist_text=" + vyn_text_line(r.dist_text) + "\n";
  out += "unit=" + std::to_string(r.unit) + "\n";
  out += "road=" + vyn_text_line(r.road) + "\n";
  out += "type2=" + std::to_string(r.type2) + "\n";
  out += "road2=" + vyn_text_line(r.road2) + "\n";
  out += "lanes=" + vyn_text_line(r.lanes) + "\n";
  if (r.carplay) out += "turn_deg=" + std::to_string(r.turn_deg) + "\nsrc=carplay\n";
  return out;
}

std::string vyn_nav_record_text(unsigned seq, const std::string& body) {
  return "seq=" + std::to_string(seq) + "\n" + body;
}

bool vyn_nav_record_write(const char* path, const std::string& text, VynPublisher* publisher,
                          const char* prefix) {
  if (publisher != nullptr)
    return vyn_publish(publisher, prefix, path, text.data(), text.size(), 0644);
  return vyn_atomic_replace(path, text.data(), text.size(), 0644);
}

std::string vyn_now_playing_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += vyn_text_line(line) + "\n";
  return out;
}

bool vyn_now_playing_write(const char* path, const std::string& text) {
  return vyn_atomic_replace(path, text.data(), text.size(), 0644);
}
