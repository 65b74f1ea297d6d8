// Runs the built olvek executable and checks what reaches its streams and
// its exit status.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cli/banner.h"
#include "cli_test_home.h"
#include "cli_test_process.h"
#include "cli_test_text.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "fake_http_server.h"
#include "node_process.h"
#include "test_node.h"

namespace olvek::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::FakeRequest;

// Each argument line runs in a fresh home: --version and help exit 0 with text on standard output,
// while a missing subcommand, an unknown argument or an out-of-range value exits 2 with text on
// standard error only.
TEST(OlvekProcessTest, HelpVersionAndRefusalsEndWithTheirStatus) {
  TestHome home;
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out_first_line;
    const char* err_first_line;
  } cases[] = {
      {{"--version"}, 0, "olvek 0.2.0", ""},
      {{"--help"}, 0, "OLVEK \u2014 instant CPU-only cryptocurrency", ""},
      {{"help", "node"}, 0, "Start a OLVEK P2P node", ""},
      {{"node"}, 2, "", "Start a OLVEK P2P node"},
      {{"node", "--version"}, 2, "", "error: unexpected argument '--version' found"},
      {{"node", "start", "--port", "65536"},
       2,
       "",
       "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"send", "x", "-5"}, 2, "", "error: unexpected argument '-5' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ProcessRun run = run_olvek(c.args, home.path);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(first_line(run.out), c.out_first_line);
    EXPECT_EQ(first_line(run.err), c.err_first_line);
    // Refusals by the argument parser begin with a lowercase error: and never with the Error:
    // prefix used when a command itself fails.
    EXPECT_EQ(run.err.find("Error: "), std::string::npos);
  }
  // A refused line runs no command: nothing reaches the data directory.
  EXPECT_FALSE(fs::exists(home.path / ".olvek"));
}

// The address is checked before any request and before it is shown as the
// target, so this reaches no node.
TEST(OlvekProcessTest, SendRefusesADestinationThatIsNoAddress) {
  TestHome home;
  ProcessRun run = run_olvek({"send", "ovk1abc", "2.5"}, home.path);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Invalid address: must be ovk1 + 64 hex chars (68 total)\n");
  EXPECT_EQ(run.out, "");
}

// `send` against a node of the test's own (OLVEK_TEST_NODE_URL): whatever
// the node is asked and what the user is told.
struct SendProcess {
  TestHome home;
  // A freshly generated, well-formed address, so send gets past the address check and on to the
  // amount and the node.
  std::string dest = core::Wallet::generate().address();

  // Appends the amount arguments after send and the destination, keeps standard output and error
  // apart and points the process at node_url through OLVEK_TEST_NODE_URL.
  ProcessRun run(const std::vector<std::string>& amount, const std::string& node_url) {
    std::vector<std::string> args = {"send", dest};
    args.insert(args.end(), amount.begin(), amount.end());
    return run_olvek(args, home.path, "", Streams::Apart, {"OLVEK_TEST_NODE_URL=" + node_url});
  }
};

// Standard error expected when refusing_node rejects a payment: the node's message behind a
// Rejected by node: prefix.
const char* const kSendRefusal = "Rejected by node: Insufficient balance: have 0 \u00b5OVK, need 2500001 \u00b5OVK\n";

// Answers every GET with JSON null and every other request with status 400 and a result whose
// accepted is false, carrying the message kSendRefusal expects.
FakeAnswer refusing_node(const FakeRequest& request) {
  if (request.method == "GET") return FakeAnswer::json("null");
  return FakeAnswer::json(
      "{\"hash\":\"h\",\"accepted\":false,\"message\":\"Insufficient balance: have 0 \u00b5OVK, need 2500001 "
      "\u00b5OVK\"}",
      400);
}

TEST(OlvekProcessTest, SendRefusesAmountsThatCannotBeSentWithStatusTwo) {
  SKIP_UNLESS_TEST_BUILD();
  SendProcess send;
  FakeHttpServer node(refusing_node);
  const std::string positive = "must be more than 0 OVK", finite = "not a finite number";
  const std::string part_of_a_unit = "more than six decimals: the smallest unit is 0.000001 OVK (1 \u00b5OVK)";
  const struct {
    std::vector<std::string> amount;
    std::string err_first_line;
  } cases[] = {
      {{"--", "-5"}, "Error: Invalid amount -5: " + positive},
      {{"0"}, "Error: Invalid amount 0: " + positive},
      {{"nan"}, "Error: Invalid amount nan: " + finite},
      {{"inf"}, "Error: Invalid amount inf: " + finite},
      {{"0.0000005"}, "Error: Invalid amount 0.0000005: " + part_of_a_unit},
      {{"1.0000001"}, "Error: Invalid amount 1.0000001: " + part_of_a_unit},
      {{"0.0000015"}, "Error: Invalid amount 0.0000015: " + part_of_a_unit},
      {{"1e20"},
       "Error: Invalid amount 1e20: too large: the count of \u00b5OVK must be below 2^64 "
       "(18446744073709.551616 OVK)"},
      {{"five"}, "error: invalid value 'five' for '<AMOUNT>': invalid float literal"},
  };
  // The -- ends option parsing so -5 arrives as the amount; 1e20 OVK is 10^26 µOVK, above 2^64
  // (about 1.8·10^19); five fails in the argument parser and the others in the command, but every
  // case exits 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount.back());
    ProcessRun run = send.run(c.amount, node.url());
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(first_line(run.err), c.err_first_line);
    EXPECT_EQ(run.out, "");
  }
  // Every amount is refused before any request reaches the node and before a wallet file is
  // written.
  EXPECT_TRUE(node.requests().empty());
  EXPECT_FALSE(fs::exists(send.home.path / ".olvek" / "wallet.key"));
}

