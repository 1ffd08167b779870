// What an HTTP request of the agent brings back.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ivra::net {

// One reply, read whole.
struct Reply {
  int statusCode = 0;
  // The status code and the reason phrase exactly as the last status line carried them, for
  // example "503 Service Unavailable" (only "200" when the server sent no reason).
  std::string status;
  std::string body;
  // How long the server asked to be left alone (its Retry-After, given in seconds or as a date),
  // measured from the moment the reply arrived; empty when it sent none or one not understood.
  std::optional<std::chrono::milliseconds> retryAfter;
  // DER of the first certificate the server presented, for clients that ask for it (the
  // enrollment's identity read); empty otherwise.
  std::string peerCertDer;
};

}  // namespace ivra::net
