// The dev server listens on the loopback address only.
#pragma once

#include <httplib.h>

#include <string>

#include "util/result.h"

namespace ivra::devserver {

// Binds the server to 127.0.0.1:port (0 picks a free port) and returns the bound port.
inline Result<int> bindLoopback(httplib::Server& server, int port) {
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  if (bound <= 0) return Error("cannot listen on 127.0.0.1:" + std::to_string(port));
  return bound;
}

}  // namespace ivra::devserver
