// Test probe: runs one network of the stored model archive frame by frame.
//
//   speech_network_probe NET --describe
//       prints the network's inputs and outputs as one JSON line
//   speech_network_probe NET
//       reads frames from stdin until its end, each the values of every input
//       in order (f32, native byte order), and writes each frame's outputs the
//       same way to stdout
//
// NET is enc, erb_dec or df_dec. Errors go to stderr with exit status 1.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech_enhancement/archive.hpp"
#include "speech_enhancement/network.hpp"

namespace se = speech_enhancement;

namespace {

int die(const std::string& text) {
  std::cerr << "speech_network_probe: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return die("usage: speech_network_probe NET [--describe]");
  const std::string name = argv[1];
  auto archive = se::SpeechModelArchive::default_archive();
  if (!archive) return die(archive.error().text());
  const std::vector<std::uint8_t>* image = name == "enc"       ? &archive->enc
                                           : name == "erb_dec" ? &archive->erb_dec
                                           : name == "df_dec"  ? &archive->df_dec
                                                               : nullptr;
  if (!image) return die("no network " + name);
  auto network = se::nn::Network::load(*image);
  if (!network) return die(network.error().text());

  if (argc > 2 && std::string(argv[2]) == "--describe") {
    auto describe = [](const std::vector<se::nn::TensorInfo>& infos) {
      auto list = nlohmann::json::array();
      for (const auto& info : infos) list.push_back({{"name", info.name}, {"shape", info.shape}});
      return list;
    };
    std::cout << nlohmann::json{{"inputs", describe((*network)->inputs())},
                                {"outputs", describe((*network)->outputs())}}
              << "\n";
    return 0;
  }

  se::nn::NetworkState state(*network);
  std::vector<std::vector<float>> in, out;
  for (const auto& info : (*network)->inputs()) in.emplace_back(info.size);
  for (const auto& info : (*network)->outputs()) out.emplace_back(info.size);
  std::vector<std::span<const float>> in_spans(in.begin(), in.end());
  std::vector<std::span<float>> out_spans(out.begin(), out.end());
  for (;;) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      const std::size_t got = std::fread(in[i].data(), sizeof(float), in[i].size(), stdin);
      if (got == 0 && i == 0) return 0;
      if (got != in[i].size()) return die("stdin ends inside a frame");
    }
    if (auto r = state.run(in_spans, out_spans); !r) return die(r.error().text());
    for (const auto& values : out) {
      std::fwrite(values.data(), sizeof(float), values.size(), stdout);
    }
  }
}
