// The TLS server configuration of the local-network listener, built from the PEM texts of the gateway's
// certificate and private key: TLS 1.2 or later with AEAD cipher suites only, chosen in the server's order, the
// key checked against the certificate. ALPN is not chosen here: the listener that serves HTTP/2 adds it
// (`offer_http2_alpn`: "h2" when the client offers it, else "http/1.1"; a client offering neither gets no ALPN).
// Building reads and checks keys: run it on the blocking pool. The built context is shared read-only by every
// connection of one listener.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string_view>

#include "util/result.h"

namespace corvane::gateway {

// Fails with OpenSSL's text of the first fault: a certificate or key that does not parse, or a key that does not
// belong to the certificate.
util::Result<std::shared_ptr<boost::asio::ssl::context>> build_tls_config(std::string_view certificate_pem,
                                                                          std::string_view key_pem);

}  // namespace corvane::gateway
