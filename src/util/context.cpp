#include "util/context.h"

#include <functional>
#include <optional>

namespace ivra {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive as long as a child lives
  // Forwards the parent's stop request to this context.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

namespace {

std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  // Registering after the parent stopped runs the callback at once, so the child starts done.
  s->link.emplace(parent->source.get_token(),
                  std::function<void()>([src = s->source]() mutable { src.request_stop(); }));
  return s;
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::child() const { return Context(makeChild(s_, std::nullopt)); }

Context Context::withDeadline(Clock::time_point deadline) const {
  return Context(makeChild(s_, deadline));
}

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

void Context::cancel() const { s_->source.request_stop(); }

bool Context::cancelled() const { return s_->source.stop_requested(); }

bool Context::done() const {
  return cancelled() || (s_->deadline && Clock::now() >= *s_->deadline);
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

std::stop_token Context::token() const { return s_->source.get_token(); }

Status Context::err() const {
  if (cancelled()) return Error("context canceled", ErrorKind::kCanceled);
  if (done()) return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return OkStatus();
}

bool Context::sleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = Clock::now() + d;
  waitUntil(cv, lock, until, [] { return false; });
  return !done() && Clock::now() >= until;
}

}  // namespace ivra
