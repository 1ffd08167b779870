/*
 * Finds the local address by connecting a UDP socket, which merely fixes the route, and reading
 * back the address the kernel chose. Resolver results are tried in order until one works.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net.h"
#include "platform/posix/posix.h"

namespace ivra::platform {

std::string udpSourceAddress(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // The family stays unspecified, so both IPv4 and IPv6 candidates can come back.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return {};
  std::string out;
  for (addrinfo* ai = list; ai != nullptr && out.empty(); ai = ai->ai_next) {
    posix::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) continue;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET6_ADDRSTRLEN] = {};
      // inet_ntop wants the bare address, which sits at a different offset in each family's
      // structure.
      const void* addr =
          local.ss_family == AF_INET6
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
      if (::inet_ntop(local.ss_family, addr, buf, sizeof buf) != nullptr) out = buf;
    }
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace ivra::platform
