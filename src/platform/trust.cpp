#include "platform/trust.h"

#include <utility>

namespace ivra::platform {

// Moving and ending are the same on every platform; only what closes the descriptor or handle
// is the platform's own (close()).
TrustedProgram::TrustedProgram(TrustedProgram&& o) noexcept
    : path_(std::move(o.path_)),
      startPath_(std::move(o.startPath_)),
      native_(std::exchange(o.native_, -1)) {}

TrustedProgram& TrustedProgram::operator=(TrustedProgram&& o) noexcept {
  if (this != &o) {
    close();
    path_ = std::move(o.path_);
    startPath_ = std::move(o.startPath_);
    native_ = std::exchange(o.native_, -1);
  }
  return *this;
}

TrustedProgram::~TrustedProgram() { close(); }

}  // namespace ivra::platform
