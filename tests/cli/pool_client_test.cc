#include "cli/pool_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "captured_file.h"
#include "cli/mining.h"
#include "cli/pool_protocol.h"
#include "core/block.h"
#include "core/blockchain.h"
#include "core/bytes.h"
#include "core/eventually.h"
#include "core/hash.h"
#include "core/json.h"
#include "fake_http_server.h"

namespace olvek::cli {
namespace {

using core::testing::eventually;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::TestCertificate;
using namespace std::chrono_literals;

const std::string kPrevHash = std::string(62, '0') + "ab";
const std::string kPoolKey = "11" + std::string(60, '2') + "33";

WorkResp work(uint64_t index, uint32_t share_difficulty, std::string prev_hash = kPrevHash) {
  return {index, std::move(prev_hash), 1'700'000'000'000 + index, kPoolKey, 14, share_difficulty};
}

template <class T>
std::string json(const T& value) {
  std::string out;
  json_write(out, value);
  return out;
}

// A mining pool: serves the current work and answers shares with the
// current verdict; either answer can be replaced while the client runs.
struct FakePool {
  std::mutex mutex;
  std::function<FakeAnswer(size_t)> work_answer;   // by the number of the work request, from 1
  std::function<FakeAnswer(size_t)> share_answer;  // by the number of the share, from 1
  size_t work_requests = 0, share_requests = 0;
  std::unique_ptr<FakeHttpServer> server;

