/*
 * Computes bins 0..480 of a 960-point real DFT. The real samples are packed as 480 complex pairs
 * (even index into the real part, odd into the imaginary part) for one 480-point KissFFT. The
 * result is then split into the even and odd spectra and recombined with the twiddles from
 * common(). The Plan keeps the KissFFT config and buffers, so forward allocates nothing.
 */
#include "voice_detector/real_fft.hpp"

#include <new>

#include <kiss_fft.h>

namespace voice_detector {

struct RealFft::Plan {
  kiss_fft_cfg cfg = nullptr;
  std::array<kiss_fft_cpx, kFrameSize> in;
  std::array<kiss_fft_cpx, kFrameSize> out;
};

void RealFft::PlanFree::operator()(Plan* plan) const {
  kiss_fft_free(plan->cfg);
  delete plan;
}

RealFft::RealFft() : plan_(new Plan) {
  plan_->cfg = kiss_fft_alloc(static_cast<int>(kFrameSize), 0, nullptr, nullptr);
  // Throwing here means no RealFft exists without a config.
  if (!plan_->cfg) throw std::bad_alloc();
}

void RealFft::forward(std::span<const float, kWindowSize> in,
                      std::span<std::complex<float>, kFreqSize> out) {
  Plan& p = *plan_;
  for (size_t n = 0; n < kFrameSize; ++n) p.in[n] = {in[2 * n], in[2 * n + 1]};
  // Out of place: KissFFT allocates a scratch buffer for in-place transforms.
  kiss_fft(p.cfg, p.in.data(), p.out.data());

  const CommonState& c = common();
  const std::complex<float> z0(p.out[0].r, p.out[0].i);
  // Bin 0 is the even sum plus the odd sum, and bin 480 is their difference; both are real.
  out[0] = {z0.real() + z0.imag(), 0.0f};
  out[kFrameSize] = {z0.real() - z0.imag(), 0.0f};
  for (size_t k = 1; k < kFrameSize; ++k) {
    const std::complex<float> zk(p.out[k].r, p.out[k].i);
    // With zn = conj(Z[480 - k]), the half-sum gives the even-sample spectrum and the
    // half-difference over i gives the odd one. X[k] = E[k] + w^k O[k].
    const std::complex<float> zn(p.out[kFrameSize - k].r, -p.out[kFrameSize - k].i);
    const std::complex<float> even = 0.5f * (zk + zn);
    const std::complex<float> diff = 0.5f * (zk - zn);
    const std::complex<float> odd(diff.imag(), -diff.real());  // diff / i
    // w = exp(-i k pi / 480), multiplied out by hand (no NaN-checking helper).
    const float wr = c.twiddle_cos[k], wi = -c.twiddle_sin[k];
    out[k] = {even.real() + wr * odd.real() - wi * odd.imag(),
              even.imag() + wr * odd.imag() + wi * odd.real()};
  }
}

}  // namespace voice_detector
