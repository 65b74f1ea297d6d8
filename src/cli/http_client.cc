// The only translation unit of the command line that includes Asio, Beast
// and Asio's TLS layer. Each client owns a private I/O context: a request is
// one coroutine run to its end on the calling thread, so every step can have
// a time-out while the caller simply blocks.
#include "cli/http_client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "node/async/as_result.h"
#include "node/peers/outbound_guard.h"
#include "node/wire/asio_error.h"
#include "node/wire/socket_addr.h"

namespace olvek::cli {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using node::as_result;
// The response parser fails a reply whose header block exceeds these 16 KiB.
constexpr size_t HEADER_LIMIT = 16 * 1024;

// What a request URL names, without its user-info.
struct Target {
  bool tls = false;
  std::string host;  // a name, or an IP address without brackets
  bool host_is_ip = false;
  uint16_t port = 0;
  std::string authority;  // host and port as the Host header carries them
  std::string where;      // "host:port" for failure texts
  std::string path_and_query;
  std::string authorization;  // "Basic ..." for a URL with user-info, else empty

  std::string origin() const { return (tls ? "https://" : "http://") + where; }
};

std::string base64(std::string_view text) {
  // Base64 needs 4 characters for each 3 input bytes, rounded up. For example, "u:p" (3 bytes)
  // becomes 4 characters. The result is then trimmed to the count EVP_EncodeBlock returns.
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(written < 0 ? 0 : static_cast<size_t>(written));
  return out;
}

std::optional<uint16_t> port_from(std::string_view text) {
  // More than five digits is rejected before the digits are added up, so the value stays far
  // inside uint32_t. Leading zeros are accepted ("080" is 80), while 0 and 65536 or more are
  // refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

core::Expected<Target, std::string> parse_target(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  // parse_uri requires a scheme, so a bare "host/path" fails here.
  if (!parsed) return std::string("invalid URL");
  const urls::url_view& url = *parsed;
  Target t;
  if (url.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (url.scheme_id() != urls::scheme::http) {
    return "unsupported URL scheme `" + std::string(url.scheme()) + "` (expected http or https)";
  }
  switch (url.host_type()) {
    case urls::host_type::name:
      t.host = url.host_address();
      break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.host = url.host_address();
      t.host_is_ip = true;
      break;
    // Host types other than a name or an IPv4 or IPv6 address, including a URL without an
    // authority, are refused.
    default:
      return std::string("invalid URL: no host");
  }
  if (t.host.empty()) return std::string("invalid URL: no host");
  t.port = t.tls ? 443 : 80;
  if (url.has_port()) {
    auto port = port_from(url.port());
    if (!port) return std::string("invalid URL: bad port");
    t.port = *port;
  }
  // The Host header uses the URL's own encoded host, with IPv6 brackets and the port only when the
  // URL wrote one.
  t.authority = url.encoded_host_and_port();
  std::string bracketed = url.host_type() == urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.where = bracketed + ":" + std::to_string(t.port);
  t.path_and_query = url.encoded_target();
  if (t.path_and_query.empty() || t.path_and_query[0] != '/') t.path_and_query.insert(0, "/");
  // The user and password are taken decoded and joined with ":". A URL with a user but no password
  // encodes "user:".
  if (url.has_userinfo()) t.authorization = "Basic " + base64(url.user() + ":" + url.password());
  return t;
}

// An open connection and what is left in its read buffer.
struct Connection {
  std::string origin;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;

  // Time-outs and the socket always live on the TCP layer, below TLS when there is TLS.
  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // Whether the connection can carry another request: nothing waiting on the
  // socket, since a kept connection receives nothing between answers but the
  // server's end (or its time-out notice).
  bool idle() {
    // Bytes left in the buffer mean the server sent more than the last reply, so the connection is
    // not reused.
    if (buffer.size() != 0 || !lowest().socket().is_open()) return false;
    // SSL_pending counts decrypted bytes that OpenSSL already holds, which a poll on the socket
    // would not show.
    if (secure && SSL_pending(secure->native_handle()) != 0) return false;
    pollfd fd{lowest().socket().native_handle(), POLLIN, 0};
    // A zero time-out makes poll only inspect the socket: 0 means nothing is readable, not even a
    // close, while readiness, hang-up or a poll error all refuse reuse.
    return ::poll(&fd, 1, 0) == 0;
  }
};

std::string describe(const error_code& ec) { return node::io_error_from(ec).text; }

std::string tls_failure(const Target& t, const error_code& ec, SSL* ssl) {
  // The verify result separates a rejected certificate, named by OpenSSL's reason text, from other
  // handshake failures.
  long verdict = SSL_get_verify_result(ssl);
  std::string text = "TLS handshake with " + t.where + " failed";
  if (verdict != X509_V_OK)
    return text + ": certificate verify failed (" + X509_verify_cert_error_string(verdict) + ")";
  return text + ": " + ec.message();
}

}  // namespace

struct HttpClient::Impl {
  HttpSettings settings;
  // The context runs only inside request(), so every asynchronous step here runs on the caller's
  // thread.
  asio::io_context io;
  // Built on the first https request and kept for the client's lifetime.
  std::optional<ssl::context> tls;
  // The kept connection. exchange reuses it for a later request to the same origin while it is
  // idle.
  std::unique_ptr<Connection> connection;

  explicit Impl(HttpSettings s) : settings(std::move(s)) {}

  HttpResult request(http::verb verb, std::string_view url, std::string body);

 private:
  std::string prepare_tls();
  asio::awaitable<std::string> connect(const Target& t);
  asio::awaitable<std::string> resolve(const Target& t, std::vector<tcp::endpoint>& out);
  asio::awaitable<std::string> exchange(const Target& t, http::request<http::string_body>& req, HttpReply& reply);
  template <class Stream>
  asio::awaitable<std::string> exchange_on(Stream& stream, const Target& t, http::request<http::string_body>& req,
                                           HttpReply& reply);
};

std::string HttpClient::Impl::prepare_tls() {
  if (tls) return {};
  try {
    ssl::context context(ssl::context::tls_client);
    // TLS versions below 1.2 are refused.
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_verify_mode(ssl::verify_peer);
    // Without configured PEM text the system's default trust store is used; otherwise the
    // configured certificates are added instead.
    if (settings.trusted_pem.empty()) {
      context.set_default_verify_paths();
    } else {
      context.add_certificate_authority(asio::buffer(settings.trusted_pem));
    }
    tls.emplace(std::move(context));
    return {};
  } catch (const std::exception& e) {
    // Asio reports a bad trust store by throwing, and the exception becomes a failure text.
    return std::string("cannot set up TLS: ") + e.what();
  }
}

asio::awaitable<std::string> HttpClient::Impl::resolve(const Target& t, std::vector<tcp::endpoint>& out) {
  tcp::resolver resolver(io);
  // The look-up has its own connect_timeout. When the timer fires it cancels the resolver, and
  // timed_out separates that from other errors.
  asio::steady_timer timer(io, settings.connect_timeout);
  bool timed_out = false;
  timer.async_wait([&](const error_code& ec) {
    // After timer.cancel() below, the handler receives operation_aborted and touches none of the
    // captured locals.
    if (ec) return;
    timed_out = true;
    resolver.cancel();
  });
  auto flags = tcp::resolver::numeric_service;
  // The service is always digits. For an IP host the numeric flag also skips name resolution.
  if (t.host_is_ip) flags |= tcp::resolver::numeric_host;
  auto [ec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), flags, as_result);
  timer.cancel();
  if (timed_out) co_return "timed out looking up " + t.host;
  if (ec) co_return "cannot look up " + t.host + ": " + describe(ec);
  std::string refused;
  for (const auto& entry : results) {
    auto addr = node::from_sockaddr(entry.endpoint().data());
    if (!addr) continue;
    // Each resolved address must pass check_outbound; refused ones are dropped, and when none is
    // left the last refusal is the failure text.
    if (auto allowed = node::check_outbound(*addr); !allowed) {
      refused = allowed.error().text;
      continue;
    }
    out.push_back(entry.endpoint());
  }
  if (out.empty()) co_return refused.empty() ? "no address found for " + t.host : refused;
  co_return std::string();
}

asio::awaitable<std::string> HttpClient::Impl::connect(const Target& t) {
  // Loading the trust store is local work: it does not count against the time-out.
  if (t.tls) {
    if (std::string failed = prepare_tls(); !failed.empty()) co_return failed;
  }
  // The deadline is set before the look-up, so look-up time counts against connecting. It also
  // covers the TLS handshake, because the expiry is not set again before it.
  auto deadline = std::chrono::steady_clock::now() + settings.connect_timeout;
  std::vector<tcp::endpoint> endpoints;
  if (std::string failed = co_await resolve(t, endpoints); !failed.empty()) co_return failed;
  auto fresh = std::make_unique<Connection>();
  fresh->origin = t.origin();
  if (t.tls) {
    fresh->secure.emplace(io, *tls);
    SSL* native = fresh->secure->native_handle();
    // An IP address is checked against the certificate's IP entries and sends no SNI name. A host
    // name is sent as SNI and matched against the certificate, with partial wildcards refused.
    if (t.host_is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, t.host.c_str());
      SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(native, t.host.c_str());
    }
  } else {
    fresh->plain.emplace(io);
  }
  beast::tcp_stream& lowest = fresh->lowest();
  lowest.expires_at(deadline);
  auto [ec, ignored] = co_await lowest.async_connect(endpoints, as_result);
  if (ec == beast::error::timeout) co_return "timed out connecting to " + t.where;
  if (ec) co_return "cannot connect to " + t.where + ": " + describe(ec);
  if (t.tls) {
    auto [handshake] = co_await fresh->secure->async_handshake(ssl::stream_base::client, as_result);
    if (handshake == beast::error::timeout) co_return "timed out in the TLS handshake with " + t.where;
    if (handshake) {
      co_return tls_failure(t, handshake, fresh->secure->native_handle());
    }
  }
  // A connection is kept only once it has fully succeeded; after a failure `connection` stays
  // empty, since exchange already reset any old one.
  connection = std::move(fresh);
  co_return std::string();
}

