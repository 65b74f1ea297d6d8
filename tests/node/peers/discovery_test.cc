#include "node/peers/discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "node/async/log.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

const std::string kProbe(DISCOVERY_PROBE);

SocketAddr loopback(uint16_t port) { return {IpAddr::v4({127, 0, 0, 1}), port}; }

udp::endpoint endpoint_of(const SocketAddr& addr) { return {asio::ip::make_address_v4(to_string(addr.ip)), addr.port}; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines at `level` whose message is `message` (the level may be coloured).
size_t count_lines(const std::vector<std::string>& lines, const std::string& level, const std::string& message) {
  size_t n = 0;
  for (const std::string& line : lines) {
    n += line.find(level) != std::string::npos && line.ends_with(" " + message);
  }
  return n;
}

// A responder on 127.0.0.1 port 0, driven by the test's own thread, with the
// log captured at DEBUG. A stuck run fails the test instead of hanging it.
// Google Test reports failures on standard output too, so a failing test
// shows what was captured.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_level(LogLevel::Debug);
    ::testing::internal::CaptureStdout();
    watchdog_.expires_after(std::chrono::seconds(30));
    watchdog_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      stuck_ = true;
      ctx_.stop();
    });
  }

  void TearDown() override {
    ctx_.stop();
    if (!log_taken_) take_log();
    set_log_level(LogLevel::Info);
    EXPECT_FALSE(stuck_) << "the responder did not answer";
    if (HasFailure()) std::cerr << "captured output:\n" << captured_;
  }

  // Starts a responder for TCP port tcp_port on `bind` and runs until it listens or ends.
  void start(uint16_t tcp_port, SocketAddr bind = loopback(0)) {
    DiscoveryOptions options{bind, [this](const SocketAddr& bound) { bound_ = bound; }};
    asio::co_spawn(ctx_, run_discovery_listener(tcp_port, options), [this](std::exception_ptr e, IoError error) {
      if (e) std::rethrow_exception(e);
      ended_ = error;
    });
    while (!bound_ && !ended_ && !ctx_.stopped()) ctx_.run_one();
  }

  // Runs the responder until `client` holds a datagram, then lets it finish what it had begun.
  void run_until_answered(udp::socket& client) {
    while (client.available() == 0 && !ctx_.stopped()) ctx_.run_one();
    ctx_.poll();
  }

  udp::socket client() {
    udp::socket socket(ctx_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return socket;
  }

  // Every datagram waiting in the socket.
  static std::vector<std::string> received(udp::socket& socket) {
    std::vector<std::string> datagrams;
    while (socket.available() > 0) {
      std::string buffer(512, '\0');
      size_t n = socket.receive(asio::buffer(buffer));
      datagrams.push_back(buffer.substr(0, n));
    }
    return datagrams;
  }

  std::vector<std::string> take_log() {
    log_taken_ = true;
    captured_ = ::testing::internal::GetCapturedStdout();
    return lines_of(captured_);
  }

  asio::io_context ctx_;
  asio::steady_timer watchdog_{ctx_};
  std::optional<SocketAddr> bound_;
  std::optional<IoError> ended_;
  bool log_taken_ = false;
  std::string captured_;
  bool stuck_ = false;
};

