#pragma once
// Our JSON reader. Every JSON text that enters the system from outside (room
// authorizations and calls from the Python side, token headers and claims) is
// read through it, so that all of them fail alike: the same messages, a
// position "at line L column C" (line from 1, column in bytes within the line)
// where the failure was found, and one nesting limit.
//
// Why not nlohmann::json: it merges repeated keys of an object, which user
// data must keep as separate pairs in text order, and its error texts and
// positions are not ours. The reader is a cursor over the text with the
// primitives the shape readers need; a shape reader (a call, a hello, token
// claims) walks the text with them and meets each failure where it occurs.
//
// Nesting: arrays and objects nest at most 127 deep (outermost included); the
// 128th level fails with "recursion limit exceeded". Recursion is bounded by
// that limit, so deep input never exhausts the stack.
//
// Errors: the Reader throws Failure while walking; every public function that
// uses it catches Failure and returns its Error as a value. Failure never
// leaves a public function of this library.
//
// A Reader is a plain single-thread cursor; the text must outlive it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace weft_common::json {

// A reader error: a fixed message and, when it was found while reading the
// text, its position (line 0 means none).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, followed by " at line L column C" when it has a position.
  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

struct Member;

// A JSON value as read: numbers keep the form they were read in (unsigned for
// 0..2^64-1, signed for negative integers that fit 64 bits, float for the
// rest), objects keep their members in text order with repeated keys kept.
struct Value {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string string;
  std::vector<Value> array;
  std::vector<Member> object;
};

struct Member {
  std::string key;
  Value value;
};

// Thrown inside the reader and the shape readers built on it; see above.
struct Failure {
  Error error;
};

// Reads one whole text as a generic value (only whitespace may follow).
// Returns false and sets *error on failure.
bool parse(std::string_view text, Value* out, Error* error);

class Reader;

// Runs a shape reader over a whole text: read(Reader&) returns the value,
// then only whitespace may follow. Failures come back as values.
template <class T, class F>
bool read_whole(std::string_view text, F&& read, T* out, Error* error);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view text);

// Display forms used in "invalid type" / "invalid value" messages.
std::string describe_float(double value);             // floating point `1.0`
std::string describe_string(std::string_view value);  // string "a\"b"

class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  // --- cursor ---
  // Skips whitespace and peeks at the next byte (nullopt at the end).
  std::optional<unsigned char> parse_whitespace();
  std::optional<unsigned char> peek() const;
  void eat_char() { ++index_; }

  // --- errors ---
  // error(): at the last consumed byte; peek_error(): at the next byte.
  Error error(std::string message) const;
  Error peek_error(std::string message) const;
  [[noreturn]] void fail(std::string message) const { throw Failure{error(std::move(message))}; }
  [[noreturn]] void peek_fail(std::string message) const {
    throw Failure{peek_error(std::move(message))};
  }
  // Shape errors are raised without a position and placed here, where the
  // value that caused them ends.
  [[noreturn]] static void custom(std::string message) { throw Failure{Error{std::move(message)}}; }
  // "invalid type: {what is next}, expected {expected}", consuming a scalar.
  [[noreturn]] void invalid_type_here(std::string_view expected);
  // Runs f; a failure without a position gets the current one.
  template <class F>
  auto positioned(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (Failure& failure) {
      if (failure.error.line == 0) place(failure.error);
      throw;
    }
  }

  // --- whole values ---
  Value parse_value();  // any value
  void ignore_value();  // any value, dropped
  void end();           // only whitespace may follow: "trailing characters"

  // --- scalars; `expected` names the wanted form in error texts ---
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  bool read_bool(std::string_view expected);
  std::string read_string(std::string_view expected);
  // An optional value: consumes a null and returns true, or returns false and
  // leaves the value to the caller.
  bool read_null();

  // --- compound values ---
  // Sequence access inside an array: next() says whether an element follows
  // (and stands at it); the caller then reads that element.
  class Seq {
   public:
    explicit Seq(Reader& r) : r_(r) {}
    bool next();
   private:
    Reader& r_;
    bool first_ = true;
  };
  // Map access inside an object: next_key() reads the next key (nullopt at
  // the end), value() reads the colon; the caller then reads the value.
  class Map {
   public:
    explicit Map(Reader& r) : r_(r) {}
    std::optional<std::string> next_key();
    void value();
   private:
    Reader& r_;
    bool first_ = true;
  };

  // An array: visit(Seq&) reads the elements it wants; more are
  // "trailing characters". Anything else is an invalid type.
  template <class V>
  void read_seq(std::string_view expected, V&& visit) {
    positioned([&] {
      const auto peek = need_value();
      if (peek != '[') invalid_type_here(expected);
      enter();
      Seq seq(*this);
      finish([&] { visit(seq); }, [&] { end_seq(); });
    });
  }
  // An object: visit(Map&) reads all members.
  template <class V>
  void read_map(std::string_view expected, V&& visit) {
    positioned([&] {
      const auto peek = need_value();
      if (peek != '{') invalid_type_here(expected);
      enter();
      Map map(*this);
      finish([&] { visit(map); }, [&] { end_map(); });
    });
  }
  // A record: an object of fields or an array of them in declaration order.
  template <class S, class M>
  void read_struct(std::string_view expected, S&& on_seq, M&& on_map) {
    positioned([&] {
      const auto peek = need_value();
      if (peek == '[') {
        enter();
        Seq seq(*this);
        finish([&] { on_seq(seq); }, [&] { end_seq(); });
      } else if (peek == '{') {
        enter();
        Map map(*this);
        finish([&] { on_map(map); }, [&] { end_map(); });
      } else {
        invalid_type_here(expected);
      }
    });
  }

  // For readers of tagged values that manage an object themselves.
  void enter();  // checks the depth and eats the opening bracket
  void leave() { ++remaining_depth_; }
  std::size_t index() const { return index_; }

 private:
  unsigned char need_value();  // parse_whitespace, failing at the end
  void place(Error& error) const;
  void end_seq();
  void end_map();
  // Runs the visitor, then the closing check even when the visitor failed
  // (the cursor moves as it does); the visitor's failure wins.
  template <class V, class C>
  void finish(V&& visit, C&& close) {
    try {
      visit();
    } catch (Failure&) {
      leave();
      try {
        close();
      } catch (Failure&) {
      }
      throw;
    }
    leave();
    close();
  }

  struct Number {
    Value::Kind kind;  // Unsigned, Signed or Float
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Number parse_number();  // at '-' or a digit
  std::string parse_str();  // after the opening quote
  void parse_ident(std::string_view rest);
  unsigned parse_hex4();
  std::string describe_number(const Number& n) const;

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth;
};

template <class T, class F>
bool read_whole(std::string_view text, F&& read, T* out, Error* error) {
  Reader r(text);
  try {
    *out = read(r);
    r.end();
    return true;
  } catch (Failure& failure) {
    *error = std::move(failure.error);
    return false;
  }
}

}  // namespace weft_common::json
