/*
 * Answers the enrollment calls: one tells product and version, the other turns a machine with the
 * admin's credentials into a client. enroll checks the credentials, has the certificate request
 * signed for a fresh id, records the client and returns what the machine needs to connect. The
 * store's lock is taken only around changes to the state, so signing does not hold up other
 * requests. The reply builders and the secret comparison declared in api.h are defined here as
 * well.
 */
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "api.h"
#include "util/log.h"

namespace ivra::devserver {
namespace {

// A missing member and one that is not a text both give "", so callers need no separate check; a
// request without a password is compared as an empty one.
std::string str(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The agent judges the reply by its body alone; the status is for people reading logs.
Reply rejected(int status, const std::string& reason) {
  return Reply::json(status, {{"ok", false}, {"error", reason}});
}

Reply enroll(Enrollment& e, const std::string& body) {
  auto doc = json::decodeWhole(body);
  if (!doc.ok() || !doc->is_object()) return rejected(400, "request is not a JSON object");
  const json::Value& req = *doc;
  std::string user = str(req, "username");
  std::string hostname = str(req, "hostname");
  // The reply is the same whichever of the two is wrong. The event keeps the user name and host
  // but not the password.
  if (!sameSecret(user, e.admin.user) || !sameSecret(str(req, "password"), e.admin.password)) {
    log::printf("enroll refused for host {:?}: invalid credentials", hostname);
    std::lock_guard lock(e.store.mu);
    e.store.state.addEvent(
        "enroll-refused", "",
        {{"username", user}, {"hostname", hostname}, {"reason", "invalid credentials"}});
    return rejected(403, "invalid credentials");
  }
  // Chosen before signing, because the certificate is issued for this id. A host that enrolls
  // again becomes a further client.
  std::string clientId = "c" + randomHex(6);
  auto cert = e.pki.signClientCsr(str(req, "csrPem"), clientId);
  if (!cert.ok()) {
    log::printf("enroll refused for host {:?}: {}", hostname, cert.error().message());
    return rejected(400, "invalid certificate request: " + cert.error().message());
  }
  Client c;
  c.id = clientId;
  c.hostname = hostname;
  c.allowedIp = str(req, "allowedIp");
  c.certSerial = cert->serial;
  c.enrolledAt = nowText();
  // Stays in the client's record; the enrollment reply does not carry it.
  c.repoPassword = randomHex(24);
  if (auto p = req.find("backupPaths"); p != req.end() && p->is_array()) {
    for (const auto& v : *p) {
      // Entries that are not texts are skipped and do not fail the enrollment.
      if (v.is_string()) c.backupPaths.push_back(v.get<std::string>());
    }
  }
  {
    // Adding and saving share one lock, so no other holder sees a client whose save is still
    // undecided.
    std::lock_guard lock(e.store.mu);
    e.store.state.clients[clientId] = c;
    e.store.state.lastClientId = clientId;
    e.store.state.addEvent(
        "enroll", clientId,
        {{"hostname", c.hostname}, {"allowedIp", c.allowedIp}, {"backupPaths", c.backupPaths}});
    if (auto s = e.store.save(); !s.ok()) {
      e.store.state.clients.erase(clientId);
      log::printf("enroll failed: {}", s.error().message());
      return rejected(500, "server could not save the enrollment");
    }
  }
  log::printf("enrolled host {:?} as client {}", hostname, clientId);
  return Reply::json(200, {{"ok", true},
                           {"clientId", clientId},
                           {"certPem", cert->certPem},
                           {"caPem", e.pki.caPem()},
                           {"repoUrl", "rest:" + e.publicBase + "/" + clientId + "/"},
                           {"repoNs", clientId}});
}

}  // namespace

Reply Reply::json(int status, const json::Sorted& body) {
  return Reply{status, json::encode(body), "application/json"};
}

Reply Reply::error(int status, const std::string& message) {
  return json(status, {{"error", message}});
}

bool sameSecret(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp needs two buffers of equal size. Hashing gives 32 bytes for any input, so abc
  // and abcd can be compared without a length check that would end early.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

Reply enrollmentCall(Enrollment& e, const std::string& method, const std::string& path,
                     const std::string& body) {
  // The path is matched exactly and before the method: an unknown path is a 404 whatever the
  // method, a known one with the wrong method a 405.
  if (path == "/api/identity") {
    if (method != "GET") return Reply::error(405, "method not allowed");
    return Reply::json(200, {{"product", "ivra-kestle"}, {"version", e.version}});
  }
  if (path == "/api/enroll") {
    if (method != "POST") return Reply::error(405, "method not allowed");
    return enroll(e, body);
  }
  return Reply::error(404, "not found");
}

}  // namespace ivra::devserver
