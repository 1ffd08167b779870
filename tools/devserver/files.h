// Small file helpers for the dev server's state folder.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/result.h"

namespace ivra::devserver {

Result<std::string> readFile(const std::string& path);
// Writes a temporary file beside `path` and renames it over, so a reader never sees half a file.
Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode);
// Creates the folder and its parents; the last one gets `mode`.
Status makeDirs(const std::string& path, mode_t mode);
bool fileExists(const std::string& path);

}  // namespace ivra::devserver
