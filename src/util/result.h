// Errors as values: every operation that can fail returns Result<T> (or Status).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace ivra {

// What a caller may need to tell apart without reading the message.
enum class ErrorKind {
  kOther,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline or a time limit passed
  kNotFound,          // a file or folder does not exist
  kPermissionDenied,  // the system refused this process access to a file or folder
  // The server could not be reached (no connection, no TLS session, no reply in time) or said
  // it is too busy to serve (429, 502, 503, 504): the same request may work later, and a caller
  // that repeats it should wait longer each time.
  kUnavailable,
  // Nothing was started because the server is not ready for it (its storage is not ready, or it
  // sent no backup paths): the server's own state, which costs nothing to ask about again.
  kNotReady,
  // agent.json holds a policy member of the wrong type or out of range: the enrollment stands,
  // the file needs mending.
  kInvalidPolicy,
};

// An error with its complete message. An error made by wrapping keeps the wrapped error as its
// cause; its message reads "context: cause".
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // "context: <cause's message>", keeping the cause reachable.
  static Error wrap(std::string_view context, Error cause, ErrorKind kind = ErrorKind::kOther) {
    Error e(std::string(context) + ": " + cause.message_, kind);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // How long the server asked to be left alone before the next try (its Retry-After), carried
  // with the failure so a caller's backoff can honour it.
  Error&& withRetryAfter(std::chrono::milliseconds wait) && {
    retryAfter_ = wait;
    return std::move(*this);
  }
  // The wait this error or the first of its causes that carries one asks for.
  std::optional<std::chrono::milliseconds> retryAfter() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->retryAfter_) return e->retryAfter_;
    }
    return std::nullopt;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain is of the kind.
  bool is(ErrorKind k) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == k) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorKind kind_;
  std::optional<std::chrono::milliseconds> retryAfter_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  bool ok() const { return err_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

}  // namespace ivra
