/*
 * Tests the server's verdict on a new request stream, request classification, version parsing and
 * the texts of request errors. Each case of `judge_server_stream` feeds one first read (a frame,
 * end of stream or a frame error) with session id 0 and compares the action, error code, status,
 * log level and log text. `classify_request` is checked on a path that carries repeated and
 * percent-encoded query keys, and on whether the requested API version is in the accepted list.
 * `SemanticVersion::parse` is checked against valid and invalid SemVer 2 strings.
 */
#include "h3/request.hpp"

#include <gtest/gtest.h>

namespace weft_common::h3 {
namespace {

using V = ServerStreamVerdict;

// Builds a HEADERS frame from the four pseudo-headers; `std::nullopt` leaves one absent. The
// defaults make a CONNECT over https with protocol webtransport, so each case changes only the
// part it tests.
Frame request(std::optional<std::string> method, std::optional<std::string> path,
              std::optional<std::string> protocol = "webtransport", std::optional<std::string> scheme = "https") {
  HeadersFrame h;
  h.section.pseudo.method = std::move(method);
  h.section.pseudo.scheme = std::move(scheme);
  h.section.pseudo.path = std::move(path);
  h.section.pseudo.protocol = std::move(protocol);
  return Frame{std::move(h)};
}

TEST(ServerStreams, AreRefusedWithTheirCodesAndStatuses) {
  struct Case {
    const char* name;
    FrameRead first;
    V::Action action;
    H3ErrorCode code;
    std::string_view status;
    V::Log log;
    std::string_view log_text;
  };
  // Per the table, a WebTransport stream frame is reset with RequestRejected, with a warning only
  // when its session id differs from the one being served. A request that is not a WebTransport
  // CONNECT over https with a path gets 421. A version that fails SemVer ("1.2") or a path with a
  // control byte gets 400, and a valid "1.2.0" or no version gets 501. Any non-HEADERS first
  // frame, early end or malformed frame stops receiving with RequestIncomplete and an error log.
  const Case cases[] = {
      {"webtransport stream of our session", Frame{WebTransportBidiStreamFrame{0}}, V::ResetSend,
       H3ErrorCode::RequestRejected, "", V::Log::None, ""},
      {"webtransport stream of another session", Frame{WebTransportBidiStreamFrame{4}}, V::ResetSend,
       H3ErrorCode::RequestRejected, "", V::Log::Warn, "webtransport request for invalid session id"},
      {"GET", request("GET", "/", std::nullopt), V::Reply, H3ErrorCode::NoError, "421", V::Log::None, ""},
      {"CONNECT without protocol", request("CONNECT", "/", std::nullopt), V::Reply, H3ErrorCode::NoError, "421",
       V::Log::None, ""},
      {"webtransport over http", request("CONNECT", "/", "webtransport", "http"), V::Reply, H3ErrorCode::NoError,
       "421", V::Log::None, ""},
      {"webtransport without path", request("CONNECT", std::nullopt), V::Reply, H3ErrorCode::NoError, "421",
       V::Log::None, ""},
      {"version 1.2", request("CONNECT", "/?version=1.2&api-version=v2"), V::Reply, H3ErrorCode::NoError, "400",
       V::Log::None, ""},
      {"version 1.2.0", request("CONNECT", "/?version=1.2.0&api-version=v2"), V::Reply, H3ErrorCode::NoError, "501",
       V::Log::None, ""},
      {"path with a control byte", request("CONNECT", "/\x01"), V::Reply, H3ErrorCode::NoError, "400", V::Log::None,
       ""},
      {"no version at all", request("CONNECT", "/room"), V::Reply, H3ErrorCode::NoError, "501", V::Log::None, ""},
      {"settings first", Frame{SettingsFrame{}}, V::StopReceive, H3ErrorCode::RequestIncomplete, "", V::Log::Error,
       "did not receive an initial headers frame on new request"},
      {"data first", Frame{DataFrame{}}, V::StopReceive, H3ErrorCode::RequestIncomplete, "", V::Log::Error,
       "did not receive an initial headers frame on new request"},
      {"finished before a frame", EndOfStream{}, V::StopReceive, H3ErrorCode::RequestIncomplete, "", V::Log::Error,
       "failed reading a full frame in h3 request stream"},
      {"malformed first frame", FrameError(qpack::QpackError::Malformed), V::StopReceive,
       H3ErrorCode::RequestIncomplete, "", V::Log::Error, "failed reading a full frame in h3 request stream"},
  };
  for (const auto& c : cases) {
    // Session id 0 is passed here, so `WebTransportBidiStreamFrame{0}` names our session and `{4}`
    // another.
    const V v = judge_server_stream(c.first, 0);
    EXPECT_EQ(v.action, c.action) << c.name;
    EXPECT_EQ(v.code, c.code) << c.name;
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.log, c.log) << c.name;
    EXPECT_EQ(v.log_text, c.log_text) << c.name;
  }
}

TEST(ClassifyRequest, AcceptsOnlyListedApiVersions) {
  PseudoHeaders p;
  p.method = "CONNECT";
  p.scheme = "https";
  p.protocol = "webtransport";
  // Expected results show the first occurrence of a repeated key winning: uid "a+b%21" decodes to
  // "a b!" (plus as space, %21 as '!'), and "second" and "version=junk" are ignored. The version
  // "2.1.0-rc.1%2Bbuild.5" becomes "2.1.0-rc.1+build.5" after decoding %2B, which gives
  // pre-release "rc.1" and build "build.5".
  p.path = "/r?api-version=v2&version=2.1.0-rc.1%2Bbuild.5&uid=a+b%21&uid=second&version=junk";
  const ApiVersion v2[] = {ApiVersion::V2};
  // The third argument lists the accepted API versions.
  const RequestClass c = classify_request(p, {}, v2);
  ASSERT_EQ(c.kind, RequestClass::Accepted);
  EXPECT_EQ(c.params.api_version, ApiVersion::V2);
  EXPECT_EQ(c.params.uid, "a b!");
  const auto* version = std::get_if<SemanticVersion>(&*c.params.version);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->pre_release, "rc.1");
  EXPECT_EQ(version->build, "build.5");

