// The per-peer outbound queue: many senders (the peer's own connection and
// every task that broadcasts), one receiver (the peer's writer task; see
// node/async/concurrency.h for who runs where). It
// carries encoded frames (node/wire/frame.h), so a broadcast puts one shared buffer
// on every queue. Sending never waits; the queue is capped by what its frames
// cost in memory, and an overflow ends that peer. The frame the writer is
// writing counts until it asks for the next one.
//
// The node's queues also share one QueueBudget: what they hold together,
// each shared buffer counted once. A send that takes the total above its
// bound overflows the queue that holds the most, and so on until the total
// is within the bound again, so that peers that ask and never read cannot
// make the node hold more than the bound however many they are.
//
// Only <boost/asio/awaitable.hpp> is included here; the executor machinery
// lives in peer_queue.cc.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "node/async/counted_sender.h"
#include "node/wire/frame.h"

namespace olvek::node {

// What one peer's queue may hold before that peer is ended: 32 full frames.
inline constexpr size_t PEER_QUEUE_BYTE_CAP = 32u << 20;

// What keeping one frame costs beyond its bytes, as measured here (bench/):
// the shared buffer's header and reference counts (56), its slot in the
// queue (25) and the allocator's rounding.
inline constexpr size_t QUEUED_FRAME_OVERHEAD = 96;

// What a queued frame counts against the cap.
inline size_t queued_cost(const Frame& frame) { return frame.bytes().size() + QUEUED_FRAME_OVERHEAD; }

// What all peer queues may hold together by default: four queues at their
// cap, or 128 peers each fetching a full reply at once. An honest peer holds
// about one reply at a time, since it asks for the next range after
// reading the last, so only peers that ask and do not read come near it.
inline constexpr size_t PEER_QUEUES_BYTE_CAP = 128u << 20;

struct PeerQueueState;  // defined in peer_queue.cc

// The bound that the queues sharing it hold together.
class QueueBudget {
 public:
  explicit QueueBudget(size_t bound) : bound_(bound) {}
  QueueBudget(const QueueBudget&) = delete;
  QueueBudget& operator=(const QueueBudget&) = delete;

  // What the queues hold: each frame's slot per queue, its buffer once.
  size_t held() const;
  size_t bound() const { return bound_; }

 private:
  friend struct PeerQueueState;
  friend class PeerSender;
  // Overflows the queues that hold the most while the total is above the
  // bound.
  void shed();

  const size_t bound_;
  std::atomic<int64_t> held_{0};  // may dip below 0 for a moment between two queues
  std::mutex mutex_;              // the list; taken before any queue's own lock
  std::vector<PeerQueueState*> queues_;
};

// A sending end. Copies count as senders; when the last one is released the
// receiver drains what is queued and then sees the end
// (node/async/counted_sender.h).
class PeerSender {
 public:
  PeerSender(const PeerSender& other);
  PeerSender(PeerSender&& other) noexcept;
  PeerSender& operator=(const PeerSender& other);
  PeerSender& operator=(PeerSender&& other) noexcept;
  ~PeerSender();

  // Queues the frame without waiting. False when the queue is closed: the
  // receiver is gone, or this or an earlier frame overflowed the cap (or the
  // budget chose this queue), which discards everything queued and ends the
  // receiver.
  bool send(Frame frame) const;
  bool is_closed() const;

 private:
  friend struct PeerChannel;
  explicit PeerSender(std::shared_ptr<PeerQueueState> state);
  CountedSender<PeerQueueState> state_;
};

// The one receiving end, owned by the peer's writer task. Releasing it closes
// the queue for every sender.
class PeerReceiver {
 public:
  PeerReceiver(PeerReceiver&& other) noexcept;
  PeerReceiver& operator=(PeerReceiver&&) = delete;
  ~PeerReceiver();

  // The next frame in queue order, resumed on the caller's executor; no frame
  // when every sender is gone and the queue is drained, or after an overflow.
  // One receive at a time; the frame counts until the next one.
  boost::asio::awaitable<Frame> receive();
  bool overflowed() const;
  size_t queued_bytes() const;  // the queued frames' cost (not the one being written)

 private:
  friend struct PeerChannel;
  explicit PeerReceiver(std::shared_ptr<PeerQueueState> state);
  std::shared_ptr<PeerQueueState> state_;
};

struct PeerChannel {
  PeerSender sender;
  PeerReceiver receiver;

  // A queue of its own, or one of those that share `budget`. `on_overflow`
  // runs once when the queue overflows, on the thread whose send caused it
  // and without the queue's lock: it ends the peer's connection at once.
  static PeerChannel create(size_t byte_cap = PEER_QUEUE_BYTE_CAP, std::shared_ptr<QueueBudget> budget = nullptr,
                            std::function<void()> on_overflow = nullptr);
};

}  // namespace olvek::node
