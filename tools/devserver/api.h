// The two faces a machine talks to: enrollment (/api/) and the write-server API (/_ivra/).
#pragma once

#include <string>

#include "pki.h"
#include "repos.h"
#include "store.h"

namespace ivra::devserver {

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";

  static Reply json(int status, const json::Sorted& body);
  static Reply error(int status, const std::string& message);  // {"error": message}
};

struct Admin {
  std::string user;
  std::string password;  // never logged, never written anywhere but its own file
};

struct Enrollment {
  Store& store;
  const Pki& pki;
  Admin admin;
  std::string version;
  std::string publicBase;  // https://127.0.0.1:PORT, for the repository URLs handed out
};

// GET /api/identity and POST /api/enroll; `path` is the request path.
Reply enrollmentCall(Enrollment& e, const std::string& method, const std::string& path,
                     const std::string& body);

// One write-server call of an enrolled client. `op` is the path below /_ivra, such as
// "/password" or "/jobs/<id>/keepalive".
Reply writeServerCall(Store& store, Repos& repos, const std::string& clientId,
                      const std::string& method, const std::string& op, const std::string& body);

// Compares secrets in time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace ivra::devserver