  const ApiVersion v1[] = {ApiVersion::V1};
  // The same request is rejected once V2 is not among the accepted versions.
  EXPECT_EQ(classify_request(p, {}, v1).kind, RequestClass::Rejected);
  p.path = "/r?api-version=v3";
  const ApiVersion unknown[] = {ApiVersion::Unknown};
  // This path carries no version parameter and an api-version of v3; the expected status is 501.
  EXPECT_EQ(classify_request(p, {}, unknown).status, "501");
}

// The invalid cases cover leading zeros in a core number or a numeric pre-release identifier, an
// empty trailing or inner identifier, a "v" prefix, two or four core parts, '_' and a core number
// of 20 digits, which is above 2^64 - 1 (about 1.8e19).
TEST(SemanticVersion, ParsesSemVer2) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"1.2.0", true},          {"0.0.0", true},        {"10.20.30-alpha.1+001", true},
      {"1.0.0-0.3.7", true},    {"1.0.0-x-y-z.--", true}, {"1.2", false},
      {"1.2.3.4", false},       {"01.2.3", false},      {"1.2.3-01", false},
      {"1.2.3-", false},        {"1.2.3+", false},      {"1.2.3-a..b", false},
      {"v1.2.3", false},        {"", false},            {"1.2.3-a_b", false},
      {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SemanticVersion::parse(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(RequestError, DisplayTexts) {
  // Rejected renders its status as a quoted string with inner quotes escaped: a"b becomes "a\"b".
  EXPECT_EQ(RequestError(RequestError::Rejected{"444"}).text(), "\"444\"");
  EXPECT_EQ(RequestError(RequestError::Rejected{"a\"b"}).text(), "\"a\\\"b\"");
  EXPECT_EQ(RequestError(RequestError::UnsupportedApiVersion{}).text(), "server does not support api version");
  EXPECT_EQ(RequestError(RequestError::VarIntBoundsExceeded{}).text(), "value too large for varint encoding");
  EXPECT_EQ(RequestError(FrameError(FrameError::Incomplete{0})).text(), "not enough data in buffer");
  EXPECT_EQ(RequestError(RequestError::Send{"stream reset"}).text(), "stream reset");
}

}  // namespace
}  // namespace weft_common::h3
