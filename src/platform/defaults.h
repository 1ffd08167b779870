// Facts that differ between the platforms the agent runs on.
#pragma once

namespace ivra::platform {

// Downloads from public hosts take their trusted roots from the system's certificate store
// (Windows) rather than the file OpenSSL reads by default.
constexpr bool nativeCaStore() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace ivra::platform
