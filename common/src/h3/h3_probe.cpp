// Test-only probe: lets the Python tests drive the HTTP/3 codecs against
// independent implementations (pylsqpack, aioquic). Reads one command per
// line on stdin and answers one line per command on stdout. Bytes travel as
// hex; a field is "<hex name>=<hex value>".
//
//   static-table                      -> ok <field>...
//   encode-headers <field>...         -> ok <hex section>   | err <text>
//   decode-headers <hex>              -> ok <field>...      | err <text>
//   decode-lines <hex>                -> ok <field>...      | err <text>  (no name/value checks)
//   encode-frame data <hex> | reserved <type> <hex> | wt <id> | settings-client
//              | settings <id>=<value>... | headers <field>...
//                                     -> ok <hex>           | err <text>
//   decode-frames <hex>               -> ok <item>... where item is data:<hex>, settings:<id>=<v>,...,
//                                        headers:<field>,..., reserved:<type>:<hex>, wt:<id>,
//                                        error:<text with spaces as _>, end
//   varint-encode <decimal>           -> ok <hex>           | err <text>
//   varint-decode <hex>               -> ok <decimal> <consumed> | none
//   judge <hex of the stream's bytes> -> <action> <code> <status or -> <log text with spaces as _ or ->
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "buffer_chain.hpp"
#include "h3/frame.hpp"
#include "h3/qpack.hpp"
#include "h3/request.hpp"
#include "test_support/hex.hpp"