// The amount typed is the amount posted, to the µOVK.
TEST(OlvekProcessTest, SendPostsTheAmountTypedExactly) {
  SKIP_UNLESS_TEST_BUILD();
  SendProcess send;
  FakeHttpServer node(refusing_node);
  const struct {
    std::string typed;
    uint64_t micro;
  } cases[] = {{"1.005", 1'005'000}, {"0.000001", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const size_t asked = node.requests().size();
    ProcessRun run = send.run({c.typed}, node.url());
    EXPECT_EQ(run.status, 1) << run.err;  // the node refuses it
    std::vector<FakeRequest> requests = node.requests();
    // Each run adds two requests, a GET and then the POST, so the last request holds the
    // serialized transaction to compare.
    ASSERT_EQ(requests.size(), asked + 2);
    auto tx = core::Transaction::deserialize(requests.back().body);
    ASSERT_TRUE(tx) << requests.back().body;
    EXPECT_EQ(tx->amount, c.micro);
  }
}

// A payment that was not taken ends with status 1: no node, a node that
// refuses it, a node that drops the submission.
TEST(OlvekProcessTest, SendThatIsNotTakenExitsOne) {
  SKIP_UNLESS_TEST_BUILD();
  SendProcess send;
  std::string gone;
  {
    FakeHttpServer stopped(refusing_node);
    // The server is destroyed at the end of this block, so gone is the URL of a port nobody
    // listens on any more.
    gone = stopped.url();
  }
  FakeHttpServer refusing(refusing_node);
  FakeHttpServer dropping([](const FakeRequest& request) {
    return request.method == "GET" ? FakeAnswer::json("null") : FakeAnswer::close();
  });
  const std::string dropped_where = "127.0.0.1:" + std::to_string(dropping.port());
  const struct {
    const char* name;
    std::string url, err;
    bool built;
  } cases[] = {
      {"no node", gone,
       "Error: cannot reach node RPC at " + gone +
           ". Is the node running? send needs its REST API: start the node with --rpc-port " +
           gone.substr(gone.rfind(':') + 1) + "\n",
       false},
      {"refused", refusing.url(), kSendRefusal, true},
      {"dropped", dropping.url(),
       "Failed to submit to node: " + dropped_where + " closed the connection without answering\n", true},
  };
  // Every case prints the amount, destination and From address; only a reachable node leads to
  // Transaction created, no case prints Broadcasted, and the no-node message suggests --rpc-port
  // with the port after the last colon of gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRun run = send.run({"2.5"}, c.url);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_NE(run.out.find("Sending 2.5 OVK (2500000 \u00b5OVK) to " + send.dest + "\nFrom: ovk1"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Transaction created: ") != std::string::npos, c.built) << run.out;
    EXPECT_EQ(run.out.find("Broadcasted"), std::string::npos) << run.out;
  }
  // Only one send went to refusing, and it took one GET and one POST.
  EXPECT_EQ(refusing.requests().size(), 2u);
}

// wallet generate writes wallet.key with mode 0600; a second generate refuses, leaves the file
// byte for byte as it was and prints one error line; a key file holding only {} fails to parse
// with status 1.
TEST(OlvekProcessTest, WalletCommandsReportThroughTheEntry) {
  TestHome home;
  fs::path file = home.path / ".olvek" / "wallet.key";

  ProcessRun generated = run_olvek({"wallet", "generate"}, home.path);
  EXPECT_EQ(generated.status, 0) << generated.err;
  EXPECT_EQ(generated.err, "");
  EXPECT_EQ(first_line(generated.out), "Wallet generated!");
  EXPECT_EQ(mode_of(file), 0600u);
  // The second output line: Address: , the 68-character address and its newline, which wallet info
  // must print first.
  const std::string address_line =
      generated.out.substr(generated.out.find('\n') + 1, std::string("Address: ").size() + 68 + 1);

  ProcessRun shown = run_olvek({"wallet", "info"}, home.path);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out.substr(0, address_line.size()), address_line);

  const std::string before = file_bytes(file);
  ProcessRun again = run_olvek({"wallet", "generate"}, home.path);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err.rfind("Error: A wallet already exists at " + file.string(), 0), 0u) << again.err;
  // The refusal is exactly one line.
  EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1);
  EXPECT_EQ(file_bytes(file), before);

  fs::path corrupt = home.path / "corrupt.key";
  std::ofstream(corrupt) << "{}";
  ProcessRun refused = run_olvek({"wallet", "info", "--key", corrupt.string()}, home.path);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: Failed to parse wallet file " + corrupt.string() +
                             ": missing field `private_key_hex` at line 1 column 2\n");
}

