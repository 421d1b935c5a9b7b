// Test-only probe: runs the speech enhancer on the stored model over a file of
// raw f32 samples, so the Python tests can hold it against a reference built
// on the original networks. One JSON line per request on stdin:
//
//   {"input": PATH, "output": PATH, "atten_lim_db": 100, "post_filter": false}
//
// The input holds whole hops of one channel; the output gets as many samples.
// Reply: {"lsnr": [per hop]} or {"probe_error": TEXT}.
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "speech_enhancement/speech_enhancer.hpp"
#include "test_support/probe_io.hpp"

namespace {

using nlohmann::json;
namespace se = speech_enhancement;

std::vector<float> read_samples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

json handle(const json& request) {
  se::EnhancerSettings settings;
  settings.atten_lim_db = request.value("atten_lim_db", 100.0f);
  settings.post_filter = request.value("post_filter", false);
  auto archive = se::SpeechModelArchive::default_archive();
  if (!archive) return {{"probe_error", archive.error().text()}};
  auto enhancer = se::SpeechEnhancer::create(std::move(*archive), settings);
  if (!enhancer) return {{"probe_error", enhancer.error().text()}};

  const std::vector<float> input = read_samples(request.at("input").get<std::string>());
  const std::size_t hop = enhancer->hop_size();
  std::vector<float> output(input.size() / hop * hop);
  json lsnr = json::array();
  for (std::size_t at = 0; at + hop <= input.size(); at += hop) {
    auto r = enhancer->process(std::span(input).subspan(at, hop), std::span(output).subspan(at, hop));
    if (!r) return {{"probe_error", r.error().text()}};
    lsnr.push_back(*r);
  }
  std::ofstream out(request.at("output").get<std::string>(), std::ios::binary);
  out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size() * sizeof(float)));
  return {{"lsnr", lsnr}};
}

}  // namespace

int main() {
  weft_common::test_support::answer_json_lines(
      handle, [](const std::exception& e) { return json{{"probe_error", e.what()}}; });
}
