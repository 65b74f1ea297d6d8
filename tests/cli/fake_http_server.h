// A small HTTP/1.1 server on 127.0.0.1 and a free port for the tests of the
// HTTP client, `send` and the pool client: every request is recorded and
// answered by the test's handler, over plain TCP or TLS with a certificate
// made for the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace olvek::cli::testing {

// A self-signed certificate (P-256 key) whose subject alternative names are
// the given DNS names and IP addresses.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;

  static TestCertificate self_signed(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);
};

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string body;
  std::string content_type;
  std::string authorization;
  size_t connection = 0;  // 1 for the server's first connection, 2 for the next, ...
};

struct FakeAnswer {
  enum class Action {
    Answer,  // send the status and body
    Close,   // close the connection without answering
    Stall,   // answer nothing until the server stops
  };
  Action action = Action::Answer;
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool keep_alive = true;    // what the answer's header says
  bool close_after = false;  // close the connection after answering, whatever the header says

  static FakeAnswer json(std::string body, unsigned status = 200) {
    return {Action::Answer, status, std::move(body), "application/json", true, false};
  }
  static FakeAnswer close() { return {Action::Close, 0, {}, {}, false, true}; }
  static FakeAnswer stall() { return {Action::Stall, 0, {}, {}, false, true}; }
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  // Serves plain HTTP, or HTTPS with `tls` when it holds a certificate.
  explicit FakeHttpServer(Handler handler, const TestCertificate* tls = nullptr);
  ~FakeHttpServer();  // stops serving and waits for the server's thread
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
  std::string url() const;
  // Every request so far, in the order received.
  std::vector<FakeRequest> requests() const;
  // Waits until at least `count` requests arrived or `limit` passed.
  bool wait_for_requests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until the server has ended `count` connections (its own closes and
  // the client's together) or `limit` passed.
  bool wait_for_closed(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  size_t connections() const;  // accepted so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace olvek::cli::testing
