// The 960-point real FFT of the voice detector: bins 0..480 of the unscaled
// forward DFT, computed by a 480-point complex FFT (KissFFT) of the samples
// taken in pairs and the usual split. Planned once at creation; transforms
// allocate nothing. One thread at a time; move-only.
#pragma once

#include <array>
#include <complex>
#include <memory>
#include <span>

#include "voice_detector/common.hpp"

namespace voice_detector {

class RealFft {
 public:
  RealFft();
  RealFft(RealFft&&) noexcept = default;
  RealFft& operator=(RealFft&&) noexcept = default;

  // out[k] for k = 0..480, unscaled.
  void forward(std::span<const float, kWindowSize> in, std::span<std::complex<float>, kFreqSize> out);

 private:
  struct Plan;
  struct PlanFree {
    void operator()(Plan* plan) const;
  };
  std::unique_ptr<Plan, PlanFree> plan_;
};

}  // namespace voice_detector
