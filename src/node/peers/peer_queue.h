// The per-peer outbound queue: many senders (the peer's own connection and
// every task that broadcasts), one receiver (the peer's writer task; see
// node/async/concurrency.h for who runs where). It
// carries encoded frames (node/wire/frame.h), so a broadcast puts one shared buffer
// on every queue. Sending never waits; the queue is capped by what its frames
// cost in memory, and an overflow ends that peer.
//
// Only <boost/asio/awaitable.hpp> is included here; the executor machinery
// lives in peer_queue.cc.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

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

struct PeerQueueState;  // defined in peer_queue.cc

// A sending end. Copies count as senders; when the last one is released the
// receiver drains what is queued and then sees the end.
class PeerSender {
 public:
  PeerSender(const PeerSender& other);
  PeerSender(PeerSender&& other) noexcept;
  PeerSender& operator=(PeerSender other) noexcept;
  ~PeerSender();

  // Queues the frame without waiting. False when the queue is closed: the
  // receiver is gone, or this or an earlier frame overflowed the cap, which
  // discards everything queued and ends the receiver.
  bool send(Frame frame) const;
  bool is_closed() const;

 private:
  friend struct PeerChannel;
  explicit PeerSender(std::shared_ptr<PeerQueueState> state);
  std::shared_ptr<PeerQueueState> state_;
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
  // One receive at a time.
  boost::asio::awaitable<Frame> receive();
  bool overflowed() const;
  size_t queued_bytes() const;  // the queued frames' cost

 private:
  friend struct PeerChannel;
  explicit PeerReceiver(std::shared_ptr<PeerQueueState> state);
  std::shared_ptr<PeerQueueState> state_;
};

struct PeerChannel {
  PeerSender sender;
  PeerReceiver receiver;

  static PeerChannel create(size_t byte_cap = PEER_QUEUE_BYTE_CAP);
};

}  // namespace olvek::node
