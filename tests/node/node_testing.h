// Helpers for tests of a node in process: captured log lines, blocks mined
// on a node's tip at the test difficulty, chains grown or copied through
// the node's chain update, transactions with real proofs, and peers whose
// outbound queue the test reads in place of a writer task.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/branch.h"
#include "core/chain_testing.h"
#include "core/genesis.h"
#include "core/transaction.h"
#include "node/fake_frame.h"
#include "node/node.h"
#include "node/run_awaitable.h"
#include "node/sync/chain_change.h"
#include "node/wire/protocol.h"

namespace olvek::node::testing {

// Runs f with standard output (the node's log) captured into `out`, and
// standard error kept off the test output.
template <class F>
auto capturing(std::string& out, F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  struct Restore {
    std::string& out;
    ~Restore() {
      ::testing::internal::GetCapturedStderr();
      out = ::testing::internal::GetCapturedStdout();
    }
  } restore{out};
  return f();
}

// The log's lines without their time stamps or colours: "INFO message".
inline std::vector<std::string> log_lines(const std::string& log) {
  std::string plain;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\x1b') {
      i = log.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    plain += log[i];
  }
  std::vector<std::string> lines;
  for (size_t start = 0; start < plain.size();) {
    size_t end = plain.find('\n', start);
    std::string line = plain.substr(start, end - start);
    size_t text = line.find_first_not_of(' ', line.find(' '));
    lines.push_back(text == std::string::npos ? line : line.substr(text));
    start = end == std::string::npos ? plain.size() : end + 1;
  }
  return lines;
}

inline core::Hash32 key_of(uint8_t n) { return core::testing::test_key(n).public_key; }

// The key the tests pay from.
inline const core::SigningKey payer = core::testing::test_key(1);

using core::testing::file_bytes;

// A block on the node's tip at its difficulty, stamped now.
inline core::Block next_block(const OlvekNode& node, const core::Hash32& miner,
                              std::vector<core::Transaction> txs = {}) {
  auto chain = node.chain->lock_shared_blocking();
  return core::testing::next_block(*chain, miner, std::move(txs));
}

// Block times exactly on the retarget target keep the difficulty at 1.
inline uint64_t steady_time(uint64_t height) {
  return core::GENESIS_TIMESTAMP_MS + height * core::RETARGET_TARGET_MS / 10;
}

// Replaces the blocks above the branch's fork point by the branch's blocks,
// and the ledger by the branch's (Blockchain::adopt), as the fork handling
// does once it has judged the branch.
inline ChainEdit adopt_branch(core::Branch branch) {
  return [branch = std::move(branch)](core::Blockchain& chain, core::Ledger& ledger) -> core::Result<ChainChange> {
    core::Result<std::vector<core::Block>> removed = chain.adopt(branch.tail(), ledger);
    if (!removed) return removed.error();
    return ChainChange{std::move(removed).value(), branch.blocks()};
  };
}

// Extends the node's chain through its chain update by blocks mined on its
// tip, `time(height)` giving each block's timestamp.
inline void grow(const OlvekNode& node, uint64_t count, const core::Hash32& miner,
                 const std::function<uint64_t(uint64_t)>& time = steady_time) {
  std::string log;
  capturing(log, [&] {
    ChainUpdate update(node, Relay::nobody());  // one ledger save for all
    for (uint64_t i = 0; i < count; ++i) {
      core::Block tip = node.chain->lock_shared_blocking()->tip();
      uint32_t difficulty = node.chain->lock_shared_blocking()->difficulty;
      core::Block block = core::testing::block_on(tip, miner, {}, time(tip.index + 1), difficulty);
      EXPECT_TRUE(run(update.apply(extend_sync(block))).ok());
    }
    run(update.finish());
    return 0;
  });
}

// Extends the node's chain through its chain update by `count` blocks of 60
// transfers from `payer`, whose account the chain must fund, each carrying
// MAX_TX_DATA bytes of data: a dozen such blocks do not fit in one frame.
inline void grow_full(const OlvekNode& node, uint64_t count, const core::SigningKey& payer) {
  std::optional<core::AccountState> account = node.ledger->lock_shared_blocking()->get_account(payer.public_key);
  uint64_t sequence = account ? account->sequence : 0;
  std::string log;
  capturing(log, [&] {
    ChainUpdate update(node, Relay::nobody());
    for (uint64_t b = 0; b < count; ++b) {
      std::vector<core::Transaction> txs;
      for (int t = 0; t < 60; ++t) {
        core::Transaction tx = core::testing::signed_tx(payer, key_of(5), 1, 0, ++sequence);
        tx.data.assign(core::MAX_TX_DATA, 0xab);
        tx.signature = payer.sign(tx.signing_message());
        txs.push_back(std::move(tx));
      }
      core::Block tip = node.chain->lock_shared_blocking()->tip();
      core::Block block = core::testing::block_on(tip, payer.public_key, std::move(txs), steady_time(tip.index + 1), 1);
      EXPECT_TRUE(run(update.apply(extend_sync(block))).ok());
    }
    run(update.finish());
    return 0;
  });
}

