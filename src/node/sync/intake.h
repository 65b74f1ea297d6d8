// The one way in for a transaction, whoever brings it: a REST client
// (node/rpc/submission.h), a peer (node/sync/relay.h) or the node's own
// pending file at start (node/sync/pending_restore.h). Each goes through
// the mempool's admission (node/mempool.h: insert: its size, its place as the
// next link of its sender's pending chain on the ledger, room, then its
// signature and proof on the proof verifier's threads with no lock held),
// and what differs by origin is settled here, in one place:
//
//  - A peer's transaction first meets the seen-sequence table: another
//    transaction seen for its sender and sequence makes it a double spend,
//    refused before any work; under the mempool write lock the test is made
//    again and its pair recorded, so of two conflicting transactions
//    handled at the same moment exactly one gets in. A REST or restored
//    transaction neither reads nor records the table: the REST submission
//    admits and announces only, and while such a transaction is pending the
//    mempool itself refuses another for its sequence (Taken).
//  - Once admitted, a peer's transaction is acknowledged to that peer
//    (TxAck signed with the node key, queued before anything of the relay),
//    then relayed with the acknowledgement to every other peer; a REST
//    transaction is sent as Tx to every peer and logged "Accepted tx {16 hex
//    digits} into mempool"; a restored one is not sent (peers ask for what
//    is pending when they connect, and every change of the chain offers it
//    again).
//  - A peer whose transaction fails its signature or proof is banned and its
//    connection ended (the check cost this node a proof and its sender
//    nothing); one whose transaction does not fit the ledger may be an
//    honest peer on another chain, and is not punished.
//  - The outcome in the words of its origin: the REST reply (status and
//    message, below), a peer's log line, or for a restored transaction that
//    is not admitted again, WARN "Pending tx {16 hex digits} not admitted
//    again: {the REST message}".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/transaction.h"
#include "node/mempool.h"
#include "node/node.h"
#include "node/peers/peer_queue.h"
#include "node/wire/asio_error.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// Who brings a transaction.
struct TxOrigin {
  enum class Kind : uint8_t { Rest, Peer, PendingFile };
  Kind kind = Kind::Rest;
  SocketAddr peer{};                  // Peer: its address
  const PeerSender* reply = nullptr;  // Peer: its queue, which must outlive the admission

  static TxOrigin rest() { return {}; }
  static TxOrigin from_peer(const SocketAddr& addr, const PeerSender& reply) { return {Kind::Peer, addr, &reply}; }
  static TxOrigin pending_file() { return {Kind::PendingFile, {}, nullptr}; }
};

// What admission came to (the mempool's outcomes, node/mempool.h, where
// Vetoed is a peer's double spend: another transaction was seen for its
// sender and sequence). The REST reply for each (the balance is what the
// account has left after its pending transactions, the sum saturates at
// 2^64 - 1):
//   Stored          200 "Transaction accepted"
//   AlreadyPresent  200 "Duplicate transaction" (nothing verified or sent)
//   TooLarge        400 "Transaction not admitted: too large for a block ({n}
//                   bytes encoded, at most {room})", nothing locked
//   Taken           400 "Sequence {sequence} already taken by pending
//                   transaction {16 hex digits}"
//   Misplaced       400 "Insufficient balance: have {balance} µOVK, need
//                   {amount + fee} µOVK" (a sender without an account has 0
//                   and is refused even when it needs 0), or "Invalid
//                   sequence: expected {the next after the account's and
//                   its pending transactions'}, got {sequence}"
//   Full            503 "Transaction not admitted: mempool full (...)"
//   Refused         400 "Invalid transaction: {step cap, signature or proof
//                   refusal}"
struct Intake {
  Admission::Outcome outcome = Admission::Outcome::Refused;
  unsigned status = 400;
  std::string message;
  // For a peer: the error its loop ends with, the queue's when the
  // acknowledgement could not be queued (the transaction stays admitted,
  // nothing is relayed), or invalid data "invalid transaction: {refusal}"
  // when its signature or proof failed (the address is banned).
  std::optional<IoError> ends;

  bool accepted() const { return outcome == Admission::Outcome::Stored; }
};

// Admits tx from `origin` with everything that origin's admission does.
// Locks, for a peer: seen sequences read; ledger and mempool read; then
// ledger read and mempool write, inside which seen sequences are written;
// then the tracker (a double spend) or the peer table (the relay).
boost::asio::awaitable<Intake> admit(const OlvekNode& node, core::Transaction tx, TxOrigin origin);

}  // namespace olvek::node
