#include "cli/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "core/test_build.h"
#include "fake_http_server.h"
#include "node/peers/outbound_guard.h"

namespace olvek::cli {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::TestCertificate;
using namespace std::chrono_literals;

HttpSettings loopback_settings() {
  HttpSettings s;
  s.connect_timeout = 10s;
  s.write_timeout = 10s;
  s.read_timeout = 10s;
  return s;
}

// A loopback port with nothing listening on it.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClient, GetAndPostCarryTheirRequestAndReturnEveryStatus) {
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.method == "POST") return FakeAnswer::json("{\"echo\":" + r.body + "}", 400);
    return FakeAnswer::json("null");
  });
  HttpClient client(loopback_settings());
  auto got = client.get(server.url() + "/api/v1/accounts/ovk1ab?x=1#frag");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200u);
  EXPECT_EQ(got->body, "null");
  auto posted = client.post_json(server.url() + "/api/v1/submit_tx", "{\"a\":1}");
  ASSERT_TRUE(posted) << posted.error().text;
  EXPECT_EQ(posted->status, 400u);
  EXPECT_EQ(posted->body, "{\"echo\":{\"a\":1}}");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/accounts/ovk1ab?x=1");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/v1/submit_tx");
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].body, "{\"a\":1}");
  EXPECT_EQ(seen[0].authorization, "");
}

TEST(HttpClient, KeepsTheConnectionWhileTheServerDoes) {
  TestCertificate cert = TestCertificate::self_signed({}, {"127.0.0.1"});
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::atomic<bool> keep{true};
    FakeHttpServer server(
        [&](const FakeRequest&) {
          FakeAnswer a = FakeAnswer::json("{}");
          a.keep_alive = keep;
          return a;
        },
        tls ? &cert : nullptr);
    HttpSettings settings = loopback_settings();
    settings.trusted_pem = cert.cert_pem;
    HttpClient client(settings);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.get(server.url() + "/a"));
    EXPECT_EQ(server.connections(), 1u);
    keep = false;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.get(server.url() + "/a"));
    EXPECT_EQ(server.connections(), 2u);  // the second answer without keep-alive ended the first connection
    ASSERT_TRUE(client.get(server.url() + "/a"));
    EXPECT_EQ(server.connections(), 3u);
  }
}

TEST(HttpClient, AKeptConnectionTheServerClosedIsNotReused) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TestCertificate cert = TestCertificate::self_signed({}, {"127.0.0.1"});
    FakeHttpServer server(
        [](const FakeRequest&) {
          FakeAnswer a = FakeAnswer::json("{}");
          a.close_after = true;  // as a server whose idle time-out struck
          return a;
        },
        tls ? &cert : nullptr);
    HttpSettings settings = loopback_settings();
    settings.trusted_pem = cert.cert_pem;
    HttpClient client(settings);
    for (size_t i = 1; i <= 3; ++i) {
      auto got = client.get(server.url() + "/a");
      ASSERT_TRUE(got) << got.error().text;
      ASSERT_TRUE(server.wait_for_closed(i));
    }
    EXPECT_EQ(server.connections(), 3u);
  }
}

TEST(HttpClient, FailuresAreDescribedWithoutTheUrlsSecrets) {
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.target == "/close") return FakeAnswer::close();
    if (r.target == "/stall") return FakeAnswer::stall();
    if (r.target == "/big") return FakeAnswer::json(std::string(2000, ' ') + "{}");
    return FakeAnswer::json(std::string(1000, ' '));
  });
  HttpSettings settings = loopback_settings();
  settings.read_timeout = 1s;
  settings.max_body = 1000;
  std::string where = "127.0.0.1:" + std::to_string(server.port());
  std::string refused = "127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string url;
    std::string failure;
  } cases[] = {
      {"http://user:hunter2@" + where + "/close", where + " closed the connection without answering"},
      {"http://user:hunter2@" + where + "/stall", "timed out reading the answer from " + where},
      {"http://" + where + "/big", "the answer from " + where + " has a body over 1000 bytes"},
      {"http://user:hunter2@" + refused + "/x", "cannot connect to " + refused + ": Connection refused (os error 111)"},
      {"ftp://" + where + "/x", "unsupported URL scheme `ftp` (expected http or https)"},
      {"not a url", "invalid URL"},
      {"http://exa mple/", "invalid URL"},
      {"http:///path", "invalid URL: no host"},
      {"http://127.0.0.1:0/", "invalid URL: bad port"},
      {"http://127.0.0.1:65536/", "invalid URL: bad port"},
      {"http://127.0.0.1:/", "invalid URL: bad port"},
  };
  HttpClient client(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = client.get(c.url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.failure);
  }
  // The body of exactly the cap still arrives, and the client recovers after every failure.
  auto fits = client.get("http://" + where + "/fits");
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->body.size(), 1000u);
}

