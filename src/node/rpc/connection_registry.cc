/*
 * Tracks connection tasks in a map from id to attached socket, guarded by one mutex. admit adds an
 * entry holding -1, attach and detach set and clear its descriptor, and a Task's destructor erases
 * the entry. Erasing the last one wakes shut_down_and_wait.
 */
#include "node/rpc/connection_registry.h"

#include <sys/socket.h>

#include <utility>

namespace olvek::node::rpc {

ConnectionRegistry::Task::Task(Task&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}

ConnectionRegistry::Task::~Task() {
  if (registry_ != nullptr) registry_->finished(id_);
}

bool ConnectionRegistry::Task::attach(int fd) {
  std::lock_guard hold(registry_->mutex_);
  // This check shares a mutex with shut_down_and_wait. A socket is therefore either refused here
  // or already in the map when the shutdown loop runs.
  if (registry_->stopping_) return false;
  registry_->tasks_[id_] = fd;
  return true;
}

void ConnectionRegistry::Task::detach() {
  std::lock_guard hold(registry_->mutex_);
  registry_->tasks_[id_] = -1;
}

std::optional<ConnectionRegistry::Task> ConnectionRegistry::admit() {
  std::lock_guard hold(mutex_);
  if (stopping_ || tasks_.size() >= limit_) return std::nullopt;
  uint64_t id = next_id_++;
  tasks_.emplace(id, -1);
  return Task(this, id);
}

void ConnectionRegistry::shut_down_and_wait() {
  std::unique_lock hold(mutex_);
  stopping_ = true;
  for (const auto& [id, fd] : tasks_) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // The wait releases the mutex, so tasks can still call finished and erase their entries while
  // stop() blocks here.
  ended_.wait(hold, [this] { return tasks_.empty(); });
}

size_t ConnectionRegistry::tasks() const {
  std::lock_guard hold(mutex_);
  return tasks_.size();
}

void ConnectionRegistry::finished(uint64_t id) {
  std::lock_guard hold(mutex_);
  tasks_.erase(id);
  if (tasks_.empty()) ended_.notify_all();
}

}  // namespace olvek::node::rpc
