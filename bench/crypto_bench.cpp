// Cost of sealing and opening one 100-byte audio datagram through the cipher
// engine, in ns each, next to one AES-256-GCM pass of nettle over the same
// bytes: the associated data and the audio section of the sealed datagram.
// That one pass is the floor of both directions (opening is the same pass
// with the tag compared instead of written), so both ratios use it; nettle's
// decrypting pass is printed beside it for information. Target: within 1.3x.
#include <nettle/gcm.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "command_line.hpp"
#include "crypto/cipher.hpp"

namespace {

using namespace vesk::crypto;
using Bytes = std::vector<std::uint8_t>;

volatile std::size_t g_sink = 0;

// ns per item of one run: the fastest of many batches of kBatch items, each
// timed alone after an untimed preparation. On a shared machine most batches
// are slowed by something else; the fastest is the one that was not.
constexpr std::size_t kBatch = 100;

template <class Prepare, class Body>
double time_run(Prepare&& prepare, Body&& body) {
  constexpr std::size_t kBatches = 500;
  double best = 1e300;
  for (std::size_t b = 0; b < kBatches; ++b) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) body(i);
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  return best / kBatch;
}

template <class Body>
double time_run(Body&& body) {
  return time_run([] {}, body);
}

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

constexpr char kUsage[] =
    "usage: bench_crypto\n"
    "\n"
    "Cost of sealing and opening one 100-byte audio datagram, in ns each, next\n"
    "to one AES-256-GCM pass of nettle over the same bytes. Target: within 1.3x.\n";

int main(int argc, char** argv) {
  ravo_bench::CommandLine(argc, argv, kUsage).end();
  std::array<std::uint8_t, kKeySize> key_bytes;
  key_bytes.fill(0x42);
  const auto master = MasterKey::from_bytes(key_bytes);
  const Bytes plain = audio_datagram();
  constexpr std::size_t kHeader = 9;  // prefix, kind, sender, positions
  const std::size_t audio = plain.size() - kHeader;

  // Sealing.
  auto sender = engine(master);
  // Counters as in a long call (50 a second): past 65535, in their 5-byte form.
  sender->encryption().own_key()->set_counter_for_test(UnitKind::Datagram, 1u << 18);
  Bytes sealed(plain.size() + kDatagramOverhead);
  auto seal = [&](std::size_t) { g_sink = g_sink + sender->encrypt_datagram(plain, sealed).value(); };

  // Opening, as a receiver meets datagrams just received: a batch sealed
  // untimed, then opened in order.
  Bytes user_data(1 + kUserDataOverhead);
  user_data.resize(sender->outgoing_user_data(Bytes{0xC0}, user_data).value());
  auto receiver = engine(master);
  Bytes user_data_out(user_data.size());
  (void)receiver->incoming_user_data(5, user_data, user_data_out).value();
  std::vector<Bytes> received(kBatch, Bytes(sealed.size()));
  std::vector<std::size_t> received_length(kBatch);
  auto receive_batch = [&] {
    for (std::size_t i = 0; i < kBatch; ++i) received_length[i] = sender->encrypt_datagram(plain, received[i]).value();
  };
  Bytes opened(sealed.size());
  bool all_opened = true;
  auto open = [&](std::size_t i) {
    const auto n = receiver->decrypt_datagram(5, std::span(received[i]).first(received_length[i]), opened);
    all_opened = all_opened && n.has_value();
  };

  // One AES-256-GCM pass over the associated data of a sealed datagram (its
  // kind byte up to the end of the bin header) and the audio section, from
  // one buffer into another, as the engine does.
  const std::size_t sealed_length = sender->encrypt_datagram(plain, sealed).value();
  const std::size_t associated_length = sealed_length - 1 - audio - kTagSize;
  const Bytes associated(sealed.begin() + 1, sealed.begin() + 1 + static_cast<std::ptrdiff_t>(associated_length));
  const Bytes section(plain.begin() + kHeader, plain.end());
  Bytes output(section.size());
  struct gcm_aes256_ctx gcm;
  gcm_aes256_set_key(&gcm, key_bytes.data());
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::array<std::uint8_t, kTagSize> tag{};
  // One pass with nettle's encrypting or decrypting half.
  auto pass_of = [&](decltype(&gcm_aes256_encrypt) crypt) {
    return [&, crypt](std::size_t i) {
      std::memcpy(nonce.data(), &i, 4);
      gcm_aes256_set_iv(&gcm, nonce.size(), nonce.data());
      gcm_aes256_update(&gcm, associated.size(), associated.data());
      crypt(&gcm, section.size(), output.data(), section.data());
      gcm_aes256_digest(&gcm, tag.size(), tag.data());
      g_sink = g_sink + tag[0];
    };
  };
  auto gcm_pass = pass_of(&gcm_aes256_encrypt);
  // For information: nettle's decrypting pass over the same bytes, the part of
  // opening no code of ours can remove; it costs a little more than the
  // encrypting pass the ratios use.
  auto gcm_decrypt_pass = pass_of(&gcm_aes256_decrypt);

  // They are timed in turns, so that a slow spell of the shared machine falls
  // on all of them; each keeps its fastest batch.
  double seal_ns = 1e300, open_ns = 1e300, gcm_ns = 1e300, decrypt_ns = 1e300;
  for (int turn = 0; turn < 100; ++turn) {
    seal_ns = std::min(seal_ns, time_run(seal));
    open_ns = std::min(open_ns, time_run(receive_batch, open));
    gcm_ns = std::min(gcm_ns, time_run(gcm_pass));
    decrypt_ns = std::min(decrypt_ns, time_run(gcm_decrypt_pass));
  }
  if (!all_opened) {
    std::printf("opening failed\n");
    return 1;
  }

  std::printf("100-byte audio datagram (%zu-byte audio section, %zu bytes associated)\n", audio, associated.size());
  std::printf("  AES-256-GCM pass alone: %7.1f ns\n", gcm_ns);
  std::printf("  seal: %7.1f ns   ratio %.2f (target <= 1.3)\n", seal_ns, seal_ns / gcm_ns);
  std::printf("  open: %7.1f ns   ratio %.2f (target <= 1.3)\n", open_ns, open_ns / gcm_ns);
  std::printf("  (nettle's decrypting pass alone: %.1f ns; open against it: %.2f)\n", decrypt_ns,
              open_ns / decrypt_ns);
  return 0;
}