template <class Stream>
asio::awaitable<std::string> HttpClient::Impl::exchange_on(Stream& stream, const Target& t,
                                                           http::request<http::string_body>& req, HttpReply& reply) {
  beast::tcp_stream& lowest = connection->lowest();
  lowest.expires_after(settings.write_timeout);
  auto [written, sent] = co_await http::async_write(stream, req, as_result);
  if (written == beast::error::timeout) co_return "timed out sending the request to " + t.where;
  if (written) co_return "cannot send the request to " + t.where + ": " + describe(written);

  http::response_parser<http::string_body> parser;
  parser.header_limit(HEADER_LIMIT);
  parser.body_limit(settings.max_body);
  lowest.expires_after(settings.read_timeout);
  // Reading into the connection's buffer keeps any bytes past this reply there, where idle() will
  // see them.
  auto [read, received] = co_await http::async_read(stream, connection->buffer, parser, as_result);
  if (read == beast::error::timeout) co_return "timed out reading the answer from " + t.where;
  if (read == http::error::body_limit) {
    co_return "the answer from " + t.where + " has a body over " + std::to_string(settings.max_body) + " bytes";
  }
  // The server closed before sending any reply, as a server can do with a kept connection it has
  // timed out.
  if (read == http::error::end_of_stream) co_return t.where + " closed the connection without answering";
  if (read) co_return "cannot read the answer from " + t.where + ": " + describe(read);
  // Clearing the expiry stops an idle kept connection from timing out between requests.
  lowest.expires_never();
  reply.status = parser.get().result_int();
  reply.body = std::move(parser.get().body());
  // When the reply's version or Connection header rules out reuse, the connection is dropped.
  if (!parser.keep_alive()) connection.reset();
  co_return std::string();
}

