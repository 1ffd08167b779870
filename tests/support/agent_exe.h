// The agent under test, as the tests that run the real binary start it. The build tree may lie
// below a folder others may write (a clone under /tmp), where the agent rightly refuses to
// register itself as a service; so, run as root, the tests start a copy of the built binary in a
// folder only root may change (below /run), made once before main and removed at the end.
#pragma once

#include <string>

namespace ivra::testing {

// A copy of the program at `built` where only root may change it; `built` itself when not root
// or when no such copy can be made.
const std::string& rootOnlyCopy(const std::string& built);

#ifdef IVRA_AGENT_BUILT
inline const std::string& agentUnderTest() { return rootOnlyCopy(IVRA_AGENT_BUILT); }
// Made before main, never first in a forked child (whose copy nobody would remove).
inline const bool kAgentUnderTestReady = !agentUnderTest().empty();
#define IVRA_AGENT_EXE (::ivra::testing::agentUnderTest())
#endif

}  // namespace ivra::testing
