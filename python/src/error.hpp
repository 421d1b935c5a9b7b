#pragma once
// The module's errors at the Python edge. Every failure of the module's own
// operations reaches Python as the exception class `RavoError` (created as
// "ravo_voice.PyRavoError", base Exception, empty docstring) whose single
// argument is the error's display text, and nothing else: no code, no
// fields. Argument problems stay TypeError/OverflowError (kit/args.hpp);
// broken invariants are the kit's internal-failure exception.

#include <cstdint>
#include <string>

#include "kit/py_err.hpp"

namespace ravo_voice::error {

// The error of the module's own operations; `to_string` is the text Python
// sees.
class RavoError {
 public:
  enum class Kind {
    Crypto,                // the crypto error's own text
    InvalidGatewayUrl,     // "invalid gateway URL: {}"
    InvalidAuthorization,  // "invalid authorization: {}"
    InvalidChannel,        // "invalid channel; must be in range 0..=63"
    CipherAlreadyBound,    // "cipher is already bound to another room"
    PoolStartFailed,       // "failed to start connection pool: {}"
    PoolShutDown,          // "connection pool has been shut down"
    RoomClosed,            // "room has been closed"
    JoinFailed,            // "failed to join room: {}"
    InvalidRpcFormat,      // "invalid rpc format: {}"
    RpcConversionFailed,   // "failed to pythonize rpc: {}"
    ForeignProcess,        // "connection pool belongs to the parent process"
    CallQueueFull,         // "too many calls queued; the room is not keeping up"
  };

  // `detail` is the inner error's text for the kinds with a "{}" (and the
  // whole text for Crypto); the others ignore it.
  explicit RavoError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
};

// The RavoError exception class: process-wide, made at first use. Borrowed,
// or nullptr with an exception set (its text then begins "Failed to
// initialize new exception type.").
PyObject* ravo_error_type();

// A RavoError exception with `message` as its single argument. The text is
// final now; the Python objects are made only when it is raised.
kit::PyErr new_python_exception(std::string message);

kit::PyErr to_python_exception(const RavoError& error);

// `channel` when it is a channel number (0..63); otherwise throws InvalidChannel.
std::uint8_t checked_channel(std::uint8_t channel);

}  // namespace ravo_voice::error

namespace ravo_voice {

// Errors of other components as RavoError exceptions. Each component's
// overload sits next to the Python face that raises it; this one takes a
// text as it is.
kit::PyErr to_py_err(std::string text);

}  // namespace ravo_voice
