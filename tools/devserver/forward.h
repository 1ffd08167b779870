// Hands a repository request on to rclone and streams the answer back: request and reply
// bodies pass through in pieces, so packs of any size never sit whole in memory.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

namespace ivra::devserver {

struct Upstream {
  int port = 0;
  std::string authorization;  // the Authorization header rclone expects
};

// Forwards method, path (re-encoded from the decoded form that was checked), query, the
// end-to-end headers and the body. `reader` is null for requests without a body reader (GET,
// HEAD). Fills `res` with rclone's status, headers and a body provider; returns the length of
// the body rclone announced (0 when none).
std::uint64_t forward(const Upstream& up, const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader);

}  // namespace ivra::devserver