TEST(HttpClient, UserInfoIsSentAsBasicCredentials) {
  FakeHttpServer server([](const FakeRequest&) { return FakeAnswer::json("{}"); });
  HttpClient client(loopback_settings());
  std::string url = "http://miner%201:p%40ss@127.0.0.1:" + std::to_string(server.port()) + "/pool/work";
  ASSERT_TRUE(client.get(url));
  EXPECT_EQ(server.requests().at(0).authorization, "Basic bWluZXIgMTpwQHNz");  // "miner 1:p@ss"
}

TEST(HttpClient, HttpsTrustsOnlyVerifiedCertificatesForTheirHost) {
  TestCertificate local = TestCertificate::self_signed({"localhost"}, {"127.0.0.1"});
  TestCertificate elsewhere = TestCertificate::self_signed({"pool.example"}, {"127.0.0.2"});
  struct Case {
    const char* name;
    const TestCertificate* served;
    std::string trusted;  // empty: the system's store
    std::string host;
    std::string failure;  // empty: accepted
  } cases[] = {
      {"self-signed, system store", &local, "", "127.0.0.1", "certificate verify failed (self-signed certificate)"},
      {"trusted by the test, IP address", &local, local.cert_pem, "127.0.0.1", ""},
      {"trusted by the test, host name", &local, local.cert_pem, "localhost", ""},
      {"trusted, made for other names", &elsewhere, elsewhere.cert_pem, "127.0.0.1",
       "certificate verify failed (IP address mismatch)"},
      {"trusted, made for other host names", &elsewhere, elsewhere.cert_pem, "localhost",
       "certificate verify failed (hostname mismatch)"},
      {"another certificate trusted", &local, elsewhere.cert_pem, "127.0.0.1",
       "certificate verify failed (self-signed certificate)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([](const FakeRequest&) { return FakeAnswer::json("{\"ok\":true}"); }, c.served);
    HttpSettings settings = loopback_settings();
    settings.trusted_pem = c.trusted;
    HttpClient client(settings);
    std::string where = c.host + ":" + std::to_string(server.port());
    auto got = client.get("https://" + where + "/pool/work");
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->body, "{\"ok\":true}");
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text.find("TLS handshake with "), std::string::npos) << got.error().text;
      EXPECT_NE(got.error().text.find(c.failure), std::string::npos) << got.error().text;
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST(HttpClient, PlainHttpToAnHttpsServerFails) {
  TestCertificate cert = TestCertificate::self_signed({}, {"127.0.0.1"});
  FakeHttpServer server([](const FakeRequest&) { return FakeAnswer::json("{}"); }, &cert);
  HttpSettings settings = loopback_settings();
  settings.read_timeout = 500ms;
  HttpClient client(settings);
  auto got = client.get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_FALSE(got);
}

TEST(HttpClient, TestBuildsReachOnlyLoopback) {
  if (!core::TEST_BUILD) GTEST_SKIP() << "product build: the guard is off";
  HttpClient client(loopback_settings());
  auto got = client.get("http://192.0.2.1:8082/api/v1/status");  // documentation range, never dialled
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "refused to reach 192.0.2.1:8082: this build talks only to loopback");
}

TEST(UrlForDisplay, DropsOnlyTheUserInfo) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"https://pool.example", "https://pool.example"},
      {"https://user:secret@pool.example:8443/a?b=c", "https://pool.example:8443/a?b=c"},
      {"https://user@pool.example/", "https://pool.example/"},
      {"https://a@b:c@pool.example/x@y", "https://pool.example/x@y"},
      {"http://pool.example/?q=u@x", "http://pool.example/?q=u@x"},
      {"user:pw@pool.example", "pool.example"},
      {"https://us er:pw@pool.example", "https://pool.example"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_for_display(c.url), c.shown);
  }
}

}  // namespace
}  // namespace olvek::cli
