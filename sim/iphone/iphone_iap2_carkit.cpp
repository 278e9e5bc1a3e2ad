/*
 * Feeds the bytes of a carkit connection to a simulated phone and sends back whatever it has
 * queued. connected builds the phone, received and tick drive it by the same millisecond clock,
 * and both end in flush, the one place that writes. closed drops the phone and the writer
 * together, after which received and tick do nothing.
 */
#include "iphone_iap2_carkit.h"

#include <sys/stat.h>
#include <time.h>

namespace sim {

namespace {

uint64_t mono_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec / 1000000);
}

}  // namespace

Iap2CarkitService::Iap2CarkitService(const Iap2PhoneOptions& o, const std::string& dir,
                                     const std::string& simDir)
    : options_(o), dir_(dir), simDir_(simDir) {
  mkdir(dir_.c_str(), 0755);
  if (options_.start_path.empty()) options_.start_path = dir_ + "/carplay-start.txt";
}

void Iap2CarkitService::connected(Write write) {
  write_ = std::move(write);
  phone_ = std::make_unique<IphoneIap2>();
  phone_->log_path = dir_ + "/iap2.log";
  phone_->dir = simDir_;
  phone_->behave(options_);
  phone_->tick(mono_ms());
}

void Iap2CarkitService::received(const std::vector<uint8_t>& data) {
  if (!phone_) return;
  phone_->now = mono_ms();
  phone_->write(data.data(), static_cast<unsigned>(data.size()));
  flush();
}

void Iap2CarkitService::closed() {
  write_ = nullptr;
  phone_.reset();
}

void Iap2CarkitService::tick() {
  if (!phone_) return;
  const bool was_closed = phone_->closed;
  phone_->tick(mono_ms());
  // Compared with the state before this tick, so the packet goes out once, on the tick that closes
  // the phone.
  if (phone_->closed && !was_closed) phone_->send_packet(0x10, phone_->next_seq(), 0, {});
  flush();
}

void Iap2CarkitService::flush() {
  const Bytes out = phone_->take();
  if (!out.empty() && write_) write_(out);
}

}  // namespace sim
