// A REST server for load tests from outside the process (bench/rest_wrk.sh):
// a node on a temporary store at test difficulty, served on 127.0.0.1:0.
// It prints the port on a line of its own and serves until its standard
// input ends.
//
//   olvek_rest_bench_server           the real routes
//   olvek_rest_bench_server --fixed   every route answers the status body as
//                                     it stood at the start: the ceiling of
//                                     the same pipeline without the handlers
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "core/chain_params.h"
#include "node/node.h"
#include "node/rpc/chain_queries.h"
#include "node/rpc/server.h"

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
  bool fixed = argc > 1 && std::string_view(argv[1]) == "--fixed";
  std::string pattern = (std::filesystem::temp_directory_path() / "olvek-rest-serve-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(pattern.data());
  NodeOptions options;
  options.chain_params = olvek::core::ChainParams::testing();
  options.temp_dir = dir;
  OlvekNode node = OlvekNode::create(NodeConfig{}, options);

  rpc::RestServerSeams seams;
  if (fixed) seams.fixed_answer = status_body(node);
  auto server = rpc::RestServer::bind(node, 0, std::move(seams));
  if (!server) {
    std::fprintf(stderr, "bind: %s\n", server.error().text.c_str());
    return 1;
  }
  std::printf("%u\n", (*server)->port());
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
