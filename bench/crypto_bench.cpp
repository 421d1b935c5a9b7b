// Cost of sealing and opening one 100-byte audio datagram through the cipher
// engine, in ns each, next to AES-256-GCM alone over the same associated data
// and plaintext (the floor any sealing has to pay). Target: within 1.5x.
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "crypto/cipher.hpp"

namespace {

using namespace vesk::crypto;
using Bytes = std::vector<std::uint8_t>;

volatile std::size_t g_sink = 0;

// ns per call of a body: the best of many short runs, taken in turns with
// the other bodies, since the machine is shared and a slow run says more
// about the neighbours than about the code.
class Timing {
 public:
  template <class F>
  void run(F&& f) {
    constexpr std::size_t kIterations = 100000;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kIterations; ++i) f(done_ + i);
    done_ += kIterations;
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best_ = std::min(best_, ns / kIterations);
  }
  double best() const { return best_; }

 private:
  std::size_t done_ = 0;
  double best_ = 1e300;
};

struct NoCallbacks final : RoomCallbacks {
  Result<void> set_user_data(std::uint32_t, std::span<const std::uint8_t>) override { return {}; }
  Result<void> resend_user_data() override { return {}; }
};

std::unique_ptr<CipherImpl> engine(const SharedMasterKey& key) {
  return std::move(CipherImpl::create(std::make_unique<NoCallbacks>(), key).value());
}

// Session prefix, kind 1, sender 0x1234, one position, the audio map with an
// Opus payload: 100 bytes in all.
Bytes audio_datagram() {
  Bytes d = {0x00, 0x01, 0xCD, 0x12, 0x34, 0x91, 0x92, 0x00, 0x10,
             0x83, 0x01, 0xCE, 0, 0, 0, 7, 0x02, 0xCE, 0, 0, 7, 8, 0x04, 0xC4};
  const std::size_t payload = 100 - d.size() - 1;
  d.push_back(static_cast<std::uint8_t>(payload));
  for (std::size_t i = 0; i < payload; ++i) d.push_back(static_cast<std::uint8_t>(i * 7));
  return d;
}

}  // namespace

int main() {
  std::array<std::uint8_t, kKeySize> key_bytes;
  key_bytes.fill(0x42);
  const auto master = MasterKey::from_bytes(key_bytes);
  const Bytes plain = audio_datagram();
  constexpr std::size_t kHeader = 9;  // prefix, kind, sender, positions
  const std::size_t audio = plain.size() - kHeader;

  // Sealing.
  auto sender = engine(master);
  Bytes sealed(plain.size() + kDatagramOverhead);
  auto seal = [&](std::size_t) { g_sink = g_sink + sender->encrypt_datagram(plain, sealed).value(); };

  // Opening, as a receiver meets a datagram just received: each round seals
  // a datagram and opens it at once; the opening is that round's cost less
  // the sealing's.
  Bytes user_data(1 + kUserDataOverhead);
  user_data.resize(sender->outgoing_user_data(Bytes{0xC0}, user_data).value());
  auto receiver = engine(master);
  Bytes user_data_out(user_data.size());
  (void)receiver->incoming_user_data(5, user_data, user_data_out).value();
  Bytes opened(sealed.size());
  bool all_opened = true;
  auto round = [&](std::size_t) {
    const std::size_t n = sender->encrypt_datagram(plain, sealed).value();
    const auto m = receiver->decrypt_datagram(5, std::span(sealed).first(n), opened);
    all_opened = all_opened && m.has_value();
  };

  // AES-256-GCM alone over the same associated data (the clear header and
  // the sealed map's head) and the same audio section.
  struct gcm_aes256_ctx gcm;
  gcm_aes256_set_key(&gcm, key_bytes.data());
  Bytes associated(sealed.begin() + 1, sealed.begin() + 1 + (kHeader - 1) + 8 + 1 + 2);
  Bytes buffer(plain.begin() + kHeader, plain.end());
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};
  auto gcm_seal = [&](std::size_t i) {
    std::memcpy(nonce.data(), &i, 4);
    gcm_aes256_set_iv(&gcm, nonce.size(), nonce.data());
    gcm_aes256_update(&gcm, associated.size(), associated.data());
    gcm_aes256_encrypt(&gcm, buffer.size(), buffer.data(), buffer.data());
    gcm_aes256_digest(&gcm, tag.size(), tag.data());
    g_sink = g_sink + tag[0];
  };
  auto gcm_open = [&](std::size_t i) {
    std::memcpy(nonce.data(), &i, 4);
    std::array<std::uint8_t, 16> expected;
    gcm_aes256_set_iv(&gcm, nonce.size(), nonce.data());
    gcm_aes256_update(&gcm, associated.size(), associated.data());
    gcm_aes256_decrypt(&gcm, buffer.size(), buffer.data(), buffer.data());
    gcm_aes256_digest(&gcm, expected.size(), expected.data());
    g_sink = g_sink + memeql_sec(expected.data(), tag.data(), tag.size());
  };

  Timing seal_time, round_time, gcm_seal_time, gcm_open_time;
  for (int turn = 0; turn < 40; ++turn) {
    seal_time.run(seal);
    round_time.run(round);
    gcm_seal_time.run(gcm_seal);
    gcm_open_time.run(gcm_open);
  }
  if (!all_opened) {
    std::printf("opening failed\n");
    return 1;
  }
  const double seal_ns = seal_time.best();
  const double open_ns = round_time.best() - seal_ns;
  const double gcm_seal_ns = gcm_seal_time.best();
  const double gcm_open_ns = gcm_open_time.best();

  std::printf("100-byte audio datagram (%zu-byte audio section)\n", audio);
  std::printf("  seal: %7.1f ns   AES-256-GCM alone: %7.1f ns   ratio %.2f (target <= 1.5)\n", seal_ns,
              gcm_seal_ns, seal_ns / gcm_seal_ns);
  std::printf("  open: %7.1f ns   AES-256-GCM alone: %7.1f ns   ratio %.2f (target <= 1.5)\n", open_ns,
              gcm_open_ns, open_ns / gcm_open_ns);
  return 0;
}
