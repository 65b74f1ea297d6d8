// Expected<T, E>: a value of T or an error E, the return type of fallible
// operations across the project (Result<T> in the chain core, IoResult<T> in
// the node's network code, CheckResult for checks that refuse with a text,
// CommandResult for the commands). Every one is true on success.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace olvek::core {

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}
  Expected(E error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const { return error_; }

 private:
  E error_{};
  bool ok_ = true;
};

// A check that passes or refuses with a text saying why.
using CheckResult = Expected<void, std::string>;

}  // namespace olvek::core