namespace {

using namespace weft_common;
using namespace weft_common::h3;
namespace bc = weft_common::buffer_chain;
using weft_common::test_support::from_hex;
using weft_common::test_support::to_hex;

// Formats one field as hex name, '=', hex value; e.g. name "a" and value "b" give "61=62", which
// parse_field reads back.
std::string field(std::string_view name, std::string_view value) { return to_hex(name) + "=" + to_hex(value); }

// Turns free text into one space-free token so that a reply splits cleanly on spaces. An empty
// text becomes "-" so the token is never missing; e.g. "bad frame" gives "bad_frame".
std::string underscored(std::string s) {
  for (char& c : s) {
    if (c == ' ') c = '_';
  }
  return s.empty() ? "-" : s;
}

// Splits a token at its first '='. With no '=' the whole token is the hex name and the value is
// empty. Both halves become raw byte strings.
std::pair<std::string, std::string> parse_field(const std::string& token) {
  const auto eq = token.find('=');
  const auto name = from_hex(token.substr(0, eq));
  const auto value = eq == std::string::npos ? std::vector<std::uint8_t>() : from_hex(token.substr(eq + 1));
  return {std::string(name.begin(), name.end()), std::string(value.begin(), value.end())};
}

// Pseudo-header names go to their slot, the rest into the map, as a caller would.
std::optional<std::string> build_section(const std::vector<std::string>& tokens, qpack::FieldSection& section) {
  // Stops at the first field the map rejects, and fields taken before it stay in the section. A
  // repeated pseudo-header name overwrites its slot.
  for (const auto& t : tokens) {
    auto [name, value] = parse_field(t);
    if (auto* slot = section.pseudo.slot(name)) {
      *slot = value;
    } else if (auto err = section.fields.append(name, value)) {
      return std::string(HeaderMap::text(*err));
    }
  }
  return std::nullopt;
}

// Lists the pseudo-headers first, in their fixed order, then each regular name with one field per
// value, so a name with two values yields two fields. sep is ' ' for a reply and ',' inside one
// decode-frames item.
std::string section_fields(const qpack::FieldSection& s, char sep) {
  std::string out;
  auto add = [&](std::string_view n, std::string_view v) {
    if (!out.empty()) out.push_back(sep);
    out += field(n, v);
  };
  for (auto [n, v] : s.pseudo) add(n, v);
  for (const auto& e : s.fields.entries()) {
    for (const auto& v : e.values) add(e.name, v);
  }
  return out;
}

// Wraps the bytes in a one-chunk chain so cursor-based decoders can read them.
bc::BufferChain chain_of(const std::vector<std::uint8_t>& bytes) {
  bc::BufferChain chain;
  chain.push(bc::Bytes(bytes));
  return chain;
}

// Renders one parsed frame as a single decode-frames item; a frame of none of the first four kinds
// is printed as wt.
std::string describe(const Frame& f) {
  if (const auto* d = f.get<DataFrame>()) return "data:" + to_hex(d->payload.span());
  if (const auto* s = f.get<SettingsFrame>()) {
    // Settings are re-encoded and read back as varint id/value pairs, so the item shows them in
    // encoded order, e.g. "settings:1=2,3=4".
    std::vector<std::uint8_t> payload;
    (void)s->settings.encode(payload);
    bc::BufferChain chain = chain_of(payload);
    bc::Cursor cursor(chain);
    std::string out = "settings:";
    bool first = true;
    while (cursor.remaining() > 0) {
      const auto id = bc::read_varint(cursor);
      const auto value = bc::read_varint(cursor);
      if (!first) out += ",";
      first = false;
      out += std::to_string(*id) + "=" + std::to_string(*value);
    }
    return out;
  }
  if (const auto* h = f.get<HeadersFrame>()) return "headers:" + section_fields(h->section, ',');
  if (const auto* r = f.get<ReservedFrame>()) return "reserved:" + std::to_string(r->type) + ":" + to_hex(r->payload.span());
  return "wt:" + std::to_string(f.get<WebTransportBidiStreamFrame>()->session_id);
}

// Runs one command line. The first whitespace-separated word is the command and the rest are
// arguments; arg(i) gives an empty string for a missing one.
std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::vector<std::string> args;
  for (std::string a; in >> a;) args.push_back(a);
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };

  if (cmd == "static-table") {
    std::string out = "ok";
    for (const auto& e : qpack::kStaticTable) out.append(" ").append(field(e.name, e.value));
    return out;
  }
  if (cmd == "encode-headers") {
    qpack::FieldSection section;
    if (auto err = build_section(args, section)) return "err " + *err;
    std::vector<std::uint8_t> out;
    qpack::encode_headers(section.pseudo, section.fields, out);
    return "ok " + to_hex(out);
  }
  // Both commands read through a view limited to the given bytes, as the frame layer would.
  // decode-headers validates the fields and sorts them into a section. decode-lines only walks the
  // raw field lines until the decoder reports the end.
  if (cmd == "decode-headers" || cmd == "decode-lines") {
    const auto bytes = from_hex(arg(0));
    bc::BufferChain chain = chain_of(bytes);
    bc::Cursor cursor(chain);
    bc::LimitedCursor view(cursor, bytes.size());
    if (cmd == "decode-headers") {
      auto r = qpack::decode_headers(view);
      if (!r) return "err " + std::string(qpack::text(r.error()));
      return "ok " + section_fields(r.value(), ' ');
    }
    qpack::HeadersDecoder decoder(view);
    std::string out = "ok";
    for (;;) {
      auto l = decoder.next();
      if (!l) return "err " + std::string(qpack::text(l.error()));
      if (!l.value()) return out;
      out.append(" ").append(field(l.value()->name, l.value()->value));
    }
  }
  if (cmd == "encode-frame") {
    const std::string kind = arg(0);
    // Starts as an empty data frame only so the variable exists; each recognised kind replaces it,
    // and an unknown kind returns early.
    Frame frame{DataFrame{}};
    if (kind == "data") {
      frame = Frame{DataFrame{bc::Bytes(from_hex(arg(1)))}};
    } else if (kind == "reserved") {
      frame = Frame{ReservedFrame{std::stoull(arg(1)), bc::Bytes(from_hex(arg(2)))}};
    } else if (kind == "wt") {
      frame = Frame{WebTransportBidiStreamFrame{std::stoull(arg(1))}};
    } else if (kind == "settings-client") {
      frame = Frame{SettingsFrame{Settings::client()}};
    } else if (kind == "headers") {
      HeadersFrame h;
      // The fields start after the kind word, so the first argument is skipped.
      if (auto err = build_section({args.begin() + 1, args.end()}, h.section)) return "err " + *err;
      frame = Frame{std::move(h)};
    } else {
      return "err unknown frame kind";
    }
    std::vector<std::uint8_t> out;
    if (auto err = frame.encode(out)) return "err " + std::string(err->text);
    return "ok " + to_hex(out);
  }
  if (cmd == "decode-frames") {
    FrameParser parser;
    parser.push(bc::Bytes(from_hex(arg(0))));
    std::string out = "ok";
    // Polls until the buffered bytes are used up. Unknown frame types are reported and skipped,
    // while any other error ends the reply. When poll yields neither a frame nor an error, the end
    // of the stream is signalled, so a truncated frame shows as an error rather than end.
    for (;;) {
      auto polled = parser.poll();
      if (const auto* f = std::get_if<Frame>(&polled)) {
        out += " " + describe(*f);
        continue;
      }
      if (const auto* e = std::get_if<FrameError>(&polled)) {
        out += " error:" + underscored(e->text());
        if (e->get<FrameError::UnknownFrame>()) continue;
        return out;
      }
      auto end = parser.end_of_stream();
      if (const auto* e = std::get_if<FrameError>(&end)) return out + " error:" + underscored(e->text());
      return out + " end";
    }
  }
  if (cmd == "varint-encode") {
    std::vector<std::uint8_t> out;
    if (auto err = bc::write_varint(std::stoull(arg(0)), out)) return "err " + std::string(err->text);
    return "ok " + to_hex(out);
  }
  if (cmd == "varint-decode") {
    bc::BufferChain chain = chain_of(from_hex(arg(0)));
    bc::Cursor cursor(chain);
    const auto v = bc::read_varint(cursor);
    // none means read_varint found no value; otherwise the consumed count lets tests check the
    // encoded length.
    if (!v) return "none";
    return "ok " + std::to_string(*v) + " " + std::to_string(cursor.consumed());
  }
  if (cmd == "judge") {
    // Judges only the first thing the parser yields: a frame, an error, or, when neither came, the
    // end-of-stream result. The verdict is printed as action, hex code, status or '-', then log
    // text.
    FrameParser parser;
    parser.push(bc::Bytes(from_hex(arg(0))));
    auto polled = parser.poll();
    FrameRead first = EndOfStream{};
    if (auto* f = std::get_if<Frame>(&polled)) {
      first = std::move(*f);
    } else if (auto* e = std::get_if<FrameError>(&polled)) {
      first = std::move(*e);
    } else {
      first = parser.end_of_stream();
    }
    const ServerStreamVerdict v = judge_server_stream(first, 0);
    const char* action = v.action == ServerStreamVerdict::ResetSend     ? "reset"
                         : v.action == ServerStreamVerdict::StopReceive ? "stop"
                                                                        : "reply";
    std::ostringstream out;
    out << action << " 0x" << std::hex << static_cast<std::uint64_t>(v.code) << " "
        << (v.status.empty() ? std::string("-") : std::string(v.status)) << " " << underscored(std::string(v.log_text));
    return out.str();
  }
  return "err unknown command";
}

}  // namespace

// Answers each input line with exactly one output line, so a blank line still gets "err unknown
// command". Turning off stdio sync only speeds up the streams.
int main() {
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << run(line) << "\n";
  }
  return 0;
}
