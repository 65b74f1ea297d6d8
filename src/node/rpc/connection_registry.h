// The REST server's connection tasks, counted from their accept to the end
// of their frames, so that their number stays within the server's limit and
// stopping the server can end them and wait until none is left before its
// runtime goes. A task parked on a node lock then
// finishes (it is granted the lock, answers into a socket that is shut and
// releases it) instead of being destroyed with the lock's grant on its way.
//
//   auto task = registry.admit();           // accept loop; none at the limit
//                                           // or once stopping
//   co_spawn(..., serve(socket, std::move(*task)));
//     if (!task.attach(fd)) co_return;     // the connection's socket
//     ...                                  // served
//     task.detach();                       // before the socket is closed
//
//   registry.shut_down_and_wait();         // stop(): from any thread but a
//                                          // worker of the server
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace olvek::node::rpc {

class ConnectionRegistry {
 public:
  // One task's place in the count; ends when it is destroyed.
  class Task {
   public:
    Task(Task&& other) noexcept;
    Task& operator=(Task&&) = delete;
    ~Task();

    // Names the task's socket, to be shut down when the server stops. False
    // once the server is stopping: the task then ends without serving.
    bool attach(int fd);
    // Before the socket is closed, so that its descriptor is never shut
    // after the number was reused.
    void detach();

   private:
    friend class ConnectionRegistry;
    Task(ConnectionRegistry* registry, uint64_t id) : registry_(registry), id_(id) {}
    ConnectionRegistry* registry_;
    uint64_t id_;
  };

  explicit ConnectionRegistry(size_t limit) : limit_(limit) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // A new task's place, or nothing while `limit` tasks are counted or once
  // the server is stopping.
  std::optional<Task> admit();

  // Admits no more tasks, shuts every attached socket down both ways (so
  // that its pending and later reads and writes fail at once), and waits
  // until every task has ended. Idempotent.
  void shut_down_and_wait();

  size_t tasks() const;

 private:
  void finished(uint64_t id);

  const size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, int> tasks_;  // id -> attached socket, or -1
};

}  // namespace olvek::node::rpc
