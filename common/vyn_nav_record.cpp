/*
 * Turns a record into key=value lines and back, and moves that text to and from a file. A writer
 * builds the body, puts the sequence number in front and passes the whole text to the write
 * function, which the now-playing file shares. On the reading side a bounded part of the file is
 * loaded, cut into lines and applied to a default record one key at a time.
 */
#include "vyn_nav_record.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vyn_files.h"

const char kVynNavStatePath[] = "/fs/ram3/vyn-aa-native/nav.state";
const char kVynNowPlayingPath[] = "/fs/ram3/vyn-aa-nowplaying";

std::string vyn_text_line(std::string text) {
  for (char& c : text) {
    // Without the cast, UTF-8 bytes above 127 would be negative where char is signed and would be
    // blanked too.
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return text;
}

std::string vyn_nav_record_body(const VynNavRecord& r) {
  char head[200];
  // The buffer holds numbers only, about 100 characters at their widest; the phone's texts are
  // appended to the string below, so their length has no limit here.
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
  // The sequence number stays out of the body, so two records with equal fields have equal bodies.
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

bool vyn_now_playing_write(const char* path, const std::string& text, VynPublisher* publisher,
                           const char* prefix) {
  return vyn_nav_record_write(path, text, publisher, prefix);
}

namespace {

long long leading_number(const std::string& v) { return strtoll(v.c_str(), nullptr, 10); }

int leading_int(const std::string& v) {
  const long long n = leading_number(v);
  // The value is limited before the cast, so 3000000000 reads as 2147483647 instead of wrapping.
  return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

void take_line(std::string line, VynNavRecord* r) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // The first "=" splits the line, so "road=A=B" gives the road "A=B". A line without one is
  // ignored.
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  const std::string key = line.substr(0, eq), v = line.substr(eq + 1);
  if (key == "status") r->status = leading_int(v);
  else if (key == "type") r->type = leading_int(v);
  else if (key == "angle") r->angle = leading_number(v);
  else if (key == "has_angle") r->has_angle = leading_int(v) != 0;
  else if (key == "dist_m") r->dist_m = leading_number(v);
  else if (key == "dist_text") r->dist_text = v;
  else if (key == "unit") r->unit = leading_int(v);
  else if (key == "road") r->road = v;
  else if (key == "type2") r->type2 = leading_int(v);
  else if (key == "road2") r->road2 = v;
  else if (key == "lanes") r->lanes = v;
  else if (key == "turn_deg") r->turn_deg = leading_int(v);
  else if (key == "src") r->carplay = v == "carplay";
}

}  // namespace

VynNavRecord vyn_nav_record_parse(const char* text, size_t n) {
  VynNavRecord r;
  size_t at = 0;
  while (at < n) {
    const void* nl = memchr(text + at, '\n', n - at);
    // The search is bounded by n, so the text needs no terminator, and a last line without a line
    // end stops at n.
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) : n;
    if (end - at <= kVynNavLineMax) take_line(std::string(text + at, end - at), &r);
    at = end + 1;
  }
  return r;
}

bool vyn_nav_record_read(const char* path, VynNavRecord* rec) {
  FILE* f = vyn_fopen_read(path);
  if (f == nullptr) return false;
  constexpr size_t kLimit = 65536;
  std::string text;
  char buf[4096];
  size_t got = 0;
  bool more = false;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
    // Exactly 65536 bytes still count as a complete file; only a further byte sets `more`.
    if (text.size() + got > kLimit) {
      text.append(buf, kLimit - text.size());
      more = true;
      break;
    }
    text.append(buf, got);
  }
  const bool failed = ferror(f) != 0;
  // Kept before fclose, which may change errno.
  const int err = errno;
  fclose(f);
  if (failed) {
    errno = err;
    return false;
  }
  // A record cut at the limit loses its unfinished last line, never reads part of it.
  if (more) {
    // If the kept part has no line end at all, nothing remains and the record is all defaults.
    const size_t nl = text.rfind('\n');
    text.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  *rec = vyn_nav_record_parse(text.data(), text.size());
  return true;
}
