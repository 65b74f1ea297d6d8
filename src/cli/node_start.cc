#include "cli/node_start.h"

#include <signal.h>
#include <string.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include "cli/banner.h"
#include "cli/companion_tasks.h"
#include "cli/data_dir.h"
#include "cli/formatted.h"
#include "cli/pool_client.h"
#include "cli/solo_miner.h"
#include "cli/test_settings.h"
#include "core/chain_params.h"
#include "node/async/log.h"
#include "node/rpc/server.h"
#include "node/run/node_run.h"

namespace olvek::cli {

namespace {

// " " and 45 × "─".
std::string rule() { return " " + repeated("\xE2\x94\x80", 45) + "\n"; }

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string joined(const std::vector<std::string>& texts, const char* separator) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// Left running for the life of the process: never destroyed, so none of its
// threads is ever stopped or joined, also when the command returns.
template <typename T>
void keep_running(T parts) {
  static_cast<void>(new T(std::move(parts)));
}

// Solo mode: its miner's found blocks go through the chain change on the
// main runtime.
void start_solo_mode(const node::OlvekNode& node, boost::asio::io_context& runtime, bool testnet, uint32_t threads) {
  const core::Wallet wallet = load_or_create_wallet(testnet, stdout);
  const uint32_t difficulty = node.chain->lock_shared_blocking()->difficulty;
  print(solo_mining_lines(threads, wallet.address(), difficulty));
  keep_running(start_solo_miner(node, runtime, wallet.public_key(), threads));
}

void start_pool_mode(const NodeAction::Start& options, bool testnet) {
  const core::Wallet wallet = load_or_create_wallet(testnet, stdout);
  PoolOptions pool{.pool_url = *options.pool,
                   .address = options.address,
                   .pubkey = options.pubkey,
                   .worker = options.worker,
                   .threads = options.threads};
  std::unique_ptr<PoolClient> client = start_pool_client(pool, wallet);
  static_cast<void>(client.release());  // runs for the life of the process
}

// The REST server bound to 127.0.0.1:port, or the error that ends the
// command: a node asked for an API it cannot serve does not run without it.
core::Expected<std::unique_ptr<node::rpc::RestServer>, CommandError> bind_rpc(const node::OlvekNode& node,
                                                                              uint16_t port) {
  node::IoResult<std::unique_ptr<node::rpc::RestServer>> server = node::IoError{};
  try {
    server = node::rpc::RestServer::bind(node, port);
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  if (!server) {
    return CommandError{
        formatted("cannot serve the REST API on 127.0.0.1:%u: ", static_cast<unsigned>(port)) + server.error().text,
        {}};
  }
  return std::move(*server);
}

// Serves the bound REST server from its own thread, then says so.
void start_rpc(std::unique_ptr<node::rpc::RestServer> server) {
  const uint16_t port = server->port();
  try {
    node::rpc::serve_on_rpc_thread(std::move(server));
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  print(rpc_line(port));
}

// Signals that ask a running node to stop: Ctrl-C, kill, a closed terminal.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// How the node's run ended: the error that stopped it, or the signal that
// asked it to stop.
using RunEnd = std::variant<node::IoError, int>;

// Runs the node on the main runtime and waits on the calling thread until
// its run ends with the error that stopped it or a stop signal arrives,
// whichever comes first. Once a signal has come, the next one has its
// default action again, so a stop that hangs can still be cut short.
RunEnd run_until_asked_to_stop(const node::OlvekNode& node, boost::asio::io_context& runtime) {
  auto end = std::make_shared<std::promise<RunEnd>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Lives as long as the process: a wait still pending when the run ends
  // never outlives it.
  auto* signals = new boost::asio::signal_set(runtime);
  for (int signal : kStopSignals) signals->add(signal);
  signals->async_wait([signals, end, ended](const boost::system::error_code& error, int signal) {
    if (error) return;
    boost::system::error_code ignored;
    signals->clear(ignored);
    if (!ended->exchange(true)) end->set_value(signal);
  });
  boost::asio::co_spawn(runtime, node::run_node(node), [end, ended](std::exception_ptr thrown, node::IoError error) {
    if (ended->exchange(true)) return;
    if (thrown) {
      end->set_exception(thrown);
    } else {
      end->set_value(std::move(error));
    }
  });
  return end->get_future().get();
}

// What every stop does before the process ends: "ledger.bin" and
// "mempool.bin" saved and the saves waited for (node::save_for_stop), then
// the status file written with the figures at the end.
void stop_node(const node::OlvekNode& node, boost::asio::io_context& runtime, const std::optional<StatusFile>& status) {
  node::save_for_stop(node);
  if (status) write_status_file_now(runtime, node, *status);
}

// Runs the node until it stops: with the error that ended its run, which
// is returned, or on a stop signal, after which the process ends as that
// signal ends it.
CommandResult run_until_stopped(const node::OlvekNode& node, boost::asio::io_context& runtime,
                                const std::optional<StatusFile>& status) {
  const RunEnd end = run_until_asked_to_stop(node, runtime);
  if (const int* signal = std::get_if<int>(&end)) {
    node::log_info(std::string("Stopping on SIG") + ::sigabbrev_np(*signal) +
                   ": saving the ledger, the pending transactions and the status file");
    stop_node(node, runtime, status);
    std::fflush(stdout);
    std::fflush(stderr);
    ::raise(*signal);
  }
  stop_node(node, runtime, status);
  return CommandError{std::get<node::IoError>(end).text, {}};
}

// The descriptor limit raised as far as it goes, and the connection limits
// sized from it: with a low limit they are lowered, and one line says so.
node::NodeOptions sized_for_descriptors(node::NodeOptions options) {
  const uint64_t limit = node::raise_descriptor_limit();
  const node::ConnectionLimits limits = node::size_connection_limits(limit);
  if (limits.reduced) node::log_warn(node::connection_limits_line(limit, limits));
  options.max_inbound_peers = limits.inbound_peers;
  options.max_rest_connections = limits.rest_connections;
  return options;
}

}  // namespace

MiningMode mining_mode(const NodeAction::Start& options) {
  if (options.pool) return MiningMode::Pool;
  return options.mine ? MiningMode::Solo : MiningMode::None;
}

node::NodeConfig node_config(const NodeAction::Start& options, std::filesystem::path data_dir) {
  std::optional<std::vector<node::SocketAddr>> seeds;
  if (!options.seed.empty()) seeds = seed_addresses(options.seed);
  return node::NodeConfig{.seeds = std::move(seeds),
                          .data_dir = std::move(data_dir),
                          .port = options.port,
                          .discovery = !options.no_discovery};
}

std::string node_banner(const NodeAction::Start& options, bool testnet) {
  std::string text = banner(testnet);
  text += " OLVEK Node \xE2\x80\x94 Vizer oz Uvizevover Oviva\n";
  text += rule();
  text += "  Network   : testnet\n";
  text += formatted("  Listen    : 0.0.0.0:%u\n", static_cast<unsigned>(options.port));
  text += std::string("  Discovery : ") + (options.no_discovery ? "disabled" : "UDP broadcast") + "\n";
  if (!options.seed.empty()) text += "  Seeds     : " + joined(options.seed, ", ") + "\n";
  if (options.mine) text += formatted("  Mining    : %u threads\n", options.threads);
  text += rule();
  text += "\n";
  return text;
}

std::string solo_mining_lines(uint32_t threads, const std::string& address, uint32_t difficulty) {
  return formatted(" [MINER] Starting %u mining threads...\n", threads) + " [MINER] Address: " + address + "\n" +
         formatted(" [MINER] Difficulty: %u bits\n", difficulty) +
         " [MINER] Waiting for initial sync before mining...\n\n";
}

std::string rpc_line(uint16_t port) {
  return formatted(" [RPC] REST API enabled on port %u (dedicated runtime)\n", static_cast<unsigned>(port));
}

CommandResult node_start_command(const NodeAction::Start& options, bool testnet, boost::asio::io_context& runtime) {
  node::set_log_level(node::LogLevel::Info);
  print(node_banner(options, testnet));
  for (const std::string& line : unusable_seed_lines(options.seed)) node::log_warn(line);
  const std::filesystem::path data_dir = get_data_dir(testnet);
  node::OlvekNode node =
      node::OlvekNode::create(node_config(options, data_dir), sized_for_descriptors(node_options(test_settings())));

  const MiningMode mode = mining_mode(options);
  // Outside pool mode the status file is this run's from the start on.
  std::optional<StatusFile> status;
  if (mode != MiningMode::Pool) {
    status = StatusFile::starting_now(node, data_dir / "node-state.json");
    write_status_file_now(runtime, node, *status);
  }
  // The REST port is bound before anything mines, so a port that cannot be
  // had ends the command before the first block.
  std::unique_ptr<node::rpc::RestServer> rest;
  if (mode != MiningMode::Pool && options.rpc_port) {
    auto bound = bind_rpc(node, *options.rpc_port);
    if (!bound) return bound.error();
    rest = std::move(*bound);
  }
  if (mode == MiningMode::Pool) {
    start_pool_mode(options, testnet);
  } else {
    if (mode == MiningMode::Solo) start_solo_mode(node, runtime, testnet, options.threads);
    start_heartbeat_task(runtime, node, *status);
    if (rest) start_rpc(std::move(rest));
  }
  return run_until_stopped(node, runtime, status);
}

}  // namespace olvek::cli
