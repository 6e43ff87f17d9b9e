#pragma once
// Result<T> and Status, and the TRY macro that keeps error paths short.
//
//   auto bytes = TRY(read_file(path));   // returns the error to the caller on failure
//   TRY(write_file(path, bytes));        // Status works too

#include <expected>
#include <utility>

#include "error/error.hpp"

namespace velmora {

namespace detail {
template <class T, class E>
constexpr bool converts_to_value = !std::is_void_v<T> && std::is_constructible_v<T, E&&>;
template <class E>
constexpr bool converts_to_value<void, E> = false;
}  // namespace detail

// std::expected that can't be ignored.
template <class T>
class [[nodiscard]] Result : public std::expected<T, VelmoraError> {
 public:
  using Base = std::expected<T, VelmoraError>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
  // An error converts directly, so `return VelmoraError::message("...")` works.
  Result(VelmoraError error) : Base(std::unexpect, std::move(error)) {}  // NOLINT(google-explicit-constructor)
  // So do its payloads and the wrapped component errors (IoError, ...).
  template <class E>
  requires(!std::is_same_v<std::remove_cvref_t<E>, VelmoraError> && std::is_constructible_v<VelmoraError, E&&> &&
           !detail::converts_to_value<T, E>) Result(E&& error)
      : Base(std::unexpect, VelmoraError(std::forward<E>(error))) {}  // NOLINT
};
using Status = Result<void>;

inline Status ok() { return {}; }

namespace detail {
template <class T, class E>
T take_value(std::expected<T, E>&& r) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(r).value();
  }
}
}  // namespace detail

}  // namespace velmora

// Evaluates an expression yielding std::expected; on error returns the error from the
// enclosing function, otherwise yields the value (a GCC statement expression).
#define TRY(...)                                                                              \
  __extension__({                                                                             \
    auto velmora_try_result_ = (__VA_ARGS__);                                                 \
    if (!velmora_try_result_) return std::unexpected(std::move(velmora_try_result_).error()); \
    ::velmora::detail::take_value(std::move(velmora_try_result_));                            \
  })