// One client sends the case's datagrams, then a second one a probe of its own.
// The responder handles datagrams in order and answers before it reads on, so
// once the second client has its answer every answer to the first one has been
// sent, and what the first one holds is all it will ever get.
TEST_F(DiscoveryTest, AnswersExactlyTheProbeAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> datagrams;
    size_t answers;
  };
  const std::string probe_then_more = kProbe + std::string(300 - kProbe.size(), 'x');
  const std::vector<Case> cases = {
      {"the probe", {kProbe}, 1},
      {"two probes from one source, two answers", {kProbe, kProbe}, 2},
      {"other 15 bytes", {"OLVEK_DISCOVERX"}, 0},
      {"the probe in lower case", {"olvek_discovery"}, 0},
      {"the probe with a sixteenth byte", {kProbe + "!"}, 0},
      {"the probe with a line end", {kProbe + "\n"}, 0},
      {"the probe with a terminator", {kProbe + std::string(1, '\0')}, 0},
      {"the probe less its last byte", {kProbe.substr(0, 14)}, 0},
      {"an empty datagram", {""}, 0},
      {"300 bytes opening with the probe, cut to 256", {probe_then_more}, 0},
      {"ignored datagrams around a probe", {"x", kProbe, probe_then_more}, 1},
  };
  const uint16_t tcp_port = 9000;
  start(tcp_port);
  ASSERT_TRUE(bound_.has_value());
  udp::socket asker = client();
  udp::socket last = client();
  std::vector<std::vector<std::string>> asker_got, last_got;
  for (const Case& c : cases) {
    for (const std::string& d : c.datagrams) asker.send_to(asio::buffer(d), endpoint_of(*bound_));
    last.send_to(asio::buffer(kProbe), endpoint_of(*bound_));
    run_until_answered(last);
    last_got.push_back(received(last));
    asker_got.push_back(received(asker));
  }
  std::vector<std::string> log = take_log();

  EXPECT_FALSE(ended_.has_value());
  size_t answers = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(last_got[i], std::vector<std::string>{"OLVEK_NODE:9000"}) << cases[i].name;
    EXPECT_EQ(asker_got[i], std::vector<std::string>(cases[i].answers, "OLVEK_NODE:9000")) << cases[i].name;
    answers += cases[i].answers;
  }
  // One line at start, then one per answer, none for what was ignored.
  const std::string asker_addr = to_string(loopback(asker.local_endpoint().port()));
  const std::string last_addr = to_string(loopback(last.local_endpoint().port()));
  EXPECT_EQ(log.size(), 1 + answers + cases.size());
  EXPECT_EQ(count_lines(log, "DEBUG", "UDP discovery listener on port " + std::to_string(bound_->port)), 1u);
  EXPECT_EQ(count_lines(log, "DEBUG", "Responded to discovery from " + asker_addr), answers);
  EXPECT_EQ(count_lines(log, "DEBUG", "Responded to discovery from " + last_addr), cases.size());
}

TEST_F(DiscoveryTest, AnswerCarriesTheTcpPortNotTheDiscoveryPort) {
  for (uint16_t tcp_port : {uint16_t{8333}, uint16_t{1}, uint16_t{65535}}) {
    bound_.reset();
    start(tcp_port);
    ASSERT_TRUE(bound_.has_value());
    udp::socket asker = client();
    asker.send_to(asio::buffer(kProbe), endpoint_of(*bound_));
    run_until_answered(asker);
    EXPECT_EQ(received(asker), std::vector<std::string>{"OLVEK_NODE:" + std::to_string(tcp_port)});
  }
}

// A second responder on a port already held ends at once with the bind error,
// which the discovery task logs once; the first responder goes on answering.
TEST_F(DiscoveryTest, TaskLogsABindFailureAndEnds) {
  start(9000);
  ASSERT_TRUE(bound_.has_value());
  bool task_ended = false;
  asio::co_spawn(ctx_, run_discovery_task(9001, {*bound_, {}}), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    task_ended = true;
  });
  while (!task_ended && !ctx_.stopped()) ctx_.run_one();
  EXPECT_TRUE(task_ended);

  udp::socket asker = client();
  asker.send_to(asio::buffer(kProbe), endpoint_of(*bound_));
  run_until_answered(asker);
  EXPECT_EQ(received(asker), std::vector<std::string>{"OLVEK_NODE:9000"});

  std::vector<std::string> log = take_log();
  EXPECT_EQ(count_lines(log, "WARN", "Discovery listener error: Address already in use (os error 98)"), 1u);
}

TEST(DiscoveryDefaultsTest, ProductionBindsAllIpv4InterfacesOnTheFixedPort) {
  EXPECT_EQ(to_string(DiscoveryOptions{}.bind), "0.0.0.0:8334");
}

}  // namespace
}  // namespace olvek::node
