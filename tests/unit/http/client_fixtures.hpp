// What the tests of the HTTP client and of its proxy share: one exchange run
// to its end, and a TLS server with a certificate made for the test.
#pragma once

#include "http/http_client.hpp"
#include "support/loopback_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace qm::test {

// One GET, run to its end on a fresh io_context.
inline HttpResult get(const std::string& url, const HttpOptions& opts, const CancelSignal* sig = nullptr) {
    asio::io_context ctx;
    return runAwait(ctx, httpGet(url, opts, sig));
}

// A self-signed certificate for 127.0.0.1, made here so that no key is kept
// in the tree.
struct SelfSigned {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    SelfSigned() {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A TLS server context with a fresh self-signed certificate.
struct TlsServer {
    SelfSigned id;
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    TlsServer() {
        SSL_CTX_use_certificate(ctx.native_handle(), id.cert);
        SSL_CTX_use_PrivateKey(ctx.native_handle(), id.key);
    }
    // Serves one request over TLS on an accepted (or tunnelled) connection;
    // the request's header goes to `seen` when given.
    asio::awaitable<void> serve(tcp::socket s, std::string answer, std::string* seen = nullptr) {
        asio::ssl::stream<tcp::socket> tls(std::move(s), ctx);
        auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, tok);
        if (ec) co_return;
        if (auto req = co_await readRequest(tls)) {
            if (seen) *seen = *req;
            co_await writeText(tls, answer);
        }
        co_await tls.async_shutdown(tok);
    }
};

} // namespace qm::test
