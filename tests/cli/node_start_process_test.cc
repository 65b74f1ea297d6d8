// `olvek node start` as its user runs it: the executable in a home of its
// own, on free loopback ports, with a seed nobody answers and no discovery.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/formatted.h"
#include "cli/node_start.h"
#include "cli/pool_protocol.h"
#include "cli_test_process.h"
#include "cli_test_text.h"
#include "core/block_rules.h"
#include "core/blockchain.h"
#include "core/bytes.h"
#include "core/chain_params.h"
#include "core/chain_testing.h"
#include "fake_http_server.h"
#include "node/state_file.h"
#include "node_process.h"
#include "test_node.h"

namespace olvek::cli {
namespace {

namespace fs = std::filesystem;
using core::testing::ScratchDir;
using testing::eventually;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::quick_node_env;
using testing::rest_status;
using namespace std::chrono_literals;

const std::string LOG_STAMP = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

// Each pattern matches somewhere after the previous one's match; the first
// that does not is named.
void expect_in_order(const std::string& text, const std::vector<std::string>& patterns) {
  auto from = text.cbegin();
  for (const std::string& pattern : patterns) {
    std::smatch found;
    if (!std::regex_search(from, text.cend(), found, std::regex(pattern))) {
      ADD_FAILURE() << "not found in order: " << pattern << "\nin:\n" << text;
      return;
    }
    from = found[0].second;
  }
}

std::string escaped(const std::string& literal) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(literal, special, R"(\$&)");
}

std::string log_line(const std::string& message) { return LOG_STAMP + "  INFO " + escaped(message) + "\n"; }

// A listening socket on 0.0.0.0 that holds its port while it lives.
struct PortHolder {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  PortHolder() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~PortHolder() { ::close(fd); }
};

std::vector<std::string> node_start(const std::vector<std::string>& options) {
  std::vector<std::string> words = {"node", "start"};
  words.insert(words.end(), options.begin(), options.end());
  return words;
}

// A node mining on `threads` threads with its REST API on `rpc`, on a free
// port, with a seed nobody answers and no discovery.
std::vector<std::string> lone_miner(uint16_t rpc, const std::string& threads) {
  return node_start({"--port", std::to_string(free_port()), "--seed", "127.0.0.1:" + std::to_string(free_port()),
                     "--no-discovery", "--mine", "--threads", threads, "--rpc-port", std::to_string(rpc)});
}

// The record the command line makes of these words.
NodeAction::Start parsed_options(const std::vector<std::string>& words) {
  Cli cli = std::get<Cli>(Cli::parse(words));
  return std::get<NodeAction::Start>(std::get<Commands::Node>(cli.command->value).action.value);
}

TEST(NodeStartProcessTest, MinesLogsAndServesItsRestApi) {
  SKIP_UNLESS_TEST_BUILD();
  ScratchDir home;
  const std::string port = std::to_string(free_port()), rpc = std::to_string(free_port());
  const std::string silent_seed = "127.0.0.1:" + std::to_string(free_port());
  const std::vector<std::string> command =
      node_start({"--port", port, "--seed", silent_seed, "--seed", "seed.example:8333", "--no-discovery", "--mine",
                  "--threads", "1", "--rpc-port", rpc});
  OlvekProcess node(command, home.path, quick_node_env());
  ASSERT_TRUE(node.started());

  HttpClient client;
  std::optional<node::rpc::StatusResponse> status;
  eventually(
      [&] { return node.ended() || ((status = rest_status(client, std::stoi(rpc))) && status->chain_height >= 1); },
      20ms);
  ASSERT_FALSE(node.ended()) << node.out() << node.err();
  EXPECT_TRUE(eventually([&] { return fs::exists(home.path / ".olvek" / "node-state.json"); }, 20ms));
  EXPECT_TRUE(eventually([&] { return node.out().find(" [NODE] height: ") != std::string::npos; }, 20ms));
  // The miner says what it found after the chain took the block, so the
  // REST API can show the height first.
  EXPECT_TRUE(
      eventually([&] { return node.out().find(" [MINER] \xE2\x98\x85 Solution #1 ") != std::string::npos; }, 20ms));

  const std::string out = node.out();
  EXPECT_EQ(out.rfind(node_banner(parsed_options(command), false), 0), 0u) << out;
  expect_in_order(
      out, {
               LOG_STAMP + "  WARN " +
                   escaped("Seed \"seed.example:8333\" not used: a host name; seeds are numeric IP addresses "
                           "(IP:PORT), names are not resolved\n"),
               log_line("[CHAIN] Fresh chain \xE2\x80\x94 genesis written to RocksDB"),
               log_line("Loaded state from disk \xE2\x80\x94 height: 0, accounts: 1"),
               "Created new wallet at " + escaped((home.path / ".olvek" / "wallet.key").string()) + "\n",
               " \\[MINER\\] Starting 1 mining threads\\.\\.\\.\n \\[MINER\\] Address: ovk1[0-9a-f]{64}\n"
               " \\[MINER\\] Difficulty: 1 bits\n \\[MINER\\] Waiting for initial sync before mining\\.\\.\\.\n\n",
               escaped(rpc_line(static_cast<uint16_t>(std::stoi(rpc)))),
               log_line("OLVEK node listening on port " + port),
           });
  expect_in_order(out, {log_line("RPC server listening on port " + rpc)});
  expect_in_order(out, {" \\[BLOCK\\] #1 \\| hash: [0-9a-f]{8}\xE2\x80\xA6 \\| nonce: \\d+ \\| \\+15\\.85 OVK\n"
                        " \\[MINER\\] \xE2\x98\x85 Solution #1 \\| Balance: 15\\.85 OVK\n"});
  const std::string err = node.err();
  EXPECT_EQ(err.find("[CHAIN]"), std::string::npos) << "the chain's notices are in the log: " << err;
  EXPECT_EQ(err.find("Error"), std::string::npos) << err;
}

TEST(NodeStartProcessTest, ABusyPeerPortEndsTheCommandWithTheErrorLine) {
  SKIP_UNLESS_TEST_BUILD();
  ScratchDir home;
  PortHolder busy;
  ASSERT_NE(busy.port, 0);
  // Colours on: NO_COLOR is not set.
  ProcessRun run = run_olvek({"node", "start", "--port", std::to_string(busy.port), "--no-discovery", "--seed",
                              "127.0.0.1:" + std::to_string(free_port()), "--mine", "--threads", "0"},
                             home.path, "", Streams::Apart, {"OLVEK_TEST_QUICK=1"});
  EXPECT_EQ(run.status, 1);
  const std::string tail = "Error: Failed to listen for peers on 0.0.0.0:" + std::to_string(busy.port) +
                           ": Address already in use (os error 98)\n";
  ASSERT_GE(run.err.size(), tail.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << run.err;
  // The start-up lines came first, the logger's in colour.
  expect_in_order(run.out, {
                               "\x1b\\[2m" + LOG_STAMP + "\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m Loaded state from disk",
                               " \\[MINER\\] Starting 0 mining threads\\.\\.\\.\n",
                           });
  EXPECT_EQ(run.out.find(" [RPC]"), std::string::npos);
  EXPECT_EQ(run.out.find(" [BLOCK]"), std::string::npos);
}

// Two threads at the test difficulty often find a block for the same height
// at once; the chain takes one. Only the blocks it took are printed, counted
// and broadcast: each height once, the very block the chain holds, and the
// solutions numbered without a gap.
TEST(NodeStartProcessTest, TwoMiningThreadsAnnounceOnlyTheBlocksTheChainTook) {
  SKIP_UNLESS_TEST_BUILD();
  ScratchDir home;
  const uint16_t rpc = free_port();
  OlvekProcess node(lone_miner(rpc, "2"), home.path, quick_node_env());
  ASSERT_TRUE(node.started());
  HttpClient client;
  std::optional<node::rpc::StatusResponse> status;
  // Until some race was lost, or long after one would have been; and until
  // the twelfth block's lines are printed, which follows its taking.
  eventually(
      [&] {
        return node.ended() || ((status = rest_status(client, rpc)) && status->chain_height >= 12 &&
                                occurrences(node.out(), "Solution #") >= 12 &&
                                (node.err().find(" rejected: ") != std::string::npos || status->chain_height >= 60));
      },
      20ms);
  ASSERT_FALSE(node.ended()) << node.out() << node.err();

  const std::string out = node.out();
  const std::regex found(
      R"( \[BLOCK\] #(\d+) \| hash: ([0-9a-f]{8})\xE2\x80\xA6 .*\n \[MINER\] \xE2\x98\x85 Solution #(\d+) \|)");
  std::vector<uint64_t> numbers;  // two threads may print their lines in either order
  for (auto at = std::sregex_iterator(out.begin(), out.end(), found); at != std::sregex_iterator(); ++at) {
    const std::string index = (*at)[1];
    SCOPED_TRACE("block " + index);
    numbers.push_back(std::stoull((*at)[3]));
    EXPECT_EQ(occurrences(out, " [BLOCK] #" + index + " | "), 1u);
    EXPECT_LE(occurrences(out, " [BROADCAST] Block #" + index + " hash: "), 1u);  // the last may still be on its way
    std::optional<node::rpc::BlockResponse> block =
        testing::rest_get<node::rpc::BlockResponse>(client, rpc, "/blocks/" + index);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->hash.substr(0, 8), (*at)[2].str());
  }
  const uint64_t solutions = numbers.size();
  std::sort(numbers.begin(), numbers.end());
  for (uint64_t i = 0; i < solutions; ++i) EXPECT_EQ(numbers[i], i + 1);
  EXPECT_GE(solutions, 12u);
  EXPECT_EQ(occurrences(out, " [BLOCK] #"), solutions);
  EXPECT_EQ(occurrences(out, "Solution #"), solutions);
}

// A REST port that cannot be bound ends the command with the address it
// wanted, before anything is mined and without the line that announces the
// API; with or without mining.
TEST(NodeStartProcessTest, ABusyRestPortEndsTheCommandBeforeItMines) {
  SKIP_UNLESS_TEST_BUILD();
  PortHolder busy;
  ASSERT_NE(busy.port, 0);
  for (bool mine : {true, false}) {
    SCOPED_TRACE(mine ? "mining" : "not mining");
    ScratchDir home;
    std::vector<std::string> options = {"--port",
                                        std::to_string(free_port()),
                                        "--no-discovery",
                                        "--seed",
                                        "127.0.0.1:" + std::to_string(free_port()),
                                        "--rpc-port",
                                        std::to_string(busy.port)};
    if (mine) options.insert(options.end(), {"--mine", "--threads", "2"});
    ProcessRun run = run_olvek(node_start(options), home.path, "", Streams::Apart, quick_node_env());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: cannot serve the REST API on 127.0.0.1:" + std::to_string(busy.port) +
                           ": Address already in use (os error 98)\n");
    EXPECT_EQ(run.out.find("[RPC]"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("[MINER]"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("[BLOCK]"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("listening on port"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(home.path / ".olvek" / "wallet.key"));
  }
}

// What `status` shows of the chain as the store under `data_dir` holds it:
// its difficulty, the rule, its height and tip hash. Read while no node
// writes to the store.
std::string stored_chain_lines(const fs::path& data_dir) {
  core::Blockchain chain = core::Blockchain::open_read_only(data_dir / "chain.db", core::ChainParams::production());
  return " Difficulty : " + std::to_string(chain.difficulty) + " bits\n " + repeated("\xE2\x94\x80", 49) +
         "\n Chain height : " + std::to_string(chain.height) +
         " blocks\n Best hash    : " + core::to_hex(chain.tip().hash).substr(0, 10) + "\xE2\x80\xA6\n";
}

// `status` beside a running node shows the figures of its status file, its
// real difficulty among them (the one the chain gives after the height
// shown, past the test chain's initial 1), and one supply; once
// the node has stopped, no uptime, peers or mempool of a node that is gone.
// The node's own [NODE] line counts what was mined, not the premine.
TEST(NodeStartProcessTest, StatusShowsTheRunningNodesFiguresAndNoUptimeOnceItStopped) {
  SKIP_UNLESS_TEST_BUILD();
  ScratchDir home;
  const uint16_t rpc = free_port();
  const fs::path snapshot = home.path / ".olvek" / "node-state.json";
  uint32_t shown_difficulty = 0;
  uint64_t shown_height = 0;
  {
    OlvekProcess node(lone_miner(rpc, "1"), home.path, quick_node_env());
    ASSERT_TRUE(node.started());
    // Past the second retarget, where the difficulty is no longer the initial one.
    eventually(
        [&] {
          return node.ended() || (fs::exists(snapshot) && node::NodeStateFile::load(snapshot) &&
                                  node::NodeStateFile::load(snapshot)->chain_height >= 2 * core::RETARGET_INTERVAL);
        },
        20ms);
    ASSERT_FALSE(node.ended()) << node.out() << node.err();

    ProcessRun running = run_olvek({"status"}, home.path, "", Streams::Apart, quick_node_env());
    EXPECT_EQ(running.status, 0) << running.err;
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(
        running.out, shown,
        std::regex("\n Network    : testnet\n Difficulty : (\\d+) bits\n[^\n]*\n Chain height : (\\d+) blocks\n")))
        << running.out;
    shown_difficulty = std::stoul(shown[1]);
    shown_height = std::stoull(shown[2]);
    // Neither the 14 of a production chain nor the test chain's initial 1.
    EXPECT_GT(shown_difficulty, 1u);
    EXPECT_LT(shown_difficulty, 14u);
    EXPECT_NE(running.out.find("\n Node uptime  : "), std::string::npos) << running.out;
    EXPECT_EQ(occurrences(running.out, " Supply       : "), 1u) << running.out;
    EXPECT_TRUE(std::regex_search(running.out, std::regex(R"(\n Balance      : [1-9]\d*\.\d{6} OVK\n)")))
        << running.out;

    const std::regex node_line(R"( \[NODE\] height: (\d+) .*\|  mined: (\d+\.\d\d) OVK  \|)");
    const std::string out = node.out();
    size_t lines = 0;
    for (auto at = std::sregex_iterator(out.begin(), out.end(), node_line); at != std::sregex_iterator(); ++at) {
      ++lines;
      const uint64_t height = std::stoull((*at)[1]);
      EXPECT_EQ((*at)[2].str(), formatted("%.2f", static_cast<double>(height) * 15.85)) << (*at)[0];
    }
    EXPECT_GE(lines, 1u) << out;
  }
  // The chain's difficulty after the height shown (a lone miner's blocks stay), from the test difficulty up.
  EXPECT_EQ(shown_difficulty,
            core::Blockchain::open_read_only(home.path / ".olvek" / "chain.db", core::ChainParams::testing())
                .difficulty_at(shown_height));
  ProcessRun stopped = run_olvek({"status"}, home.path, "", Streams::Apart, quick_node_env());
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out.find("uptime"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("\n Peers        : \xE2\x80\x94 (node not running)\n"), std::string::npos) << stopped.out;
  EXPECT_TRUE(std::regex_search(stopped.out, std::regex(R"(\n Node         : not running \(last seen \d+s ago\)\n)")))
      << stopped.out;
  EXPECT_NE(stopped.out.find(stored_chain_lines(home.path / ".olvek")), std::string::npos) << stopped.out;
}

// `status` after a restart shows the figures of the run that holds the chain
// store, never those a file of an earlier run holds (here one the test
// leaves, as a crash would), and after a stop those of the chain as stored.
// A stop signal saves the ledger and writes the status file, then ends the
// process as the signal does.
TEST(NodeStartProcessTest, StatusRightAfterARestartAndAfterAStop) {
  SKIP_UNLESS_TEST_BUILD();
  ScratchDir home;
  const fs::path data_dir = home.path / ".olvek", snapshot = data_dir / "node-state.json";
  {
    const uint16_t rpc = free_port();
    OlvekProcess miner(lone_miner(rpc, "1"), home.path, quick_node_env());
    HttpClient client;
    std::optional<node::rpc::StatusResponse> status;
    eventually([&] { return miner.ended() || ((status = rest_status(client, rpc)) && status->chain_height >= 3); },
               20ms);
    ASSERT_FALSE(miner.ended()) << miner.out() << miner.err();
    miner.send_signal(SIGINT);
    eventually([&] { return miner.ended(); }, 20ms);
    EXPECT_EQ(miner.end_signal(), std::optional(SIGINT)) << miner.err();
    EXPECT_NE(
        miner.out().find(" INFO Stopping on SIGINT: saving the ledger, the pending transactions and the status file\n"),
        std::string::npos)
        << miner.out();
    const std::optional<node::NodeStateFile> last = node::NodeStateFile::load(snapshot);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->pid, static_cast<uint64_t>(miner.pid()));
    EXPECT_GE(last->chain_height, 3u);
  }
  // The restarted node mines nothing: the chain stays as the first run left it.
  const std::string chain_lines = stored_chain_lines(data_dir);
  ProcessRun stopped = run_olvek({"status"}, home.path, "", Streams::Apart, quick_node_env());
  EXPECT_NE(stopped.out.find(chain_lines), std::string::npos) << stopped.out;
  EXPECT_TRUE(std::regex_search(stopped.out, std::regex(R"(\n Node         : not running \(last seen \d+s ago\)\n)")))
      << stopped.out;

  // An earlier run's file, as a crash leaves it: far from the chain's figures.
  node::NodeStateFile earlier{999, std::string(64, 'e'), 7, 3, 4, 2, 1, 12'345, 1'700'000'000, 9};
  earlier.save(snapshot);
  // The production periods: the first heartbeat comes 30 s after the start.
  OlvekProcess restarted(node_start({"--port", std::to_string(free_port()), "--seed",
                                     "127.0.0.1:" + std::to_string(free_port()), "--no-discovery"}),
                         home.path, {"NO_COLOR=1"});
  eventually([&] { return restarted.ended() || restarted.out().find(" listening on port ") != std::string::npos; },
             20ms);
  ASSERT_FALSE(restarted.ended()) << restarted.out() << restarted.err();
  ProcessRun running = run_olvek({"status"}, home.path, "", Streams::Apart, quick_node_env());
  EXPECT_EQ(running.out.find(" 999 blocks"), std::string::npos) << running.out;
  EXPECT_NE(running.out.find(chain_lines + " Peers        : 0 (in:0 out:0)\n"), std::string::npos) << running.out;
  EXPECT_TRUE(std::regex_search(running.out, std::regex(R"(\n Node uptime  : [0-9]s \(last seen \d+s ago\)\n)")))
      << running.out;
  EXPECT_EQ(node::NodeStateFile::load(snapshot).value_or(earlier).pid, static_cast<uint64_t>(restarted.pid()));

  restarted.send_signal(SIGTERM);
  eventually([&] { return restarted.ended(); }, 20ms);
  EXPECT_EQ(restarted.end_signal(), std::optional(SIGTERM));
  ProcessRun again = run_olvek({"status"}, home.path, "", Streams::Apart, quick_node_env());
  EXPECT_NE(again.out.find(chain_lines), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\n Node         : not running (last seen "), std::string::npos) << again.out;
}

// A TCP connection from `from` to 127.0.0.1:port, or -1.
int connect_from(in_addr_t from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = from;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// With 1,024 descriptors, the connection limits are lowered at start (one
// line says so), so that a flood of idle REST clients and inbound peers
// leaves the node the descriptors of its own files: blocks mined while the
// flood stands are still saved to "ledger.bin".
TEST(NodeStartProcessTest, AConnectionFloodLeavesDescriptorsForTheLedgerSave) {
  SKIP_UNLESS_TEST_BUILD();
  constexpr int kRestClients = 1100, kPeerAddresses = 400;  // two connections from each address
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kRestClients + 2 * kPeerAddresses + 256) GTEST_SKIP() << "the flood needs more descriptors";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  ScratchDir home;
  const uint16_t port = free_port(), rpc = free_port();
  OlvekProcess node(node_start({"--port", std::to_string(port), "--seed", "127.0.0.1:" + std::to_string(free_port()),
                                "--no-discovery", "--mine", "--threads", "1", "--rpc-port", std::to_string(rpc)}),
                    home.path, quick_node_env(), 1024);
  ASSERT_TRUE(node.started());
  HttpClient client;
  std::optional<node::rpc::StatusResponse> status;
  eventually([&] { return node.ended() || ((status = rest_status(client, rpc)) && status->chain_height >= 1); }, 20ms);
  ASSERT_FALSE(node.ended()) << node.out() << node.err();
  EXPECT_NE(node.out().find(" WARN Descriptor limit 1024: at most 704 inbound peers and 176 REST connections, 144 "
                            "descriptors kept for files and outbound peers\n"),
            std::string::npos)
      << node.out();

  std::vector<int> flood;
  for (int i = 0; i < kRestClients; ++i) flood.push_back(connect_from(htonl(INADDR_LOOPBACK), rpc));
  for (int i = 0; i < kPeerAddresses; ++i) {
    const in_addr_t from = htonl((127u << 24) | (1u + i / 250) << 8 | (1u + i % 250));
    for (int k = 0; k < 2; ++k) flood.push_back(connect_from(from, port));
  }
  EXPECT_EQ(std::count(flood.begin(), flood.end(), -1), 0);
  // Every connection is served or refused, unless the node ran out of
  // descriptors first.
  const auto starved = [&] { return (node.out() + node.err()).find("Too many open files") != std::string::npos; };
  EXPECT_TRUE(eventually(
      [&] {
        const std::string out = node.out();
        return node.ended() || starved() ||
               (out.find("[RPC] Connection limit of 176 reached") != std::string::npos &&
                occurrences(out, "Incoming connection from") >= 704);
      },
      20ms));

  // The flood stands: the next blocks are still saved.
  const fs::path ledger = home.path / ".olvek" / "ledger.bin";
  const std::string saved_before = file_bytes(ledger);
  const size_t mined_before = occurrences(node.out(), " [BLOCK] #");
  EXPECT_TRUE(eventually(
      [&] {
        return node.ended() || starved() ||
               (file_bytes(ledger) != saved_before && occurrences(node.out(), " [BLOCK] #") > mined_before + 1);
      },
      20ms));
  EXPECT_FALSE(node.ended());
  EXPECT_FALSE(starved()) << node.out() << node.err();
  for (int fd : flood) {
    if (fd >= 0) ::close(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &own);
}

// Pool mode overrides --mine and --rpc-port: no solo miner, no REST API, and
// the node listens only once the pool has sent work.
TEST(NodeStartProcessTest, PoolModeWaitsForWorkThenRunsTheNodeWithoutRestApi) {
  SKIP_UNLESS_TEST_BUILD();
  ScratchDir home;
  FakeHttpServer pool([](const FakeRequest& request) {
    if (request.target.rfind("/pool/work?address=", 0) != 0) return FakeAnswer::json("", 404);
    std::string body;
    json_write(body, WorkResp{7, std::string(64, 'a'), 1'700'000'000'000, std::string(64, 'b'), 14, 255});
    return FakeAnswer::json(body);
  });
  const std::string port = std::to_string(free_port());
  const uint16_t rpc = free_port();
  OlvekProcess node(
      {"node", "start", "--port", port, "--no-discovery", "--seed", "127.0.0.1:" + std::to_string(free_port()),
       "--mine", "--pool", pool.url(), "--threads", "1", "--rpc-port", std::to_string(rpc)},
      home.path, quick_node_env());
  ASSERT_TRUE(node.started());
  const std::string listening = "OLVEK node listening on port " + port;
  eventually([&] { return node.ended() || node.out().find(listening) != std::string::npos; }, 20ms);
  ASSERT_FALSE(node.ended()) << node.out() << node.err();

  const std::string out = node.out();
  expect_in_order(out,
                  {
                      "  Mining    : 1 threads\n",
                      log_line("Loaded state from disk \xE2\x80\x94 height: 0, accounts: 1"),
                      "Created new wallet at ",
                      " \\[POOL\\] Connecting to " + escaped(pool.url()) + "\n",
                      " \\[POOL\\] Miner address: ovk1[0-9a-f]{64}\n \\[POOL\\] Starting 1 thread\\(s\\)\\.\\.\\.\n\n",
                      " \\[POOL\\] Waiting for work from pool\\.\\.\\.\n",
                      " \\[POOL\\] Work received, starting 1 mining threads\n\n",
                      log_line(listening),
                  });
  EXPECT_EQ(out.find("[MINER]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[RPC]"), std::string::npos) << out;
  HttpClient client;
  EXPECT_FALSE(rest_status(client, rpc));
}

// A pool's failures reach the node's error stream, each said once: a pool
// nobody answers at before the first work, a pool refusing every share with
// its message, and then the same pool dropping every request while shares
// are still found.
TEST(NodeStartProcessTest, APoolThatCannotBeReachedRefusesOrVanishesIsNamedOnce) {
  SKIP_UNLESS_TEST_BUILD();
  const auto pool_node = [](const std::string& url) {
    return node_start({"--port", std::to_string(free_port()), "--no-discovery", "--seed",
                       "127.0.0.1:" + std::to_string(free_port()), "--pool", url, "--threads", "1"});
  };
  {
    SCOPED_TRACE("nobody answers");
    ScratchDir home;
    const std::string nobody = "127.0.0.1:" + std::to_string(free_port());
    OlvekProcess node(pool_node("http://" + nobody), home.path, quick_node_env());
    ASSERT_TRUE(node.started());
    const std::string failed = " [POOL] Work request failed: cannot connect to " + nobody;
    EXPECT_TRUE(eventually([&] { return node.ended() || node.err().find(failed) != std::string::npos; }, 20ms));
    EXPECT_EQ(occurrences(node.err(), " [POOL] "), 1u) << node.err();
    EXPECT_TRUE(node.out().ends_with(" [POOL] Waiting for work from pool...\n")) << node.out();
  }
  ScratchDir home;
  std::atomic<bool> gone{false};  // then the pool drops every request unanswered
  auto pool = std::make_unique<FakeHttpServer>([&gone](const FakeRequest& request) {
    if (gone) return FakeAnswer::close();
    std::string body;
    if (request.method == "GET") {
      json_write(body, WorkResp{7, std::string(64, 'a'), 1'700'000'000'000, std::string(64, 'b'), 14, 0});
    } else {
      json_write(body, ShareResp{false, false, "stale"});
    }
    return FakeAnswer::json(body);
  });
  OlvekProcess node(pool_node(pool->url()), home.path, quick_node_env());
  ASSERT_TRUE(node.started());
  // Share difficulty 0: every hash is a share, and every share is refused.
  eventually([&] { return node.ended() || pool->requests().size() >= 50; }, 20ms);
  ASSERT_FALSE(node.ended()) << node.out() << node.err();
  EXPECT_EQ(occurrences(node.err(), " [POOL] Share refused by the pool: stale\n"), 1u) << node.err();
  EXPECT_EQ(occurrences(node.err(), " [POOL] "), 1u) << node.err();

  gone = true;  // the pool goes away while the node hashes on
  const size_t seen = pool->requests().size();
  eventually([&] { return node.ended() || pool->requests().size() >= seen + 50; }, 20ms);
  const std::string err = node.err();
  const std::string where = "127.0.0.1:" + std::to_string(pool->port());
  EXPECT_EQ(occurrences(err, " [POOL] Share submit error: " + where + " closed the connection without answering\n"), 1u)
      << err;
  EXPECT_LE(occurrences(err, " [POOL] Work request failed: "), 1u) << err;
  EXPECT_EQ(occurrences(err, " [POOL] Share refused by the pool: "), 1u) << err;
}

// A full disk, through the test build's seam (core/full_disk.h): writes to
// the chain store fail with "No space left on device" while the flag file
// exists.
struct FullDisk {
  ScratchDir home;
  fs::path flag = home.path / "disk-full";
  std::vector<std::string> env = quick_node_env({"OLVEK_TEST_FULL_DISK=" + flag.string()});
  std::string silent_seed = "127.0.0.1:" + std::to_string(free_port());

  void fill() { std::ofstream(flag).put('x'); }
  void free() { fs::remove(flag); }
  std::vector<std::string> command(uint16_t rpc, bool mine) const {
    std::vector<std::string> words = {
        "--port",     std::to_string(free_port()), "--no-discovery", "--seed", silent_seed,
        "--rpc-port", std::to_string(rpc)};
    if (mine) words.insert(words.end(), {"--mine", "--threads", "1"});
    return node_start(words);
  }
};

const std::string NO_SPACE = "IO error: No space left on device: While appending to file: ";

// The store cannot be opened: the command says so and ends; the library
// never ends the process itself.
TEST(NodeStartProcessTest, AFullDiskAtStartEndsTheCommandWithTheStoresError) {
  SKIP_UNLESS_TEST_BUILD();
  FullDisk disk;
  disk.fill();
  ProcessRun run = run_olvek(disk.command(free_port(), true), disk.home.path, "", Streams::Apart, disk.env);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Failed to open RocksDB: " + NO_SPACE), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("[MINER]"), std::string::npos) << run.out;
}

// The disk fills while the node mines: the block write fails, and the node
// ends with an "Error: " line and exit status 1. Started again with room,
// it has every block it announced as mined, and the ledger of that chain.
TEST(NodeStartProcessTest, ADiskThatFillsWhileMiningEndsTheNodeAndLosesNothingStored) {
  SKIP_UNLESS_TEST_BUILD();
  FullDisk disk;
  const uint16_t rpc = free_port();
  HttpClient client;
  std::optional<node::rpc::StatusResponse> before;
  std::string mined_out;
  {
    OlvekProcess node(disk.command(rpc, true), disk.home.path, disk.env);
    ASSERT_TRUE(node.started());
    eventually([&] { return node.ended() || ((before = rest_status(client, rpc)) && before->chain_height >= 3); },
               20ms);
    ASSERT_FALSE(node.ended()) << node.out() << node.err();
    disk.fill();
    ASSERT_TRUE(eventually([&] { return node.ended(); }, 20ms));
    EXPECT_EQ(node.status(), std::optional(1));
    const std::string err = node.err();
    EXPECT_NE(err.find("Error: rocksdb put block: " + NO_SPACE), std::string::npos) << err;
    EXPECT_EQ(err.find("rejected"), std::string::npos) << err;
    mined_out = node.out();
  }
  uint64_t announced = 0;
  const std::regex found(R"( \[BLOCK\] #(\d+) )");
  for (auto at = std::sregex_iterator(mined_out.begin(), mined_out.end(), found); at != std::sregex_iterator(); ++at) {
    announced = std::stoull((*at)[1]);
  }
  std::smatch address;
  ASSERT_TRUE(std::regex_search(mined_out, address, std::regex(R"(\[MINER\] Address: (ovk1[0-9a-f]{64}))")));
  ASSERT_GE(announced, before->chain_height);

  disk.free();
  OlvekProcess again(disk.command(rpc, false), disk.home.path, disk.env);
  std::optional<node::rpc::StatusResponse> after;
  eventually([&] { return again.ended() || (after = rest_status(client, rpc)); }, 20ms);
  ASSERT_TRUE(after) << again.out() << again.err();
  EXPECT_EQ(after->chain_height, announced);
  std::optional<node::rpc::BlockResponse> block =
      testing::rest_get<node::rpc::BlockResponse>(client, rpc, "/blocks/" + std::to_string(before->chain_height));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->hash, before->best_hash);
  EXPECT_EQ(testing::rest_balance(client, rpc, address[1]), announced * core::BLOCK_REWARD);
}

}  // namespace
}  // namespace olvek::cli
