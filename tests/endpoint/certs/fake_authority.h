// A scripted ACME authority over plain HTTP for the faults a real one will not show on
// demand: errors, missing headers, stuck or failed orders, bad chains. It accepts every
// request without checking signatures and, when no fault is set, issues a certificate for
// the ordered name signed by a CA of its own.
#pragma once

#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/base_encoding.h"
#include "endpoint/certs/pem_io.h"
#include "endpoint/http/handler.h"
#include "endpoint/http/server.h"
#include "support/tcp_test_server.h"

namespace kyr::endpoint::certs::test {

// One fault is active at a time. `route` copies it once at the start of a request and passes the
// copy on, so a request is answered under a single fault.
enum class Fault {
  kNone,
  kDirectoryFails,      // 500 with a problem document
  kDirectoryNotJson,    // 200 with HTML
  kNoNonce,             // no Replay-Nonce anywhere
  kBadNonceOnce,        // the first signed request is refused with badNonce
  kNoOrderLocation,     // newOrder without Location
  kNoTlsAlpnChallenge,  // the authorization offers http-01 only
  kAuthorizationFails,  // the authorization is invalid with an error
  kAuthorizationStuck,  // the authorization stays pending after the challenge was answered
  kAuthorizationLater,  // the same, asking the client to poll again in five seconds
  kOrderFails,          // the order turns invalid
  kChainGarbage,        // the certificate URL sends no PEM
  kChainForOtherKey,    // a certificate for the name but another key
  kChainForOtherName,   // a certificate for the key but another name
};

// Knows one account, one order and one authorization at fixed URLs, so a new order overwrites the
// name and chain of the last. Requests are served on the authority's own thread, while tests set
// faults and read counters from theirs.
class FakeAuthority {
 public:
  FakeAuthority() : ca_key_(EVP_EC_gen("P-256")), ca_(X509_new()) {
    // The CA, server and listener are set up before the thread starts, so no request can meet a
    // half-built authority.
    makeCa();
    auto handler = http::HandlerFunc([this](http::Request& req, http::ResponseWriter& w) { return serve(req, w); });
    server_ = http::Server::Make(handler);
    listener_ = std::make_unique<kyr::test::TcpTestServer>(
        ioc_.get_executor(), [server = server_](engine::ConnPtr conn) { return server->ServeConn(std::move(conn)); });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Stops taking connections, closes the server and then ends the event loop. The join must happen
  // here in the body: the mutex and the nonce lists are declared after `thread_` and would be
  // destroyed while it still ran.
  ~FakeAuthority() {
    listener_->Stop();
    server_->Close();
    work_.reset();
    // Makes `run` return even when handlers are still pending; dropping the work guard alone would
    // wait for them.
    ioc_.stop();
    thread_.join();
  }

  std::string Base() const { return "http://" + listener_->Address(); }
  std::string DirectoryUrl() const { return Base() + "/dir"; }
  void SetFault(Fault fault) {
    std::lock_guard lock(mu_);
    fault_ = fault;
    // An order finalized under the last fault would otherwise answer "valid" at once, and a
    // used-up nonce refusal would not happen again. The counters and nonce lists are kept, so they
    // span the authority's whole life.
    finalized_ = false;
    refused_nonce_ = false;
  }
  // Counts requests to the order URL, including those whose order fails; a request refused for its
  // nonce is not counted.
  int Orders() const { return orders_.load(); }
  int AuthorizationRequests() const { return authz_requests_.load(); }
  // The nonce of every signed request, in order, and those the authority handed out.
  std::vector<std::string> NoncesUsed() {
    std::lock_guard lock(mu_);
    return nonces_used_;
  }
  std::vector<std::string> NoncesGiven() {
    std::lock_guard lock(mu_);
    return nonces_given_;
  }

 private:
  using json = nlohmann::json;

  void makeCa() {
    X509_set_version(ca_.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(ca_.get()), 1);
    X509_NAME_add_entry_by_NID(X509_get_subject_name(ca_.get()), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("fake acme ca"), -1, -1, 0);
    // Issuer equal to subject makes the CA self-signed.
    X509_set_issuer_name(ca_.get(), X509_get_subject_name(ca_.get()));
    X509_gmtime_adj(X509_getm_notBefore(ca_.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(ca_.get()), 86400);
    X509_set_pubkey(ca_.get(), ca_key_.get());
    // Signing comes last because the signature covers the fields set above.
    X509_sign(ca_.get(), ca_key_.get(), EVP_sha256());
  }

  // A leaf for `key` naming `name`, issued by the CA, followed by the CA: a chain as
  // authorities send it.
  std::string issue(EVP_PKEY* key, const std::string& name) {
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    // Counts up from 100, so the first certificate gets 101 and no two leaves share a serial.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial_);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 90L * 86400);
    X509_set_pubkey(cert.get(), key);
    const std::string san = "DNS:" + name;
    // The host name is carried by this extension alone; the leaf has no subject name.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert.get(), ext, -1);
    // `X509_add_ext` stores a copy, so the original still has to be freed here.
    X509_EXTENSION_free(ext);
    X509_sign(cert.get(), ca_key_.get(), EVP_sha256());
    return CertificatePem(cert.get()) + CertificatePem(ca_.get());
  }

  // Undecodable text becomes an empty string, which then fails to parse as JSON or as a CSR, so
  // bad input needs no branch of its own.
  static std::string decode(const std::string& text) {
    return common::Base64Decode(text, common::Base64Alphabet::kUrlSafe, false).value_or("");
  }

  struct Answer {
    unsigned status = 200;
    std::string body;
    std::string location;
    std::string content_type = "application/json";
  };

  static Answer jsonAnswer(unsigned status, const json& body, const std::string& location = "") {
    // The content type keeps its default, so problem documents go out as plain `application/json`
    // too.
    return {status, body.dump(), location};
  }

  static json problem(const std::string& type, const std::string& detail) {
    return {{"type", "urn:ietf:params:acme:error:" + type}, {"detail", detail}};
  }

  asio::awaitable<void> serve(http::Request& req, http::ResponseWriter& w) {
    // At most 1 MiB (1 << 20 bytes) is read. A failed read counts as an empty body, for which no
    // nonce is recorded.
    auto body = co_await req.ReadBody(1 << 20);
    // `route` puts `Replay-Nonce` and `Retry-After` straight into the writer's headers, so it has
    // to run before `WriteHeader`.
    Answer answer = route(std::string(req.Path()), req.Method() == http::bhttp::verb::post, body.value_or(""), w);
    if (!answer.location.empty()) w.Header().set("Location", answer.location);
    w.Header().set("Content-Type", answer.content_type);
    w.WriteHeader(answer.status);
    co_await http::WriteResponse(w, answer.body);
  }

  // Records the nonces, applies a pending nonce refusal and then answers by path. `payload` stays
  // a non-object for GET requests and for signed requests with an empty payload, so it is checked
  // before use.
  Answer route(const std::string& path, bool post, const std::string& body, http::ResponseWriter& w) {
    json payload;
    Fault fault;
    bool refuse_nonce = false;
    {
      std::lock_guard lock(mu_);
      fault = fault_;
      if (fault != Fault::kNoNonce) {
        // Numbered by the list's size, so the values are nonce-0, nonce-1 and so on without
        // repeats. Refusals get one too, which the client needs for its retry.
        nonces_given_.push_back("nonce-" + std::to_string(nonces_given_.size()));
        w.Header().set("Replay-Nonce", nonces_given_.back());
      }
      if (post) {
        // With exceptions turned off, a bad body yields a discarded value that is not an object,
        // and the block below is skipped.
        json jws = json::parse(body, nullptr, false);
        if (jws.is_object()) {
          json header = json::parse(decode(jws.value("protected", "")), nullptr, false);
          if (header.is_object()) nonces_used_.push_back(header.value("nonce", ""));
          payload = json::parse(decode(jws.value("payload", "")), nullptr, false);
        }
        // The first signed request finds the flag clear and is refused; the next line sets it, so
        // the retry passes. `SetFault` clears it again.
        refuse_nonce = fault == Fault::kBadNonceOnce && !refused_nonce_;
        refused_nonce_ = refused_nonce_ || refuse_nonce;
      }
    }
    const std::string base = Base();
    // Comes before the paths are looked at, so a refused request changes neither the order count
    // nor the name.
    if (refuse_nonce) return jsonAnswer(400, problem("badNonce", "stale nonce"));

    if (path == "/dir") {
      if (fault == Fault::kDirectoryFails) return jsonAnswer(500, problem("serverInternal", "boom"));
      if (fault == Fault::kDirectoryNotJson) return {200, "<html>maintenance</html>", "", "text/html"};
      return jsonAnswer(200, {{"newNonce", base + "/nonce"}, {"newAccount", base + "/account"},
                              {"newOrder", base + "/order"}});
    }
    // An empty 200: the nonce already went into the headers above, unless the fault withholds it.
    if (path == "/nonce") return {};
    if (path == "/account") return jsonAnswer(201, {{"status", "valid"}}, base + "/acct/1");
    if (path == "/order") {
      ++orders_;
      // Only the first identifier is used, so an order for several names is treated as one for the
      // first.
      if (payload.is_object()) name_ = payload["identifiers"][0].value("value", "");
      return jsonAnswer(201, order(fault, base), fault == Fault::kNoOrderLocation ? "" : base + "/order/1");
    }
    if (path == "/authz/1") {
      ++authz_requests_;
      // Starts out as valid with no challenge, so without a fault the client has nothing to prove
      // and can finalize at once. The faults below turn it into pending or invalid.
      json authz{{"identifier", {{"type", "dns"}, {"value", name_}}}, {"status", "valid"}};
      json tls_alpn{{"type", "tls-alpn-01"}, {"url", base + "/chall/1"}, {"token", "tok"}, {"status", "pending"}};
      if (fault == Fault::kNoTlsAlpnChallenge) {
        authz["status"] = "pending";
        authz["challenges"] = json::array({{{"type", "http-01"}, {"url", base + "/chall/2"}, {"token", "t"}}});
      } else if (fault == Fault::kAuthorizationStuck || fault == Fault::kAuthorizationLater) {
        // Reaches the client because `serve` sends the headers after `route` returns.
        if (fault == Fault::kAuthorizationLater) w.Header().set("Retry-After", "5");
        authz["status"] = "pending";
        authz["challenges"] = json::array({tls_alpn});
      } else if (fault == Fault::kAuthorizationFails) {
        authz["status"] = "invalid";
        tls_alpn["status"] = "invalid";
        tls_alpn["error"] = problem("unauthorized", "no answer at 127.0.0.1");
        authz["challenges"] = json::array({tls_alpn});
      }
      return jsonAnswer(200, authz);
    }
    // Answering the challenge changes no state; what the next look at the authorization shows
    // depends on the fault alone.
    if (path == "/chall/1") return jsonAnswer(200, {{"status", "processing"}});
    if (path == "/order/1") return jsonAnswer(200, order(fault, base));
    if (path == "/finalize/1") {
      std::string der = payload.is_object() ? decode(payload.value("csr", "")) : "";
      // `d2i_X509_REQ` moves the pointer it is given, so it gets this separate one and `der` stays
      // untouched. An empty `der` gives a null request and the 400 below.
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> csr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())),
                                                              X509_REQ_free);
      if (!csr) return jsonAnswer(400, problem("badCSR", "unreadable"));
      {
        // The scope ends before `order` is called: that method takes `mu_` itself, and locking a
        // `std::mutex` twice on one thread is not allowed.
        std::lock_guard lock(mu_);
        KeyPtr other(EVP_EC_gen("P-256"));
        // Either way the pointer is borrowed, from `other` or from the CSR, so it is not freed
        // here. Both owners outlive the call to `issue`.
        EVP_PKEY* key = fault == Fault::kChainForOtherKey ? other.get() : X509_REQ_get0_pubkey(csr.get());
        chain_ = fault == Fault::kChainGarbage
                     ? "garbage"
                     : issue(key, fault == Fault::kChainForOtherName ? "other.kyr.test" : name_);
        // From here on the order reads "valid" and names the certificate URL.
        finalized_ = true;
      }
      return jsonAnswer(200, order(fault, base));
    }
    if (path == "/cert/1") {
      std::lock_guard lock(mu_);
      return {200, chain_, "", "application/pem-certificate-chain"};
    }
    return jsonAnswer(404, problem("malformed", "no such resource"));
  }

