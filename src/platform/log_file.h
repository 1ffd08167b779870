// agent.log: the process log's file, kept bounded.
#pragma once

#include <cstdint>
#include <string>

#include "util/log.h"
#include "util/result.h"

namespace ivra::platform {

// Opens `path` for appending and attaches it to the process log. Once it reaches `maxBytes` it
// is renamed to `path` + ".1" (replacing an older one) and a new file is started at `path`, so
// the two files together hold at most about twice `maxBytes`. Every line still goes to standard
// error as well. When the file cannot be opened the log stays with standard error alone.
Status attachLogFile(const std::string& path, std::uint64_t maxBytes = log::kRotateBytes);

}  // namespace ivra::platform
