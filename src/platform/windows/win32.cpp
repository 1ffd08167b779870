/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into Error values.
 * lastError reads the calling thread's last code and passes it to error, which picks the kind and
 * joins the caller's words to the text from message. That code lasts only until another API call
 * sets it, so lastError belongs directly after the call that failed.
 */
#include "platform/windows/win32.h"

#include <cwctype>

namespace ivra::platform::win {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call has no output buffer and only returns the length needed; the second fills a
  // string of that size. The input length is given, so no terminator is counted.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string message(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address in buf, hence the cast and the LocalFree
  // below.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf),
      0, nullptr);
  if (n == 0) {
    // Not every system carries English texts; the user's language is better than none.
    n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  }
  std::wstring text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (std::iswspace(text.back()) || text.back() == L'.')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  text[0] = static_cast<wchar_t>(std::towlower(text[0]));
  return narrow(text);
}

bool isNotFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_INVALID_DRIVE || code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

Error error(std::string_view what, DWORD code) {
  ErrorKind kind = ErrorKind::kOther;
  if (isNotFound(code)) kind = ErrorKind::kNotFound;
  if (code == ERROR_ACCESS_DENIED) kind = ErrorKind::kPermissionDenied;
  return Error(std::string(what) + ": " + message(code), kind);
}

Error lastError(std::string_view what) { return error(what, ::GetLastError()); }

}  // namespace ivra::platform::win
