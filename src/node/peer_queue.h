// The per-peer outbound queue: many senders (the peer's own connection and
// every task that broadcasts), one receiver (the peer's writer task). Sending
// never waits; the queue is capped in bytes, and an overflow ends that peer.
//
// Only <boost/asio/awaitable.hpp> is included here; the executor machinery
// lives in peer_queue.cc.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace olvek::node {

struct Message;

// What one peer's queue may hold before that peer is ended: 32 full frames.
inline constexpr size_t PEER_QUEUE_BYTE_CAP = 32u << 20;

struct PeerQueueState;  // defined in peer_queue.cc

// A sending end. Copies count as senders; when the last one is released the
// receiver drains what is queued and then sees the end.
class PeerSender {
 public:
  PeerSender(const PeerSender& other);
  PeerSender(PeerSender&& other) noexcept;
  PeerSender& operator=(PeerSender other) noexcept;
  ~PeerSender();

  // Queues the message without waiting; `bytes` is what it counts against the
  // cap (its encoded size). False when the queue is closed: the receiver is
  // gone, or this or an earlier message overflowed the cap, which discards
  // everything queued and ends the receiver.
  bool send(std::shared_ptr<const Message> message, size_t bytes) const;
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

  // The next message in queue order, resumed on the caller's executor; null
  // when every sender is gone and the queue is drained, or after an overflow.
  // One receive at a time.
  boost::asio::awaitable<std::shared_ptr<const Message>> receive();
  bool overflowed() const;
  size_t queued_bytes() const;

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