// Copies the source's blocks 1..last onto the target, as a download would.
inline void share(const OlvekNode& source, const OlvekNode& target, uint64_t last) {
  std::string log;
  capturing(log, [&] {
    ChainUpdate update(target, Relay::nobody());
    for (const core::Block& b : source.chain->lock_shared_blocking()->blocks_range(1, last)) {
      EXPECT_TRUE(run(update.apply(extend_sync(b))).ok());
    }
    run(update.finish());
    return 0;
  });
}

inline core::Block remined(core::Block block, const std::function<void(core::Block&)>& change) {
  change(block);
  core::testing::mine(block, core::ChainParams::testing().initial_difficulty);
  return block;
}

// A transfer with its DeDE proof, as a wallet builds it (about 40 ms).
inline core::Transaction proven_tx(const core::SigningKey& from, const core::Hash32& to, uint64_t amount, uint64_t fee,
                                   uint64_t sequence) {
  core::TxBuilder builder;
  builder.signer = &from;
  builder.recipient = to;
  builder.amount = amount;
  builder.fee = fee;
  builder.sequence = sequence;
  return core::TxBuilder::build_and_prove(std::move(builder)).value();
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A peer in the node's table with its own outbound queue, as a connection
// attaches it; the test reads the queue in place of the writer task.
struct TestPeer {
  SocketAddr addr;
  PeerReceiver receiver;
  PeerSender sender;  // what the peer's own loop replies through

  static TestPeer attach(const OlvekNode& node, const char* text, PeerDirection direction) {
    SocketAddr addr = *parse_socket_addr(text);
    PeerChannel channel = PeerChannel::create();
    node.peer_manager->with([&](PeerManager& peers) {
      ConnectionId id = *peers.add_peer(addr, direction);
      peers.set_broadcast_tx(addr, id, channel.sender);
    });
    return {addr, std::move(channel.receiver), channel.sender};
  }
  bool idle() const { return receiver.queued_bytes() == 0; }
  // The next queued message; nothing when the queue is empty.
  std::optional<Message> next() {
    if (idle()) return std::nullopt;
    return message_of(run(receiver.receive()));
  }
};

inline void put_in_mempool(const OlvekNode& node, const core::Transaction& tx) {
  node.mempool->lock_blocking()->add(tx.hash_hex(), tx, core::monotonic_ms(*node.options->clock));
}

inline std::set<std::string> mempool_ids(const OlvekNode& node) {
  auto pool = node.mempool->lock_shared_blocking();  // a guard in the for's header would end before the loop
  std::set<std::string> ids;
  for (const auto& [id, tx] : pool->txs) ids.insert(id);
  return ids;
}

// Makes nodes at the test difficulty in a scratch directory of their own,
// on one clock.
struct TestNodes {
  explicit TestNodes(std::shared_ptr<const core::Clock> clock = core::system_clock()) : clock(std::move(clock)) {}

  std::shared_ptr<const core::Clock> clock;
  core::testing::ScratchDir scratch;
  int made = 0;

  NodeOptions options() const {
    NodeOptions o;
    o.clock = clock;
    o.chain_params = core::ChainParams::testing();
    o.temp_dir = scratch.path / "tmp";
    std::filesystem::create_directories(o.temp_dir);
    return o;
  }
  // A node on a fresh data directory of its own (the premine ledger).
  OlvekNode with_data_dir(std::string* log = nullptr) {
    return create(scratch.path / ("node" + std::to_string(made++)), log);
  }
  OlvekNode create(std::optional<std::filesystem::path> data_dir, std::string* log = nullptr) const {
    NodeConfig config;
    config.data_dir = std::move(data_dir);
    config.port = 18333;
    std::string out;
    OlvekNode node = capturing(out, [&] { return OlvekNode::create(config, options()); });
    if (log != nullptr) *log = out;
    return node;
  }
};

}  // namespace olvek::node::testing