  // Locks `mu_`, so callers must not hold it. A failing order wins over a finalized one, and it is
  // invalid from its first answer. Otherwise it is "ready" until finalized, never "pending", as
  // the order's state does not follow the authorization.
  json order(Fault fault, const std::string& base) {
    json o{{"identifiers", json::array({{{"type", "dns"}, {"value", name_}}})},
           {"authorizations", json::array({base + "/authz/1"})},
           {"finalize", base + "/finalize/1"}};
    std::lock_guard lock(mu_);
    if (fault == Fault::kOrderFails) {
      o["status"] = "invalid";
      o["error"] = problem("rejectedIdentifier", "not today");
    } else if (finalized_) {
      o["status"] = "valid";
      o["certificate"] = base + "/cert/1";
    } else {
      o["status"] = "ready";
    }
    return o;
  }

  KeyPtr ca_key_;
  CertPtr ca_;
  long serial_ = 100;
  // Declared before the server and the listener, so it is destroyed after them.
  asio::io_context ioc_;
  // Keeps `run` from returning while no connection is open. It is optional so that the destructor
  // can drop it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::shared_ptr<http::Server> server_;
  std::unique_ptr<kyr::test::TcpTestServer> listener_;
  std::thread thread_;
  // Atomic because the serving thread counts while a test reads.
  std::atomic<int> orders_{0};
  std::atomic<int> authz_requests_{0};
  // Guards the fault, its two flags and the nonce lists, which tests touch while requests are
  // being served.
  std::mutex mu_;
  Fault fault_ = Fault::kNone;
  bool finalized_ = false;
  bool refused_nonce_ = false;
  std::string name_;
  std::string chain_;
  std::vector<std::string> nonces_used_;
  std::vector<std::string> nonces_given_;
};

}  // namespace kyr::endpoint::certs::test
