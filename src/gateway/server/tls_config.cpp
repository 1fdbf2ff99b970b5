#include "gateway/server/tls_config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <string>

namespace corvane::gateway {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2 suites: forward-secret key exchange with AEAD ciphers only (no CBC, whose MAC-then-encrypt is open to
// padding-timing attacks), in the server's order of preference. The gateway's own certificate is P-256; the RSA
// variants serve a pair the user put in place of it. TLS 1.3 suites are AEAD by definition and keep OpenSSL's list.
constexpr const char* TLS12_SUITES =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr unsigned char HTTP_1_1[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

// Picks "http/1.1" from the client's list (length-prefixed names); anything else is declined without failing
// the handshake.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void*) {
  unsigned int i = 0;
  while (i < in_length) {
    const unsigned int length = in[i];
    if (i + 1 + length > in_length) break;
    if (length == sizeof HTTP_1_1 && std::equal(in + i + 1, in + i + 1 + length, HTTP_1_1)) {
      *out = in + i + 1;
      *out_length = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string openssl_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  return text.empty() ? std::string("unknown TLS error") : text;
}

}  // namespace

util::Result<std::shared_ptr<ssl::context>> build_tls_config(std::string_view certificate_pem,
                                                             std::string_view key_pem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                       ec);
  if (ec) return util::fail(openssl_text(ec));
  SSL_CTX_set_options(context->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(context->native_handle(), TLS12_SUITES) != 1) {
    ERR_clear_error();
    return util::fail(std::string("no usable TLS 1.2 cipher suite"));
  }
  context->use_certificate_chain(boost::asio::buffer(certificate_pem.data(), certificate_pem.size()), ec);
  if (ec) return util::fail("certificate: " + openssl_text(ec));
  context->use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) return util::fail("private key: " + openssl_text(ec));
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, sizeof buffer);
    return util::fail(std::string("the private key does not match the certificate: ") + buffer);
  }
  SSL_CTX_set_alpn_select_cb(context->native_handle(), select_alpn, nullptr);
  return context;
}

}  // namespace corvane::gateway
