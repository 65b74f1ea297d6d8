// A REST server for load tests from outside the process (bench/rest_wrk.sh):
// a node at test difficulty, served on 127.0.0.1:0. It prints the port on a
// line of its own, then the address of the chain's busiest account, and
// serves until its standard input ends.
//
//   olvek_rest_bench_server [--fixed] [--chain BLOCKS | --busy ENTRIES]
//     --fixed         every route answers the status body as it stood at the
//                     start: the ceiling of the same pipeline without the
//                     handlers
//     --chain BLOCKS  the node opens a payment chain of that many blocks
//                     (bench/payment_chain.h) instead of a fresh one
//     --busy ENTRIES  the same, with every payment to the busiest account,
//                     whose history holds ENTRIES entries
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "core/chain_params.h"
#include "core/wallet.h"
#include "node/async/log.h"
#include "node/node.h"
#include "node/rpc/chain_queries.h"
#include "node/rpc/server.h"
#include "payment_chain.h"

namespace asio = boost::asio;
using namespace olvek::node;

namespace {

rpc::Response status_body(const OlvekNode& node) {
  asio::io_context context;
  rpc::Response out;
  asio::co_spawn(context, rpc::get_status(node, {}), [&](std::exception_ptr e, rpc::Response r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  context.run();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool fixed = false;
  uint64_t blocks = 0;
  bool all_to_busiest = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--fixed") fixed = true;
    if (arg == "--chain" && i + 1 < argc) blocks = std::strtoull(argv[++i], nullptr, 10);
    if (arg == "--busy" && i + 1 < argc) {
      blocks = std::strtoull(argv[++i], nullptr, 10) / 2 + 1;
      all_to_busiest = true;
    }
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "olvek-rest-serve-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(pattern.data());
  NodeOptions options;
  options.chain_params = olvek::core::ChainParams::testing();
  options.temp_dir = dir;
  set_log_level(LogLevel::Warn);  // standard output carries the port and the address alone
  NodeConfig config;
  if (blocks > 0) {
    olvek::bench::write_payment_chain(dir / "chain.db", blocks, all_to_busiest);
    config.data_dir = dir;
  }
  OlvekNode node = OlvekNode::create(config, options);

  rpc::RestServerSeams seams;
  if (fixed) seams.fixed_answer = status_body(node);
  auto server = rpc::RestServer::bind(node, 0, std::move(seams));
  if (!server) {
    std::fprintf(stderr, "bind: %s\n", server.error().text.c_str());
    return 1;
  }
  std::printf("%u\n%s\n", (*server)->port(),
              olvek::core::address_from_pubkey(olvek::bench::payment_account(0)).c_str());
  std::fflush(stdout);
  std::thread serving([&] { (*server)->serve(); });
  char sink[64];
  while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  (*server)->stop();
  serving.join();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::fflush(stdout);
  std::_Exit(0);
}
