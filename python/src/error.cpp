/*
 * Maps each RavoError kind to its display text and raises errors as one Python exception class
 * that is created lazily. to_string gives either a fixed message or a prefix joined with the
 * detail. ravo_error_type builds the class on first use and renames its __qualname__.
 * new_python_exception defers making any Python object until the error is raised. checked_channel
 * is the shared channel guard the bindings call.
 */
#include "error.hpp"

#include "channel.hpp"
#include "kit/once_cell.hpp"

namespace ravo_voice::error {

std::string RavoError::to_string() const {
  switch (kind_) {
    case Kind::Crypto:
      return detail_;
    case Kind::InvalidGatewayUrl:
      return "invalid gateway URL: " + detail_;
    case Kind::InvalidAuthorization:
      return "invalid authorization: " + detail_;
    case Kind::InvalidChannel:
      return "invalid channel; must be in range 0..=63";
    case Kind::CipherAlreadyBound:
      return "cipher is already bound to another room";
    case Kind::PoolStartFailed:
      return "failed to start connection pool: " + detail_;
    case Kind::PoolShutDown:
      return "connection pool has been shut down";
    case Kind::RoomClosed:
      return "room has been closed";
    case Kind::JoinFailed:
      return "failed to join room: " + detail_;
    case Kind::InvalidRpcFormat:
      return "invalid rpc format: " + detail_;
    case Kind::RpcConversionFailed:
      return "failed to pythonize rpc: " + detail_;
    case Kind::ForeignProcess:
      return "connection pool belongs to the parent process";
    case Kind::CallQueueFull:
      return "too many calls queued; the room is not keeping up";
  }
  // This is reached only for a kind value outside the enumerators, since every listed case
  // returns; the detail is then the whole text.
  return detail_;
}

PyObject* ravo_error_type() {
  static kit::OnceCell<PyObject*> cell;
  // On failure the factory returns nullopt with an exception set, and ravo_error_type then returns
  // nullptr.
  PyObject* const* type = cell.get([]() -> std::optional<PyObject*> {
    PyObject* made = PyErr_NewExceptionWithDoc("ravo_voice.PyRavoError", "", PyExc_Exception, nullptr);
    if (made != nullptr) {
      // pickle finds a class by __module__ and __qualname__; under the name
      // the module exports, errors raised in worker processes come back as
      // themselves.
      PyObject* qualname = PyUnicode_FromString("RavoError");
      // If the string or the attribute assignment fails, the new class is released and the code
      // falls through to report that failure.
      const bool named = qualname != nullptr && PyObject_SetAttrString(made, "__qualname__", qualname) == 0;
      Py_XDECREF(qualname);
      if (named) return made;
      Py_DECREF(made);
    }
    // PyErr_Fetch takes ownership of the pending error and clears it; its str() is appended in
    // parentheses when it can be formatted.
    PyObject *cause_type, *cause_value, *cause_traceback;
    PyErr_Fetch(&cause_type, &cause_value, &cause_traceback);
    std::string text = "Failed to initialize new exception type.";
    if (cause_value != nullptr) {
      if (PyObject* str = PyObject_Str(cause_value)) {
        if (const char* utf8 = PyUnicode_AsUTF8(str)) text += std::string(" (") + utf8 + ")";
        Py_DECREF(str);
      }
      // This drops any error raised while formatting the cause, so only the internal error below
      // remains set.
      PyErr_Clear();
    }
    Py_XDECREF(cause_type);
    Py_XDECREF(cause_value);
    Py_XDECREF(cause_traceback);
    kit::PyErr::internal(text).restore();
    return std::nullopt;
  });
  return type ? *type : nullptr;
}

kit::PyErr new_python_exception(std::string message) {
  // The type is passed as the getter function, so the class is made at the first raise, not when
  // the message is built.
  return kit::PyErr::deferred(ravo_error_type, std::move(message));
}

kit::PyErr to_python_exception(const RavoError& error) { return new_python_exception(error.to_string()); }

std::uint8_t checked_channel(std::uint8_t channel) {
  // It throws instead of returning a status, so callers can use the result inline, as in
  // set_position.
  if (!weft_common::channel::is_valid_channel(channel)) throw to_python_exception(RavoError(RavoError::Kind::InvalidChannel));
  return channel;
}

}  // namespace ravo_voice::error

namespace ravo_voice {

kit::PyErr to_py_err(std::string text) { return error::new_python_exception(std::move(text)); }

}  // namespace ravo_voice
