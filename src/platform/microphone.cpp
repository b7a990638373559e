/*
 * Measures a strided run of float samples in decibels of full scale, for level meters.
 */
#include "platform/microphone.h"

#include <cmath>
#include <limits>

namespace kestrovia::platform {

float rms_db(const float* samples, std::size_t count, std::size_t stride) {
  if (count == 0) return -std::numeric_limits<float>::infinity();
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double v = samples[i * stride];
    sum += v * v;
  }
  const double mean = sum / static_cast<double>(count);
  // Mean power takes 10·log10: constant 0.5 samples give 0.25, about -6.02 dB. Silence gives minus
  // infinity.
  return mean > 0 ? static_cast<float>(10.0 * std::log10(mean)) : -std::numeric_limits<float>::infinity();
}

float peak_db(const float* samples, std::size_t count, std::size_t stride) {
  float peak = 0;
  for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i * stride]));
  // Magnitude takes 20·log10, so a 0.5 peak also gives about -6.02 dB. No samples gives minus
  // infinity.
  return peak > 0 ? 20.0f * std::log10(peak) : -std::numeric_limits<float>::infinity();
}

}  // namespace kestrovia::platform
