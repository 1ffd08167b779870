// Helpers shared by the Windows implementations: UTF-8 inside the program, UTF-16 at the API,
// system messages as error texts, and an owning handle. Windows-only; never included by
// portable code.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace ivra::platform::win {

// UTF-8 to UTF-16 and back. Invalid UTF-8 becomes U+FFFD rather than failing: a path that cannot
// be converted would only fail later with a less helpful message.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

// The system's text for an error code, starting in lower case and without the trailing full
// stop and line break ("access is denied"); "error N" when the system has no text.
std::string message(DWORD code);

// "<what>: <system text>"; kNotFound for the codes that mean a missing file or folder.
Error error(std::string_view what, DWORD code);
// The same with GetLastError().
Error lastError(std::string_view what);

bool isNotFound(DWORD code);

// Closes a kernel handle (invalid and null handles are both "none").
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace ivra::platform::win
