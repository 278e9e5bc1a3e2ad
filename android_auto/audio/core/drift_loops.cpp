/*
 * Each loop takes one measurement and a time per update and moves its trim by at most what the
 * slew rate allows for the time elapsed. The first update after configure or reset only sets the
 * starting point, and a time that has not advanced returns the trim already held. A new trim is
 * clamped to the limit first and to the slew window around the old trim second.
 */
#include "drift_loops.h"

namespace vyn {

namespace {

double clampTo(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

int roundHalfAway(double v) { return static_cast<int>(v >= 0.0 ? v + 0.5 : v - 0.5); }

}  // namespace

void DriftControl::configure(const DriftConfig& config) {
  config_ = config;
  reset();
}

void DriftControl::reset() {
  started_ = false;
  learning_ = true;
  startMs_ = lastMs_ = 0;
  level_ = target_ = trim_ = 0.0;
}

int DriftControl::ppm() const { return roundHalfAway(trim_); }

int DriftControl::update(double queueMs, uint64_t nowMs) {
  // The negated test also turns NaN into 0; once in the smoothed level it would never leave.
  if (!(queueMs > 0.0)) queueMs = 0.0;
  if (!started_) {
    started_ = true;
    learning_ = true;
    startMs_ = lastMs_ = nowMs;
    level_ = queueMs;
    return 0;
  }
  if (nowMs <= lastMs_) return ppm();
  const double dt = static_cast<double>(nowMs - lastMs_);
  lastMs_ = nowMs;
  // The level moves by the share dt / (dt + tauMs), so it cannot overshoot the measurement after a
  // long gap: with tauMs 2000 and dt 500 it moves a fifth of the way.
  level_ += dt * (queueMs - level_) / (dt + config_.tauMs);
  if (learning_) {
    if (nowMs - startMs_ < config_.learnMs) return 0;
    learning_ = false;
    target_ = clampTo(level_, config_.targetMinMs, config_.targetMaxMs);
  }
  const double limit = config_.maxPpm;
  const double want = clampTo((level_ - target_) * config_.gainPpmPerMs, -limit, limit);
  const double slew = dt * config_.slewPpmPerS / 1000.0;
  trim_ = clampTo(want, trim_ - slew, trim_ + slew);
  return ppm();
}

void DriftPi::configure(const DriftPiConfig& config) {
  config_ = config;
  const double w = config_.periodS > 0.0 ? 1.0 / config_.periodS : 0.01;
  // With the default period w is 0.01, which gives kp 14.14 and ki 0.1.
  kp_ = w * 2.0 * config_.damping * 1000.0;
  ki_ = w * w * 1000.0;
  reset();
}

void DriftPi::reset() {
  started_ = false;
  lastMs_ = 0;
  integral_ = trim_ = 0.0;
}

int DriftPi::ppm() const { return roundHalfAway(trim_); }

int DriftPi::update(double errorMs, uint64_t nowMs) {
  if (!started_) {
    started_ = true;
    lastMs_ = nowMs;
    return ppm();
  }
  if (nowMs <= lastMs_) return ppm();
  const double dt = static_cast<double>(nowMs - lastMs_) / 1000.0;
  lastMs_ = nowMs;
  const double candidate = integral_ + dt * errorMs * ki_;
  const double out = candidate + errorMs * kp_;
  const double limit = config_.maxPpm;
  const double limited = clampTo(out, -limit, limit);
  const double slew = dt * config_.slewPpmPerS;
  const double next = clampTo(limited, trim_ - slew, trim_ + slew);
  // An error pointing away from the bound still integrates, so the integral can unwind while the
  // output is limited.
  const bool heldBack = (out > next && errorMs > 0.0) || (out < next && errorMs < 0.0);
  if (!heldBack) integral_ = candidate;
  integral_ = clampTo(integral_, -limit, limit);
  trim_ = next;
  return ppm();
}

}  // namespace vyn
