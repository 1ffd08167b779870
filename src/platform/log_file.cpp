#include "platform/log_file.h"

#include "platform/fs.h"

namespace ivra::platform {
namespace {

// The file at `path`, opened for appending, with the size it already has.
Result<log::File> open(const std::string& path) {
  auto f = openAppend(path);
  if (!f) return f.error();
  auto info = statNoFollow(path);
  auto size = info && info->size > 0 ? static_cast<std::uint64_t>(info->size) : 0;
  return log::File{*f, size};
}

}  // namespace

Status attachLogFile(const std::string& path, std::uint64_t maxBytes) {
  auto file = open(path);
  if (!file) return file.error();
  log::Rotation rotation;
  rotation.maxBytes = maxBytes;
  rotation.renew = [path]() -> log::File {
    // When the rename fails (on Windows: another program holds the file open without sharing
    // deletion) the same file is opened again and the log goes on in it.
    (void)renameReplacing(path, path + ".1");
    auto next = open(path);
    return next ? *next : log::File{};
  };
  log::attachFile(*file, std::move(rotation));
  return OkStatus();
}

}  // namespace ivra::platform
