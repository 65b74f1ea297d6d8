// LockedWith<T, Owner>: a value that lives beside the value of an
// AsyncRwLock<Owner> and is guarded by that lock: it is reached only by
// showing a guard of it, read with either guard and changed with the write
// guard, so its readers and writers see it and the owner as one state.
#pragma once

#include <utility>

#include "node/async/async_lock.h"

namespace olvek::node {

template <class T, class Owner>
class LockedWith {
 public:
  explicit LockedWith(T value) : value_(std::move(value)) {}
  LockedWith(const LockedWith&) = delete;
  LockedWith& operator=(const LockedWith&) = delete;

  const T& read(const typename AsyncRwLock<Owner>::ReadGuard&) const { return value_; }
  T& write(const typename AsyncRwLock<Owner>::WriteGuard&) { return value_; }

 private:
  T value_;
};

}  // namespace olvek::node