  explicit FakePool(const TestCertificate* tls = nullptr) {
    serve_work(work(7, 0));
    answer_shares(FakeAnswer::json(json(ShareResp{true, false, "ok"})));
    server = std::make_unique<FakeHttpServer>(
        [this](const FakeRequest& r) {
          std::lock_guard lock(mutex);
          if (r.method == "GET" && r.target.rfind("/pool/work?", 0) == 0) return work_answer(++work_requests);
          if (r.method == "POST" && r.target == "/pool/share") return share_answer(++share_requests);
          return FakeAnswer::json("", 404);
        },
        tls);
  }
  void serve_work(const WorkResp& w) { serve_work_answer(FakeAnswer::json(json(w))); }
  void serve_work_answer(FakeAnswer a) {
    std::lock_guard lock(mutex);
    work_answer = [a](size_t) { return a; };
  }
  void answer_shares(FakeAnswer a) {
    std::lock_guard lock(mutex);
    share_answer = [a](size_t) { return a; };
  }
  std::vector<FakeRequest> shares() const {
    std::vector<FakeRequest> out;
    for (auto& r : server->requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }
  size_t work_count() {
    std::lock_guard lock(mutex);
    return work_requests;
  }
  // Waits until `more` further work requests arrived.
  void wait_polls(size_t more) {
    size_t target = work_count() + more;
    eventually([&] { return work_count() >= target; });
  }
  ShareMsg share(const FakeRequest& r) const {
    ShareMsg s;
    core::JsonError error;
    EXPECT_TRUE(core::json_decode(r.body, s, error)) << r.body;
    return s;
  }
};

PoolTuning quick() {
  PoolTuning t;
  t.poll_period = 20ms;
  t.stats_period = 50ms;
  t.first_work_check = 5ms;
  t.idle_check = 5ms;
  t.share_queue_capacity = 1 << 20;
  t.http.connect_timeout = 10s;
  t.http.write_timeout = 10s;
  t.http.read_timeout = 10s;
  return t;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class PoolClientTest : public ::testing::Test {
 protected:
  core::Wallet wallet = core::Wallet::generate();
  Captured out, err;

  PoolOptions options(const FakePool& pool, uint32_t threads) {
    return {pool.server->url(), std::nullopt, std::nullopt, "rig-1", threads};
  }
};

TEST_F(PoolClientTest, SharesCarryTheirExactKeysInTheOrderFound) {
  FakePool pool;
  {
    auto client = start_pool_client(options(pool, 2), wallet, quick(), out.file, err.file);
    eventually([&] { return client->accepted_shares() >= 40; });
  }
  std::string address = wallet.address();
  auto requests = pool.server->requests();
  ASSERT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().target, "/pool/work?address=" + address);

  // Each thread's shares come in the order of its nonces, none lost.
  std::map<uint64_t, uint64_t> next_of_thread = {{starting_nonce(0, 2), 0}, {starting_nonce(1, 2), 0}};
  for (auto& [start, next] : next_of_thread) next = start;
  for (const FakeRequest& r : pool.shares()) {
    EXPECT_EQ(r.content_type, "application/json");
    ShareMsg s = pool.share(r);
    EXPECT_EQ(r.body, json(ShareMsg{address, core::to_hex(wallet.public_key()), "rig-1", s.nonce, 7, 1'700'000'000'007,
                                    kPrevHash}));
    uint64_t& next =
        s.nonce < starting_nonce(1, 2) ? next_of_thread[starting_nonce(0, 2)] : next_of_thread[starting_nonce(1, 2)];
    EXPECT_EQ(s.nonce, next);
    next = s.nonce + 1;
  }
  std::string shown = out.text();
  EXPECT_EQ(shown.rfind(" [POOL] Connecting to " + pool.server->url() + "\n [POOL] Miner address: " + address +
                            "\n [POOL] Starting 2 thread(s)...\n\n [POOL] Waiting for work from pool...\n"
                            " [POOL] Work received, starting 2 mining threads\n\n",
                        0),
            0u)
      << shown;
  EXPECT_NE(shown.find("\n [POOL] Share #1 accepted (block #7)\n"), std::string::npos);
  EXPECT_NE(shown.find("\n [POOL] Share #40 accepted (block #7)\n"), std::string::npos);
  EXPECT_EQ(err.text(), "");
}

TEST_F(PoolClientTest, SharesMeetTheShareDifficultyOfTheHeaderTheWorkDescribes) {
  FakePool pool;
  pool.serve_work(work(9, 4));
  pool.answer_shares(FakeAnswer::json(json(ShareResp{true, true, "block!"})));
  {
    auto client = start_pool_client(options(pool, 1), wallet, quick(), out.file, err.file);
    eventually([&] { return client->accepted_shares() >= 3; });
  }
  core::Block header;
  header.index = 9;
  header.prev_hash = *core::hash32_from_hex(kPrevHash);
  header.timestamp = 1'700'000'000'009;
  header.miner = *core::hash32_from_hex(kPoolKey);
  header.reward = core::BLOCK_REWARD;
  auto shares = pool.shares();
  ASSERT_GE(shares.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    header.nonce = pool.share(shares[i]).nonce;
    EXPECT_TRUE(core::meets_difficulty(header.hash_header(), 4)) << header.nonce;
  }
  EXPECT_NE(out.text().find("\n [POOL] \u2605 BLOCK FOUND! #9 (share #3)\n"), std::string::npos);
}

TEST_F(PoolClientTest, HashingThreadsAdoptOnlyWorkOfAnotherBlockIndex) {
  FakePool pool;
  pool.serve_work(work(0, 0));  // the pool has nothing to mine yet
  auto client = start_pool_client(options(pool, 2), wallet, quick(), out.file, err.file);
  pool.wait_polls(3);
  EXPECT_EQ(client->hashes(), 0u);

  pool.serve_work(work(5, 0));
  // Both threads have adopted block 5 once each has sent a share of it (their
  // nonces lie in their own halves), however slowly the second one looks.
  eventually([&] {
    bool first = false, second = false;
    for (const FakeRequest& r : pool.shares()) {
      ShareMsg s = pool.share(r);
      if (s.block_index != 5) continue;
      (s.nonce < starting_nonce(1, 2) ? first : second) = true;
    }
    return first && second && client->accepted_shares() >= 5;
  });
  pool.serve_work(work(5, 0, std::string(64, 'f')));  // same block, another header: not looked at
  pool.wait_polls(3);
  pool.serve_work(work(6, 0));
  eventually([&] {
    auto shares = pool.shares();
    return !shares.empty() && pool.share(shares.back()).block_index == 6;
  });
  client.reset();

  auto shares = pool.shares();
  for (const FakeRequest& r : shares) {
    ShareMsg s = pool.share(r);
    EXPECT_TRUE(s.block_index == 5 || s.block_index == 6) << r.body;
    EXPECT_EQ(s.prev_hash, kPrevHash) << r.body;
  }
}

TEST_F(PoolClientTest, RepliesThatAreNotTheRecordAreRefusedWithALine) {
  FakePool pool;
  {
    std::lock_guard lock(pool.mutex);
    pool.work_answer = [](size_t n) {
      if (n <= 3) return FakeAnswer::json("{\"block_index\":3}", 200);  // the same refusal thrice, shown once
      if (n == 4) return FakeAnswer{FakeAnswer::Action::Answer, 502, "<html>Bad Gateway</html>", "text/html"};
      return FakeAnswer::json(json(work(8, 0)), 503);  // the status is not looked at
    };
    pool.share_answer = [](size_t n) {
      // The same refusal thrice, shown once; again after a reply that reads.
      if (n <= 3 || n == 5) return FakeAnswer::json("{\"accepted\":true,\"is_block\":false}");
      if (n == 4) return FakeAnswer::json(json(ShareResp{false, true, "stale"}));
      return FakeAnswer::json(json(ShareResp{true, false, ""}));
    };
  }
  {
    auto client = start_pool_client(options(pool, 1), wallet, quick(), out.file, err.file);
    eventually([&] { return client->accepted_shares() >= 1; });
    EXPECT_GE(pool.work_count(), 5u);
  }
  for (const FakeRequest& r : pool.shares()) EXPECT_EQ(pool.share(r).block_index, 8u);
  std::string shown = out.text();
  EXPECT_EQ(count_of(shown, "accepted (block #8)"), count_of(shown, "accepted"));
  EXPECT_NE(shown.find(" [POOL] Share #1 accepted (block #8)\n"), std::string::npos);  // the sixth share
  EXPECT_EQ(err.text(),
            " [POOL] Work reply refused: missing field `prev_hash` at line 1 column 17\n"
            " [POOL] Work reply refused: expected value at line 1 column 1\n"
            " [POOL] Share reply refused: missing field `message` at line 1 column 34\n"
            " [POOL] Share refused by the pool: stale\n"
            " [POOL] Share reply refused: missing field `message` at line 1 column 34\n");
}

// The lines of `text`, in order.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// What keeps work or shares from coming through is named once while it lasts:
// a pool nobody answers at, a URL without a scheme, a pool refusing every
// share, a pool that goes away while shares are found.
TEST_F(PoolClientTest, APoolThatCannotBeReachedRefusesOrVanishesIsNamedOnce) {
  std::string nobody;
  {
    FakePool gone;
    nobody = "127.0.0.1:" + std::to_string(gone.server->port());
  }
  PoolTuning tuning = quick();
  tuning.poll_period = 2ms;
  const std::string unreachable = " [POOL] Work request failed: cannot connect to " + nobody;
  struct Case {
    const char* name;
    std::string url;  // empty: the fake pool's
    std::string first_error;
  } before_work[] = {
      {"nobody answers", "http://" + nobody, unreachable},
      {"no scheme", nobody, " [POOL] Work request failed: invalid URL"},
  };
  for (const Case& c : before_work) {
    SCOPED_TRACE(c.name);
    Captured shown_out, shown_err;
    {
      PoolOptions opts{c.url, std::nullopt, std::nullopt, "rig-1", 1};
      auto client = PoolClient::connect(opts, wallet, tuning, shown_out.file, shown_err.file);
      eventually([&] { return !shown_err.text().empty(); });
      std::this_thread::sleep_for(100ms);  // fifty more polls, each failing the same way
      EXPECT_FALSE(client->has_work());
    }
    std::vector<std::string> lines = lines_of(shown_err.text());
    ASSERT_EQ(lines.size(), 1u) << shown_err.text();
    EXPECT_EQ(lines[0].substr(0, c.first_error.size()), c.first_error);
  }

  {
    SCOPED_TRACE("refusing");
    FakePool pool;
    pool.answer_shares(FakeAnswer::json(json(ShareResp{false, false, "stale"})));
    Captured shown_out, shown_err;
    {
      auto client = start_pool_client(options(pool, 1), wallet, tuning, shown_out.file, shown_err.file);
      eventually([&] { return pool.shares().size() >= 20; });
    }
    EXPECT_EQ(shown_err.text(), " [POOL] Share refused by the pool: stale\n");
    EXPECT_EQ(shown_out.text().find("accepted"), std::string::npos);
  }

  {
    SCOPED_TRACE("vanishing");
    FakePool pool;
    Captured shown_out, shown_err;
    {
      auto client = start_pool_client(options(pool, 1), wallet, tuning, shown_out.file, shown_err.file);
      eventually([&] { return client->accepted_shares() >= 1; });
      pool.server.reset();
      // Every hash is a share (share difficulty 0): hundreds fail from here on.
      const uint64_t hashed = client->hashes();
      eventually([&] { return client->hashes() > hashed + 300; });
      std::this_thread::sleep_for(100ms);
    }
    const std::vector<std::string> lines = lines_of(shown_err.text());
    EXPECT_GE(lines.size(), 2u) << shown_err.text();  // the work request and the share submission
    EXPECT_LE(lines.size(), 4u) << shown_err.text();  // a dropped connection, then a refused one
    // Each thread says a failure once, and again only when its text changes.
    EXPECT_LE(count_of(shown_err.text(), " [POOL] Work request failed: "), 2u) << shown_err.text();
    EXPECT_LE(count_of(shown_err.text(), " [POOL] Share submit error: "), 2u) << shown_err.text();
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]) << shown_err.text();
  }
}

TEST_F(PoolClientTest, ClosedConnectionsAndSlowRepliesFailOnlyTheirRequest) {
  FakePool pool;
  {
    std::lock_guard lock(pool.mutex);
    pool.work_answer = [](size_t n) {
      if (n == 1) return FakeAnswer::close();
      if (n == 2) return FakeAnswer::stall();
      return FakeAnswer::json(json(work(4, 0)));
    };
    pool.share_answer = [](size_t n) {
      if (n == 1) return FakeAnswer::close();
      if (n == 2) return FakeAnswer::stall();
      return FakeAnswer::json(json(ShareResp{true, false, ""}));
    };
  }
  PoolTuning tuning = quick();
  tuning.http.read_timeout = 1s;
  PoolOptions opts = options(pool, 1);
  opts.pool_url = "http://miner:hunter2@127.0.0.1:" + std::to_string(pool.server->port());
  {
    auto client = start_pool_client(opts, wallet, tuning, out.file, err.file);
    eventually([&] { return client->accepted_shares() >= 2; });
  }
  std::string where = "127.0.0.1:" + std::to_string(pool.server->port());
  std::string errors = err.text();
  // The work requests failed first: no share is found before work comes.
  EXPECT_EQ(errors, " [POOL] Work request failed: " + where + " closed the connection without answering\n" +
                        " [POOL] Work request failed: timed out reading the answer from " + where + "\n" +
                        " [POOL] Share submit error: " + where + " closed the connection without answering\n" +
                        " [POOL] Share submit error: timed out reading the answer from " + where + "\n");
  std::string shown = out.text();
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
  EXPECT_NE(shown.find(" [POOL] Connecting to http://" + where + "\n"), std::string::npos);
  EXPECT_NE(shown.find(" [POOL] Share #1 accepted (block #4)\n"), std::string::npos);
  for (const FakeRequest& r : pool.server->requests()) EXPECT_EQ(r.authorization, "Basic bWluZXI6aHVudGVyMg==");
}

// The pool holds the first share it is sent without answering, for longer
// than the test runs, so the submitter takes no second share and the queue,
// once full, stays full however slowly the shares are found.
TEST_F(PoolClientTest, AFullShareQueueDropsNewSharesAndSaysSoOnce) {
  FakePool pool;
  pool.answer_shares(FakeAnswer::stall());
  PoolTuning tuning = quick();
  tuning.share_queue_capacity = 2;
  tuning.http.read_timeout = 120s;
  std::string errors;
  {
    auto client = start_pool_client(options(pool, 1), wallet, tuning, out.file, err.file);
    eventually([&] { return client->dropped_shares() >= 20 && pool.shares().size() == 1; });
    errors = err.text();  // before the stalled answer ends and the queue can drain
    pool.server.reset();  // ends the stalled answer, so the submitter can stop
  }
  EXPECT_EQ(
      count_of(errors, " [POOL] Share queue full (2 waiting): new shares are dropped until the pool catches up\n"), 1u)
      << errors;
}

TEST_F(PoolClientTest, StatisticsLinesShowHashesAndAcceptedShares) {
  FakePool pool;
  pool.answer_shares(FakeAnswer::json(json(ShareResp{false, false, "no"})));
  {
    PoolOptions opts = options(pool, 0);  // no hashing thread: the lines still come
    auto client = start_pool_client(opts, wallet, quick(), out.file, err.file);
    eventually([&] { return out.text().find("shares\n") != std::string::npos; });
  }
  std::string shown = out.text();
  EXPECT_NE(shown.find(
                " [POOL] Work received, starting 0 mining threads\n\n [POOL]    0.00  H/s  |  0 hashes  |  0 shares\n"),
            std::string::npos)
      << shown;
}

TEST_F(PoolClientTest, AnHttpsPoolMustPresentATrustedCertificate) {
  TestCertificate cert = TestCertificate::self_signed({"localhost"}, {"127.0.0.1"});
  FakePool pool(&cert);
  {
    auto refused = PoolClient::connect(options(pool, 1), wallet, quick(), out.file, err.file);
    ASSERT_TRUE(pool.server->wait_for_closed(3));  // three polls, each refused in the handshake
    EXPECT_FALSE(refused->has_work());
    EXPECT_TRUE(pool.server->requests().empty());
  }
  // Said once, with what the check refused.
  EXPECT_EQ(err.text(),
            " [POOL] Work request failed: TLS handshake with 127.0.0.1:" + std::to_string(pool.server->port()) +
                " failed: certificate verify failed (self-signed certificate)\n");
  PoolTuning trusting = quick();
  trusting.http.trusted_pem = cert.cert_pem;
  auto client = start_pool_client(options(pool, 1), wallet, trusting, out.file, err.file);
  eventually([&] { return client->accepted_shares() >= 2; });
}

TEST(PoolProtocol, RepliesAreReadStrictly) {
  struct Case {
    std::string body;
    std::string refusal;  // empty: read
  } work_cases[] = {
      {json(work(3, 1)), ""},
      {"[3,\"" + kPrevHash + "\",5,\"" + kPoolKey + "\",14,1]", ""},
      {"{\"block_index\":3,\"prev_hash\":\"x\",\"timestamp\":5,\"pool_pubkey\":\"y\",\"difficulty\":1,"
       "\"share_difficulty\":2,\"extra\":{\"deep\":[1,2]}}",
       ""},
      {"null", "invalid type: null, expected struct WorkResp at line 1 column 4"},
      {"{\"block_index\":3}", "missing field `prev_hash` at line 1 column 17"},
      {"{\"block_index\":3,\"block_index\":4}", "duplicate field `block_index` at line 1 column 30"},
      {"{\"block_index\":\"3\"}", "invalid type: string \"3\", expected u64 at line 1 column 18"},
      {"{\"block_index\":\"\\u001b[2J\"}",  // the pool's text reaches the console escaped
       "invalid type: string \"\\u{1b}[2J\", expected u64 at line 1 column 26"},
      {"{\"block_index\":-3}", "invalid value: integer `-3`, expected u64 at line 1 column 17"},
      {"[3,\"a\",5,\"b\",14,4294967296]", "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {"[3,\"a\",5,\"b\",14]", "invalid length 5, expected struct WorkResp with 6 elements at line 1 column 16"},
      {"<html>", "expected value at line 1 column 1"},
      {json(work(3, 1)) + "x", "trailing characters at line 1 column 241"},
  };
  for (const auto& c : work_cases) {
    SCOPED_TRACE(c.body);
    auto read = read_work(c.body);
    EXPECT_EQ(read ? "" : read.error(), c.refusal);
  }
  struct ShareCase {
    std::string body;
    std::string refusal;
  } share_cases[] = {
      {"{\"accepted\":true,\"is_block\":false,\"message\":\"\"}", ""},
      {"[false,true,\"x\"]", ""},
      {"{\"accepted\":true,\"is_block\":false}", "missing field `message` at line 1 column 34"},
      {"{\"accepted\":1,\"is_block\":false,\"message\":\"\"}",
       "invalid type: integer `1`, expected a boolean at line 1 column 13"},
  };
  for (const auto& c : share_cases) {
    SCOPED_TRACE(c.body);
    auto read = read_share_reply(c.body);
    EXPECT_EQ(read ? "" : read.error(), c.refusal);
  }
  EXPECT_EQ(*read_share_reply("[false,true,\"x\"]"), (ShareResp{false, true, "x"}));
}

TEST(PoolProtocol, TheAddressIsPercentEncodedIntoTheQuery) {
  struct Case {
    std::string pool, address, url;
  } cases[] = {
      {"https://pool.example", "ovk1" + std::string(64, 'a'),
       "https://pool.example/pool/work?address=ovk1" + std::string(64, 'a')},
      {"https://pool.example/", "a-b._~", "https://pool.example//pool/work?address=a-b._~"},
      {"http://p", "x&payout=me#frag", "http://p/pool/work?address=x%26payout%3Dme%23frag"},
      {"http://p", "a b/c?\xc3\xa9%", "http://p/pool/work?address=a%20b%2Fc%3F%C3%A9%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(work_url(c.pool, c.address), c.url);
  }
  EXPECT_EQ(share_url("https://pool.example/"), "https://pool.example//pool/share");
}

TEST(PoolProtocol, IdentityFromTheOptionsAndTheWallet) {
  core::Wallet wallet = core::Wallet::generate();
  std::string key = core::to_hex(wallet.public_key());
  std::string upper = "ABCDEF" + std::string(58, 'A');
  std::string lower = "abcdef" + std::string(58, 'a');
  struct Case {
    std::optional<std::string> address, pubkey;
    std::string miner_pubkey, payout;
  } cases[] = {
      {std::nullopt, std::nullopt, key, wallet.address()},
      {std::nullopt, upper, upper, "ovk1" + lower},
      {std::nullopt, upper.substr(1), upper.substr(1), wallet.address()},                // odd length
      {std::nullopt, upper.substr(2), upper.substr(2), wallet.address()},                // 31 bytes
      {std::nullopt, "zz" + upper.substr(2), "zz" + upper.substr(2), wallet.address()},  // not hex
      {"not an address", upper, upper, "not an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pubkey.value_or("-") + " " + c.address.value_or("-"));
    PoolIdentity id = pool_identity(c.address, c.pubkey, wallet);
    EXPECT_EQ(id.miner_pubkey, c.miner_pubkey);
    EXPECT_EQ(id.payout_address, c.payout);
  }
}

}  // namespace
}  // namespace olvek::cli
