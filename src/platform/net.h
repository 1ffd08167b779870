// Network facts of this machine.
#pragma once

#include <string>

namespace ivra::platform {

// The local address the system picks for reaching host:port over UDP (no datagram is sent):
// dotted decimal for IPv4, compressed form for IPv6; "" when there is no route or the host does
// not resolve. A host name is resolved and its first usable address taken.
std::string udpSourceAddress(const std::string& host, const std::string& port);

}  // namespace ivra::platform
