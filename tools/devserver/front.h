// The HTTPS port a machine talks to: enrollment without a client certificate, and, with one
// issued here, the write-server API and the client's restic repositories.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "api.h"
#include "forward.h"

namespace ivra::devserver {

class Front {
 public:
  struct Options {
    Admin admin;
    std::string version;
    bool verbose = false;  // log repository requests too
  };

  Front(Store& store, const Pki& pki, Repos& repos, Options options);

  // Binds 127.0.0.1:port (0 picks a free port). Returns the bound port.
  Result<int> bind(int port);
  void run();  // serves until stop()
  void stop();

 private:
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  void serveClient(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader* reader, RequestRecord& rec);

  Store& store_;
  const Pki& pki_;
  Repos& repos_;
  Options options_;
  std::unique_ptr<httplib::SSLServer> svr_;
  std::unique_ptr<Enrollment> enrollment_;
};

}  // namespace ivra::devserver
