// One reply of the write-server as the client's transport hands it over.
#pragma once

#include <string>

namespace ivra::api {

// Read whole within the request's time limit.
struct HttpReply {
  int statusCode = 0;
  // The status code and the reason phrase exactly as the status line carried them, for
  // example "503 Service Unavailable".
  std::string status;
  std::string body;
};

}  // namespace ivra::api