// Each failure to reach a file, a directory or a port says which, and why:
// the last line on standard error, exit status 1, through the executable.
TEST(OlvekProcessTest, ErrorsNameWhatFailedAndWhere) {
  SKIP_UNLESS_TEST_BUILD();
  TestHome home;
  // A home whose data directory cannot be made, also by root: a file is in the way.
  const fs::path file_home = home.path / "h1";
  fs::create_directories(file_home);
  std::ofstream(file_home / ".olvek") << "not a directory";
  const fs::path data_dir = home.path / ".olvek";
  // Port 0, no discovery and a single seed at a port from free_port(); the same arguments are the
  // refused start in two cases below.
  const std::vector<std::string> quiet_node = {
      "node", "start", "--port", "0", "--no-discovery", "--seed", "127.0.0.1:" + std::to_string(free_port())};
  // A node that holds the data directory of `home`.
  OlvekProcess holder(quiet_node, home.path, testing::quick_node_env());
  // Waits until the holder exits or reports it listens; the assertion stops the test if it exited,
  // since the in-use case needs it running.
  testing::eventually([&] { return holder.ended() || holder.out().find(" listening on port ") != std::string::npos; });
  ASSERT_FALSE(holder.ended()) << holder.out() << holder.err();
  fs::create_directories(home.path / "h2" / ".olvek" / "wallet.key");  // a wallet path that is a directory
  fs::create_directories(home.path / "h3" / ".olvek");
  // A wallet file that is not JSON, read by the welcome screen that an empty argument list opens.
  std::ofstream(home.path / "h3" / ".olvek" / "wallet.key") << "nope";

  const struct {
    const char* name;
    std::vector<std::string> args;
    fs::path home;
    std::string last_line;
  } cases[] = {
      {"node start, data directory not writable", quiet_node, file_home,
       "Failed to create data directory " + (file_home / ".olvek").string() + ": Not a directory (os error 20)"},
      {"node start, data directory in use", quiet_node, home.path,
       "Failed to open RocksDB: the data directory " + data_dir.string() + " is in use by another node (process " +
           std::to_string(holder.pid()) + " holds its chain store " + (data_dir / "chain.db").string() +
           "); one data directory serves one node at a time"},
      {"wallet generate",
       {"wallet", "generate"},
       file_home,
       "Error: Failed to create directory " + (file_home / ".olvek").string() + ": File exists (os error 17)"},
      {"wallet info",
       {"wallet", "info"},
       home.path / "h2",
       "Error: Failed to read wallet file " + (home.path / "h2" / ".olvek" / "wallet.key").string() +
           ": Is a directory (os error 21)"},
      {"a corrupt wallet at the welcome screen",
       {},
       home.path / "h3",
       "Error: Failed to parse wallet file " + (home.path / "h3" / ".olvek" / "wallet.key").string() +
           ": expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRun run = run_olvek(c.args, c.home, "", Streams::Apart, testing::quick_node_env());
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_FALSE(run.err.empty());
    // Searching from size()-2 skips the final newline, so start is the newline before the last
    // line, or npos when standard error holds one line only.
    const size_t start = run.err.rfind('\n', run.err.size() - 2);
    EXPECT_EQ(run.err.substr(start == std::string::npos ? 0 : start + 1), c.last_line + "\n") << run.err;
  }
  EXPECT_FALSE(holder.ended()) << holder.err();  // the node in use was not disturbed
}

// Standard output is block-buffered into a pipe or file and standard error
// is not: the error line must still come after what was printed before it.
TEST(OlvekProcessTest, AnErrorLineFollowsWhatWasPrintedBeforeItOnASharedFile) {
  TestHome home;
  fs::create_directories(home.path / ".olvek");
  std::ofstream(home.path / ".olvek" / "wallet.key") << "{}";
  // Streams::OneFile sends both streams into one file, whose text run.out holds: the banner
  // printed before the failure has to come out ahead of the error line.
  ProcessRun run = run_olvek({}, home.path, "", Streams::OneFile);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, banner(false) + " v0.2.0 · OVK · Instant Transactions · CPU Only\n\n" +
                         "Error: Failed to parse wallet file " + (home.path / ".olvek" / "wallet.key").string() +
                         ": missing field `private_key_hex` at line 1 column 2\n");
}

TEST(OlvekProcessTest, BenchRefusesAZeroCountBeforeAnyOutput) {
  // Even with --save, a zero --count stops before any output and before the data directory is
  // created.
  TestHome home;
  ProcessRun run = run_olvek({"bench", "--count", "0", "--save"}, home.path);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: --count must be at least 1: a benchmark needs one timed run\n");
  EXPECT_FALSE(fs::exists(home.path / ".olvek"));
}

}  // namespace
}  // namespace olvek::cli
