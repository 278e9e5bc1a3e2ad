// Two loops that turn the level of the media queue into a rate trim (ppm) for the media
// resampler: a positive trim makes it consume input faster and so drains the queue.
//
// DriftControl (proportional): smooths the level with a time constant, learns the target level
// during the first learnMs, then trims in proportion to the level above target, with a limit and
// a slew rate. DriftPi (proportional-integral): driven by DriftControl's level minus its target;
// its integral estimates the phone's clock offset. It integrates conditionally: while its output is
// held back in the direction of the error (by the limit or the slew), the integral does not grow.
// Times are monotonic milliseconds handed in by the caller. No threads, no locks.
#pragma once

#include <stdint.h>

namespace vyn {

struct DriftConfig {
  uint32_t learnMs = 10000;     // after the first update, before the target is fixed
  uint32_t targetMinMs = 60;    // bounds of the learned target level
  uint32_t targetMaxMs = 300;
  int32_t maxPpm = 500;         // limit of the trim
  double gainPpmPerMs = 10.0;   // trim per millisecond of level above target
  double tauMs = 2000.0;        // time constant of the level smoothing
  double slewPpmPerS = 20.0;    // largest change of the trim per second
};

class DriftControl {
 public:
  void configure(const DriftConfig& config);  // copies, then reset()
  void reset();
  // Negative levels count as 0. Returns the trim in ppm.
  int update(double queueMs, uint64_t nowMs);
  int ppm() const;  // the trim rounded half away from zero

  DriftConfig& config() { return config_; }  // the backend may raise targetMaxMs
  const DriftConfig& config() const { return config_; }
  bool started() const { return started_; }
  bool learning() const { return learning_; }
  double level() const { return level_; }
  double target() const { return target_; }
  double trim() const { return trim_; }

 private:
  DriftConfig config_;
  bool started_ = false;
  bool learning_ = true;
  uint64_t startMs_ = 0;
  uint64_t lastMs_ = 0;
  double level_ = 0.0;
  double target_ = 0.0;
  double trim_ = 0.0;
};

struct DriftPiConfig {
  double periodS = 100.0;      // time constant of the loop
  double damping = 0.707;
  double slewPpmPerS = 20.0;   // largest change of the trim per second
  int32_t maxPpm = 500;        // limit of the trim and of the integral
};

class DriftPi {
 public:
  DriftPi() { configure(DriftPiConfig()); }
  void configure(const DriftPiConfig& config);  // copies, derives kp and ki, then reset()
  void reset();
  int update(double errorMs, uint64_t nowMs);
  int ppm() const;  // the trim rounded half away from zero

  const DriftPiConfig& config() const { return config_; }
  double kp() const { return kp_; }  // ppm per ms
  double ki() const { return ki_; }  // ppm per ms and second
  double integral() const { return integral_; }  // the phone's clock offset, ppm
  double trim() const { return trim_; }
  bool started() const { return started_; }

 private:
  DriftPiConfig config_;
  double kp_ = 0.0;
  double ki_ = 0.0;
  bool started_ = false;
  uint64_t lastMs_ = 0;
  double integral_ = 0.0;
  double trim_ = 0.0;
};

}  // namespace vyn
