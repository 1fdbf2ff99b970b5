// Test support: a loopback HTTPS server (127.0.0.1, an ephemeral port) presenting a certificate the test made, for
// the pinning and pairing tests. Certificates: a P-256 key and a self-signed certificate naming neither loopback
// host, valid now or already expired. Answers are scripted per request as in gateway_stub.h; one connection at a
// time on one thread; a client that refuses the handshake just ends its connection.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway_stub.h"
#include "tls_pin/tls_pin.h"

namespace corvane::cli::testing {

struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
  std::string fingerprint;  // SHA-256 over the DER, lower-case hex
  std::string openssl_line; // as `openssl x509 -noout -fingerprint -sha256` prints it
};

// Throws only when the key or the certificate object cannot be created. Each call makes a new key,
// so two certificates differ in fingerprint and can play the pinned and the wrong one.
inline TestCertificate make_certificate(bool expired = false) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  const long day = 86'400;
  // The offsets are seconds from now. A valid certificate began a day ago and has 30 days left; an
  // expired one ran from 30 days ago until yesterday.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -30 * day : -day);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -day : 30 * day);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane-gateway"), -1,
                             -1, 0);
  // Issuer equal to subject makes it self-signed. name points into cert and is not freed here.
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers all fields set above; a later change would
  // invalidate it.
  X509_sign(cert.get(), key.get(), EVP_sha256());

  // data points into the memory BIO, so the text is copied into a string before the BIO is freed
  // on return.
  const auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
  };
  TestCertificate out;
  out.certificate_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  out.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free follows once
  // the digest is taken.
  const int length = i2d_X509(cert.get(), &der);
  out.fingerprint = tls_pin::fingerprint_of_der(der, static_cast<std::size_t>(length));
  OPENSSL_free(der);
  out.openssl_line = "sha256 Fingerprint=";
  // Takes two hex digits at a time with a colon before each pair but the first: "ab12" becomes
  // "AB:12".
  for (std::size_t i = 0; i < out.fingerprint.size(); i += 2) {
    if (i) out.openssl_line += ':';
    out.openssl_line += static_cast<char>(std::toupper(out.fingerprint[i]));
    out.openssl_line += static_cast<char>(std::toupper(out.fingerprint[i + 1]));
  }
  return out;
}

// The constructor returns with the port open and the server thread running. That thread records
// each request under mutex_ and then calls the handler, so state that a handler shares with the
// test needs its own protection.
class TlsStub {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  TlsStub(const TestCertificate& certificate, Handler handler)
      : handler_(std::move(handler)), context_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    context_.use_certificate_chain(boost::asio::buffer(certificate.certificate_pem));
    context_.use_private_key(boost::asio::buffer(certificate.key_pem), boost::asio::ssl::context::pem);
    namespace ip = boost::asio::ip;
    // Port 0 lets the system choose a free port, which is read back after the bind.
    const ip::tcp::endpoint endpoint(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, in the constructor body, when the members it uses exist, including those
    // declared after thread_.
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The loop sees the flag within about 20 ms when idle; a connection being served is finished
  // first.
  ~TlsStub() {
    stopping_ = true;
    thread_.join();
  }
  // The thread holds this, so the object must not change its address.
  TlsStub(const TlsStub&) = delete;
  TlsStub& operator=(const TlsStub&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::vector<StubRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd pfd{acceptor_.native_handle(), POLLIN, 0};
      // A bounded wait instead of a blocking accept, which would keep the destructor's join
      // waiting for another client.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (!ec) serve(std::move(socket));
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), context_);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    // A client that rejects the certificate ends here, before anything is recorded, so requests()
    // stays empty for it.
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    const StubRequest record = record_of(req);
    {
      // Recorded before the reply goes out, so a client that has its answer finds the request
      // listed. The lock ends before the handler runs, which may therefore call requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(record);
    }
    const StubReply reply = handler_(record);
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, reply.content_type);
    res.set(http::field::connection, "close");
    res.body() = reply.body;
    // Sets Content-Length from the body, so it has to follow the assignment.
    res.prepare_payload();
    http::write(stream, res, ec);
    stream.shutdown(ec);
  }

  Handler handler_;
  // Declared before acceptor_, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<StubRequest> requests_;
};

}  // namespace corvane::cli::testing
