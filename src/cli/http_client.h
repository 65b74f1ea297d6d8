// A blocking HTTP/1.1 client for `send` and the pool client: one request at
// a time over plain HTTP or HTTPS, from the thread that calls it.
//
//   HttpClient client;
//   HttpResult reply = client.get("http://127.0.0.1:8082/api/v1/accounts/ovk1...");
//   if (!reply) print(reply.error().text);     // "connection refused by 127.0.0.1:8082: ..."
//   else use(reply->status, reply->body);
//
// - HTTPS verifies the server's certificate chain against the system's trust
//   store (or the certificates a test passes in) and the certificate against
//   the URL's host name or IP address; the name is sent as SNI.
// - Redirects are not followed: a 3xx answer is returned like any other.
// - Connecting (name lookup, TCP, TLS handshake), writing the request and
//   reading the whole answer each have a time-out; an answer body larger than
//   the cap is a failure, read no further.
// - The connection is kept for the next request to the same scheme, host and
//   port when the server allows it, and dropped after any failure.
// - A user name and password in the URL are sent as Basic credentials; no
//   failure text ever contains them, or the URL's path or query.
// - Test builds (core/test_build.h) refuse every address outside
//   loopback, as the node's own dialling does.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace olvek::cli {

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{10'000};  // lookup, TCP connect and TLS handshake together
  std::chrono::milliseconds write_timeout{10'000};    // sending the whole request
  std::chrono::milliseconds read_timeout{30'000};     // receiving the whole answer
  size_t max_body = 1 << 20;                          // bytes of an answer body
  // PEM certificates trusted for HTTPS in place of the system's trust store;
  // empty: the system's store. Tests pass their own authority here.
  std::string trusted_pem;
};

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

// Why a request failed.
struct HttpFailure {
  std::string text;  // "timed out reading the answer from 127.0.0.1:8082"
};

using HttpResult = core::Expected<HttpReply, HttpFailure>;

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResult get(std::string_view url);
  // POST with `body` as "application/json".
  HttpResult post_json(std::string_view url, std::string body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The URL without its user-info part ("https://user:secret@pool.example/x"
// becomes "https://pool.example/x"), for showing it; any other text as it is.
std::string url_for_display(std::string_view url);

}  // namespace olvek::cli
