/*
 * Estimates the pitch period and gain of the newest audio from the 1728-sample history. process
 * calls downsample, which halves the history to 864 samples and whitens it in down_. It then calls
 * search, a coarse quarter-rate correlation followed by a fine half-rate one around the two best
 * lags. Last it calls remove_doubling, which tests submultiples of that period. Both later steps
 * read the down_ just written. The period and gain kept from the previous frame lower the
 * thresholds for candidates near the old period.
 */
#include "voice_detector/pitch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace voice_detector::pitch {
namespace {

float inner(const float* x, const float* y, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

float pitch_gain(float xy, float xx, float yy) {
  // The 1 under the root keeps the denominator nonzero, so silence gives a gain of 0 instead of
  // NaN.
  return xy / static_cast<float>(std::sqrt(1.0f + xx * yy));
}

// The two lags with the best correlation^2 / energy among the positive
// correlations; y's sliding energy starts at 1 and never falls below it.
void find_best(const float* xcorr, const float* y, size_t len, size_t lags, int best[2]) {
  // Ratios are compared by cross-multiplying, so there is no division. Because num starts at -1
  // and den at 0, any positive correlation displaces the initial entries.
  float syy = 1.0f;
  float best_num[2] = {-1.0f, -1.0f};
  float best_den[2] = {0.0f, 0.0f};
  best[0] = 0;
  best[1] = 1;
  for (size_t j = 0; j < len; ++j) syy += y[j] * y[j];
  for (size_t i = 0; i < lags; ++i) {
    if (xcorr[i] > 0) {
      const float num = xcorr[i] * xcorr[i];
      if (num * best_den[1] > best_num[1] * syy) {
        if (num * best_den[0] > best_num[0] * syy) {
          best_num[1] = best_num[0];
          best_den[1] = best_den[0];
          best[1] = best[0];
          best_num[0] = num;
          best_den[0] = syy;
          best[0] = static_cast<int>(i);
        } else {
          best_num[1] = num;
          best_den[1] = syy;
          best[1] = static_cast<int>(i);
        }
      }
    }
    // Slides the energy window one sample, so at lag i, syy covers y[i..i+len). This reads y up to
    // index lags - 1 + len, so y must hold len + lags samples (240 + 147 = 387 in the coarse
    // pass).
    syy += y[i + len] * y[i + len] - y[i] * y[i];
    syy = std::max(1.0f, syy);
  }
}

// Half-sample refinement from the correlations at lag - 1, lag, lag + 1.
int interpolate(float a, float b, float c) {
  // Example: a = 0, b = 1, c = 0.8 gives c - a = 0.8 > 0.7, so the peak is shifted one half-sample
  // toward c.
  if (c - a > 0.7f * (b - a)) return 1;
  if (a - c > 0.7f * (b - c)) return -1;
  return 0;
}

}  // namespace

void PitchFinder::downsample(std::span<const float, kPitchBufSize> x) {
  float* d = down_.data();
  // 2:1 decimation through a [0.25, 0.5, 0.25] smoother. d[0] has no left neighbour, so it uses
  // only x[0] and x[1].
  for (size_t i = 1; i < kDown; ++i) d[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);
  d[0] = 0.5f * (0.5f * x[1] + x[0]);

  // Autocorrelation, lags 0..4 (the first 860 terms, then the tail).
  constexpr size_t lag = 4;
  constexpr size_t fast = kDown - lag;
  float ac[lag + 1];
  for (size_t k = 0; k <= lag; ++k) {
    float s = 0.0f;
    for (size_t j = 0; j < fast; ++j) s += d[j] * d[j + k];
    float tail = 0.0f;
    for (size_t i = k + fast; i < kDown; ++i) tail += d[i] * d[i - k];
    ac[k] = s + tail;
  }
  // Adds a slight floor to lag 0 and shrinks lag k by (0.008k)^2 before the recursion.
  ac[0] *= 1.0001f;
  for (size_t k = 1; k <= lag; ++k) ac[k] -= ac[k] * (0.008f * k) * (0.008f * k);

  // Order-4 prediction by Levinson recursion.
  float lpc[lag] = {0.0f, 0.0f, 0.0f, 0.0f};
  float error = ac[0];
  // A silent history (ac[0] == 0) leaves lpc at zero, so the filter below reduces to d[i] + 0.8
  // d[i-1].
  if (ac[0] != 0.0f) {
    for (size_t i = 0; i < lag; ++i) {
      float rr = 0.0f;
      for (size_t j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
      rr += ac[i + 1];
      const float r = -rr / error;
      lpc[i] = r;
      for (size_t j = 0; j < (i + 1) >> 1; ++j) {
        const float t1 = lpc[j];
        const float t2 = lpc[i - 1 - j];
        lpc[j] = t1 + r * t2;
        lpc[i - 1 - j] = t2 + r * t1;
      }
      error = error - r * r * error;
      // The recursion stops once the error drops below 0.1% of the energy, and the remaining
      // coefficients stay 0.
      if (error < 0.001f * ac[0]) break;
    }
  }
  float tmp = 1.0f;
  for (size_t i = 0; i < lag; ++i) {
    // Coefficient i is scaled by 0.9^(i+1).
    tmp *= 0.9f;
    lpc[i] *= tmp;
  }
  constexpr float c1 = 0.8f;
  // num is the whitening polynomial 1 + sum lpc[i] z^-(i+1) multiplied by (1 + 0.8 z^-1), so a
  // single FIR applies both.
  const float num[5] = {lpc[0] + 0.8f, lpc[1] + c1 * lpc[0], lpc[2] + c1 * lpc[1],
                        lpc[3] + c1 * lpc[2], c1 * lpc[3]};
  // Five-tap FIR in place, zeros before d[0].
  float mem[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (size_t i = 0; i < kDown; ++i) {
    float sum = d[i];
    for (int k = 0; k < 5; ++k) sum += num[k] * mem[k];
    mem[4] = mem[3];
    mem[3] = mem[2];
    mem[2] = mem[1];
    mem[1] = mem[0];
    // mem keeps the unfiltered inputs, so filtering in place still uses the original earlier
    // samples.
    mem[0] = d[i];
    d[i] = sum;
  }
}

int PitchFinder::search() {
  const float* d = down_.data();
  // Lag i correlates this frame with d[i..i+480), which corresponds to a period of 384 - i
  // half-rate samples. process turns the returned position into a period.
  const float* frame = d + kMaxPeriod / 2;  // d[384..864]
  constexpr size_t coarse_lags = kSearch / 4;  // 147
  constexpr size_t fine_lags = kSearch / 2;    // 294

  // Decimating again makes coarse lag i stand for half-rate lag 2i.
  for (size_t j = 0; j < x4_.size(); ++j) x4_[j] = frame[2 * j];
  for (size_t j = 0; j < y4_.size(); ++j) y4_[j] = d[2 * j];
  for (size_t i = 0; i < coarse_lags; ++i) xcorr_[i] = inner(x4_.data(), y4_.data() + i, x4_.size());
  int best[2];
  find_best(xcorr_.data(), y4_.data(), x4_.size(), coarse_lags, best);

  for (size_t i = 0; i < fine_lags; ++i) {
    xcorr_[i] = 0.0f;
    const int ii = static_cast<int>(i);
    // Only lags within 2 of a doubled coarse winner are correlated. The others stay 0, and
    // find_best skips them because it keeps only positive correlations.
    if (std::abs(ii - 2 * best[0]) > 2 && std::abs(ii - 2 * best[1]) > 2) continue;
    xcorr_[i] = std::max(-1.0f, inner(frame, d + i, kFrame));
  }
  find_best(xcorr_.data(), d, kFrame, fine_lags, best);

  int offset = 0;
  // The interpolation needs both neighbours, so it is skipped at the first and last lag.
  if (best[0] > 0 && best[0] < static_cast<int>(fine_lags) - 1)
    offset = interpolate(xcorr_[best[0] - 1], xcorr_[best[0]], xcorr_[best[0] + 1]);
  return 2 * best[0] - offset;
}

float PitchFinder::remove_doubling(int& period) {
  static constexpr int kSecondCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
  constexpr int maxp = kMaxPeriod / 2;  // 384
  constexpr int minp = kMinPeriod / 2;  // 30
  constexpr size_t n = kFrame;
  const float* x = down_.data() + maxp;

  // This works in half-rate samples. Capping t0 at 383 keeps x[i - t0] inside down_.
  int t0 = std::min(period / 2, maxp - 1);
  const int prev_period = last_period_ / 2;

  float xx = 0.0f, xy = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    xx += x[i] * x[i];
    xy += x[i] * x[static_cast<int>(i) - t0];
  }
  yy_[0] = xx;
  float yy = xx;
  for (int i = 1; i <= maxp; ++i) {
    // yy_[i] is the energy of x shifted back by i. Each step adds the entering x[-i], drops x[n -
    // i], and clamps at 0 against rounding.
    yy = std::max(0.0f, yy + x[-i] * x[-i] - x[n - i] * x[n - i]);
    yy_[i] = yy;
  }
  yy = yy_[t0];
  float best_xy = xy;
  float best_yy = yy;
  const float g0 = pitch_gain(xy, xx, yy);
  float g = g0;
  int t = t0;

  for (int k = 2; k <= 15; ++k) {
    // t1 is t0 / k rounded, for example t0 = 200, k = 3 gives 403 / 6 = 67.
    const int t1 = (2 * t0 + k) / (2 * k);
    if (t1 < minp) break;
    int t1b;
    // For k = 2, the second check is at t0 + t1 (about 1.5 t0), or at t0 when that would pass
    // maxp. Otherwise it is round(kSecondCheck[k] * t0 / k).
    if (k == 2)
      t1b = (t1 + t0 > maxp) ? t0 : t0 + t1;
    else
      t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
    float xy1 = 0.0f, xy2 = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      xy1 += x[i] * x[static_cast<int>(i) - t1];
      xy2 += x[i] * x[static_cast<int>(i) - t1b];
    }
    const float cxy = 0.5f * (xy1 + xy2);
    const float cyy = 0.5f * (yy_[t1] + yy_[t1b]);
    const float g1 = pitch_gain(cxy, xx, cyy);
    float cont = 0.0f;
    // A candidate within 1 or 2 of the previous half-rate period has its threshold lowered by the
    // previous gain or by half of it.
    if (std::abs(t1 - prev_period) <= 1)
      cont = last_gain_;
    else if (std::abs(t1 - prev_period) <= 2 && 5 * k * k < t0)
      cont = 0.5f * last_gain_;
    // Candidates shorter than 90 half-rate samples must reach a higher fraction of g0.
    const float thresh = t1 < 3 * minp ? std::max(0.4f, 0.85f * g0 - cont)
                                       : std::max(0.3f, 0.7f * g0 - cont);
    // A later k overrides an earlier one, so the smallest passing submultiple wins.
    if (g1 > thresh) {
      best_xy = cxy;
      best_yy = cyy;
      t = t1;
      g = g1;
    }
  }

  best_xy = std::max(0.0f, best_xy);
  // The gain is capped at 1; the +1 avoids division by zero.
  float pg = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);
  float c[3];
  for (int k = 0; k < 3; ++k) c[k] = inner(x, x - (t + k - 1), n);
  const int offset = interpolate(c[0], c[1], c[2]);
  pg = std::min(pg, g);
  // The period is converted back to full rate, refined by a half-sample, and floored at 60.
  period = std::max(kMinPeriod, 2 * t + offset);
  return pg;
}

PitchResult PitchFinder::process(std::span<const float, kPitchBufSize> history) {
  downsample(history);
  // search returns a position in the buffer, and subtracting it from 768 gives the period.
  int period = kMaxPeriod - search();
  const float gain = remove_doubling(period);
  // These are stored only after remove_doubling has read the previous frame's values.
  last_period_ = period;
  last_gain_ = gain;
  return {period, gain};
}

}  // namespace voice_detector::pitch
