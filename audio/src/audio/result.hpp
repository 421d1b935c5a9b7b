// Result<T, E>: a value or an error, the return type of every fallible call
// in the audio engine; the common library's Expected under the engine's names.
// Errors are plain values with a `text()` display form.
//
//   Result<int, MyError> f() { if (bad) return Err(MyError{...}); return 42; }
//   auto r = f(); if (!r.has_value()) log(r.error().text()); else use(*r);
#pragma once

#include <type_traits>
#include <utility>

#include "expected.hpp"

namespace vesk::audio {

template <class T, class E>
using Result = weft_common::Expected<T, E>;

// Marks a value as the error side of a Result.
template <class E>
auto Err(E&& error) {
  return weft_common::unexpected(std::forward<E>(error));
}

// The error type of a Result type: ErrorOf<Result<T, E>> is E.
template <class R>
struct ErrorOfResult;
template <class T, class E>
struct ErrorOfResult<weft_common::Expected<T, E>> {
  using type = E;
};
template <class R>
using ErrorOf = typename ErrorOfResult<std::remove_cvref_t<R>>::type;

}  // namespace vesk::audio
