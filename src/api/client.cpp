/*
 * Builds the client for the write-server and sends its requests over one Transport. Both New
 * overloads load the client's certificate and key into a fresh TlsMaterial, from files or from PEM
 * text, then meet in make, which adds the CA roots and checks the URL. Each step's failure is
 * returned as an error, so no Client exists without parsed TLS material and an https base. Every
 * doRequest overload ends in send.
 */
#include "api/client.h"

#include <fmt/format.h>

#include "api/tls_material.h"
#include "api/transport.h"
#include "net/transfer.h"
#include "platform/fs.h"

namespace ivra::api {

// Complete only in this file, so code elsewhere cannot create the tag the constructor asks for and
// has to go through New.
struct Client::Private {};

Client::Client(const Private&, std::string base, std::unique_ptr<detail::Transport> hc)
    : base_(std::move(base)), hc_(std::move(hc)) {}

// Defaulted here because hc_ can only be deleted where Transport is a complete type.
Client::~Client() = default;

Status RequireHttps(const std::string& writeBaseURL) {
  // A URL in which no scheme is found fails just as "http" does.
  auto scheme = net::urlScheme(writeBaseURL);
  if (scheme && *scheme == "https") return OkStatus();
  return Error(fmt::format("write-server URL \"{}\" is not https", writeBaseURL));
}

Result<std::shared_ptr<const Client>> Client::New(const config::Config& cfg, const Timing& timing) {
  auto tls = std::make_shared<detail::TlsMaterial>();
  if (Status st = detail::loadKeyPair(cfg.CertPath, cfg.KeyPath, *tls); !st) {
    return Error::wrap("load client cert/key", st.error());
  }
  Result<std::string> ca = platform::readFile(cfg.CAPath, config::kMaxFileBytes);
  if (!ca) return Error::wrap("read CA", ca.error());
  return make(cfg.WriteBaseURL, std::move(tls), *ca, timing);
}

Result<std::shared_ptr<const Client>> Client::New(const config::Config& cfg, const Pem& pem,
                                                  const Timing& timing) {
  auto tls = std::make_shared<detail::TlsMaterial>();
  if (Status st =
          detail::parseKeyPair(pem.cert, "the client certificate", pem.key, "the client key", *tls);
      !st) {
    return Error::wrap("load client cert/key", st.error());
  }
  return make(cfg.WriteBaseURL, std::move(tls), pem.ca, timing);
}

Result<std::shared_ptr<const Client>> Client::make(const std::string& writeBaseURL,
                                                   std::shared_ptr<detail::TlsMaterial> tls,
                                                   const std::string& caPem, const Timing& timing) {
  // The roots must go into the same object as the key pair before it is moved into the Transport
  // below.
  if (Status st = detail::parseRoots(caPem, *tls); !st) return st.error();
  if (Status st = RequireHttps(writeBaseURL); !st) return st.error();

  auto hc = std::make_unique<detail::Transport>(std::move(tls), timing.requestLimit);
  return std::shared_ptr<const Client>(
      std::make_shared<Client>(Private{}, writeBaseURL, std::move(hc)));
}

Result<HttpReply> Client::send(const Context& ctx, std::string_view method, std::string_view path,
                               const std::optional<std::string>& body) const {
  std::string url = base_;
  url += path;
  return hc_->perform(ctx, method, url, body);
}

Result<HttpReply> Client::doRequest(const Context& ctx, std::string_view method,
                                    std::string_view path) const {
  // nullopt means no body at all, as distinct from an empty one.
  return send(ctx, method, path, std::nullopt);
}

Result<HttpReply> Client::doRequest(const Context& ctx, std::string_view method,
                                    std::string_view path, const json::Sorted& body) const {
  return send(ctx, method, path, json::encode(body));
}

Result<HttpReply> Client::doRequest(const Context& ctx, std::string_view method,
                                    std::string_view path, const json::Value& body) const {
  return send(ctx, method, path, json::encode(body));
}

}  // namespace ivra::api
