// The olvek executable: builds the main runtime, parses the command line,
// runs the one command it names and turns the outcome into the exit status.
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/bench.h"
#include "cli/command_error.h"
#include "cli/command_line.h"
#include "cli/node_start.h"
#include "cli/send_command.h"
#include "cli/status_command.h"
#include "cli/test_settings.h"
#include "cli/wallet_command.h"
#include "cli/welcome.h"
#include "core/console.h"
#include "node/async/cores.h"

namespace {

using namespace olvek::cli;
using olvek::core::end_process;
using olvek::core::write_stderr;

// The main runtime: one I/O context run by one worker thread per core the
// process may use.
// The command itself runs on the main thread; what it spawns runs on the workers.
struct Runtime {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::thread> workers;

  Runtime() {
    try {
      for (size_t i = 0; i < olvek::node::usable_cores(); ++i) {
        workers.emplace_back([this] { context.run(); });
      }
    } catch (...) {
      shut_down();
      throw;
    }
  }

  // Drops whatever is still queued and waits for the workers; plain threads
  // a command started are left to end with the process.
  void shut_down() {
    context.stop();
    for (std::thread& worker : workers) worker.join();
  }
};

CommandResult run_command(const Cli& cli, boost::asio::io_context& runtime) {
  if (!cli.command) {
    Console console = Console::standard();
    return welcome_screen(cli.testnet, console);
  }
  struct Dispatch {
    const Cli& cli;
    boost::asio::io_context& runtime;
    CommandResult operator()(const Commands::Node& node) const {
      return node_start_command(std::get<NodeAction::Start>(node.action.value), cli.testnet, runtime);
    }
    CommandResult operator()(const Commands::Wallet& wallet) const {
      if (const auto* info = std::get_if<WalletAction::Info>(&wallet.action.value)) {
        return wallet_info(cli.testnet, info->key);
      }
      return wallet_generate(cli.testnet);
    }
    CommandResult operator()(const Commands::Send& send) const {
      return send_command(cli.testnet, send.dest, send.amount, send_settings(test_settings()));
    }
    CommandResult operator()(const Commands::Status&) const { return status_command(cli.testnet); }
    CommandResult operator()(const Commands::Bench& bench) const {
      return bench_command(bench.count, bench.save, cli.testnet);
    }
  };
  return std::visit(Dispatch{cli, runtime}, cli.command->value);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Runtime* runtime = nullptr;
  try {
    runtime = new Runtime();  // lives until the process ends
  } catch (const std::exception& e) {
    write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
    end_process(1);
  }

  ParseResult parsed = Cli::parse(argc, argv);
  if (const auto* outcome = std::get_if<ParseOutcome>(&parsed)) {
    if (outcome->stream == ParseOutcome::Stream::Stdout) {
      std::fwrite(outcome->text.data(), 1, outcome->text.size(), stdout);
    } else {
      write_stderr(outcome->text);
    }
    end_process(outcome->status);
  }

  CommandResult result;
  try {
    result = run_command(std::get<Cli>(parsed), runtime->context);
  } catch (const std::exception& e) {
    // A failure that stops the command outright (for instance an unusable
    // wallet file where a key is needed): its own message, no report form.
    runtime->shut_down();
    write_stderr(std::string(e.what()) + "\n");
    end_process(1);
  }
  runtime->shut_down();
  if (!result) {
    write_stderr(result.error().line());
    end_process(result.error().exit_status);
  }
  end_process(0);
}
