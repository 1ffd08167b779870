/*
 * Finds the local address the system would use to reach a host and port. Connecting a datagram
 * socket sends nothing, but makes the system choose a route and a source address, which is then
 * read back. The result is empty when no address works.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/net.h"
#include "platform/windows/win32.h"

namespace ivra::platform {
namespace {

// Starts Winsock once, even with several threads calling; a failure is remembered and not retried.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

std::string udpSourceAddress(const std::string& host, const std::string& port) {
  if (!winsockReady()) return {};
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* list = nullptr;
  if (::GetAddrInfoW(win::widen(host).c_str(), win::widen(port).c_str(), &hints, &list) != 0) {
    return {};
  }
  std::string out;
  // Tries the resolved addresses in order until one yields a text; a family without a route just
  // moves on to the next.
  for (ADDRINFOW* ai = list; ai != nullptr && out.empty(); ai = ai->ai_next) {
    SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    sockaddr_storage local{};
    int len = sizeof local;
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      wchar_t buf[INET6_ADDRSTRLEN] = {};
      const void* addr =
          local.ss_family == AF_INET6
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
      if (::InetNtopW(local.ss_family, addr, buf, INET6_ADDRSTRLEN) != nullptr) {
        out = win::narrow(buf);
      }
    }
    ::closesocket(s);
  }
  ::FreeAddrInfoW(list);
  return out;
}

}  // namespace ivra::platform
