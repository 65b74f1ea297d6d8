#include "fake_http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "node/async/as_result.h"

namespace olvek::cli::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using node::as_result;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

TestCertificate TestCertificate::self_signed(const std::vector<std::string>& dns_names,
                                             const std::vector<std::string>& ips) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("olvek test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ips) names += (names.empty() ? "IP:" : ",IP:") + ip;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, names}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

struct FakeHttpServer::Impl {
  asio::io_context io;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  Handler handler;
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<FakeRequest> requests;
  size_t connections = 0;
  size_t closed = 0;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_result);
      if (ec) co_return;
      size_t id;
      {
        std::lock_guard lock(mutex);
        id = ++connections;
      }
      asio::co_spawn(io, serve_connection(std::move(socket), id), [this](std::exception_ptr) {
        {
          std::lock_guard lock(mutex);
          ++closed;
        }
        arrived.notify_all();
      });
    }
  }

  asio::awaitable<void> serve_connection(tcp::socket socket, size_t id) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream, id);
      co_return;
    }
    ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, as_result);
    if (!ec) co_await serve(stream, id);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, size_t id) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, read] = co_await http::async_read(stream, buffer, req, as_result);
      if (ec) co_return;
      FakeRequest seen{std::string(req.method_string()),
                       std::string(req.target()),
                       req.body(),
                       std::string(req[http::field::content_type]),
                       std::string(req[http::field::authorization]),
                       id};
      FakeAnswer answer = handler(seen);
      {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(seen));
      }
      arrived.notify_all();
      if (answer.action == FakeAnswer::Action::Close) co_return;
      if (answer.action == FakeAnswer::Action::Stall) {
        asio::steady_timer forever(io, std::chrono::hours(1));
        co_await forever.async_wait(as_result);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
      res.body() = answer.body;
      res.keep_alive(answer.keep_alive && req.keep_alive());
      res.prepare_payload();
      auto [written, count] = co_await http::async_write(stream, res, as_result);
      if (written || !res.keep_alive() || answer.close_after) co_return;
    }
  }
};

FakeHttpServer::FakeHttpServer(Handler handler, const TestCertificate* tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool FakeHttpServer::wait_for_requests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

bool FakeHttpServer::wait_for_closed(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->closed >= count; });
}

size_t FakeHttpServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace olvek::cli::testing