asio::awaitable<std::string> HttpClient::Impl::exchange(const Target& t, http::request<http::string_body>& req,
                                                        HttpReply& reply) {
  // A kept connection is dropped when it leads to another origin or has anything waiting on it.
  if (connection && (connection->origin != t.origin() || !connection->idle())) connection.reset();
  if (!connection) {
    if (std::string failed = co_await connect(t); !failed.empty()) co_return failed;
  }
  // The stream type decides whether the exchange goes through TLS or straight over TCP.
  if (connection->secure) co_return co_await exchange_on(*connection->secure, t, req, reply);
  co_return co_await exchange_on(*connection->plain, t, req, reply);
}

HttpResult HttpClient::Impl::request(http::verb verb, std::string_view url, std::string body) {
  auto target = parse_target(url);
  if (!target) return HttpFailure{target.error()};
  const Target& t = *target;
  // 11 is HTTP/1.1, which keeps connections open unless a side says otherwise.
  http::request<http::string_body> req{verb, t.path_and_query, 11};
  req.set(http::field::host, t.authority);
  if (!t.authorization.empty()) req.set(http::field::authorization, t.authorization);
  // Only POST carries a body; the body passed with GET is ignored.
  if (verb == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
  }
  // prepare_payload sets Content-Length from the body (0 for an empty POST).
  req.prepare_payload();

  HttpReply reply;
  // This text remains only if the completion handler never runs. On success the handler sets it to
  // the coroutine's empty string.
  std::string failure = "the request did not finish";
  // An exception escaping the coroutine becomes a failure text with its message, or without one
  // for a non-standard exception.
  asio::co_spawn(io, exchange(t, req, reply), [&](std::exception_ptr error, std::string failed) {
    if (!error) {
      failure = std::move(failed);
      return;
    }
    failure = "HTTP client failure";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      failure += std::string(": ") + e.what();
    } catch (...) {
    }
  });
  // After an earlier run() the context is stopped, and restart() lets it run again.
  io.restart();
  // run() returns once the coroutine and its timers have finished, which makes the request
  // blocking.
  io.run();
  if (!failure.empty()) {
    // After any failure the connection is dropped, so the next request starts with a fresh one.
    connection.reset();
    return HttpFailure{std::move(failure)};
  }
  return reply;
}

HttpClient::HttpClient(HttpSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
// Defined here, where Impl is complete, so that the unique_ptr can destroy it.
HttpClient::~HttpClient() = default;

HttpResult HttpClient::get(std::string_view url) { return impl_->request(http::verb::get, url, {}); }

HttpResult HttpClient::post_json(std::string_view url, std::string body) {
  return impl_->request(http::verb::post, url, std::move(body));
}

std::string url_for_display(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace olvek::cli
