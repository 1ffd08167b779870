// The one driver loop behind runProcess. Each platform's implementation file defines a
// Subprocess on SubprocessBase with the same three steps (start, pump, finish) and calls
// driveProcess with it, so the order of the steps and the early refusal live in one place.
#pragma once

#include <memory>
#include <utility>

#include "platform/line_sink.h"
#include "platform/process.h"
#include "util/context.h"
#include "util/result.h"

namespace ivra::platform::detail {

// What a child's steps share on every platform: the request, the outcome, and the sink that
// splits the output into lines and keeps its tails in the outcome.
class SubprocessBase {
 public:
  SubprocessBase(const ProcessSpec& procSpec, const ProcessIO& io)
      : spec_(procSpec), io_(io), sink_(io, outcome_) {}
  SubprocessBase(const SubprocessBase&) = delete;
  SubprocessBase& operator=(const SubprocessBase&) = delete;

 protected:
  ~SubprocessBase() = default;

  const ProcessSpec& spec_;
  const ProcessIO& io_;
  ProcessOutcome outcome_;
  LineSink sink_;
};

template <class Subprocess>
Result<ProcessOutcome> driveProcess(const Context& ctx, const ProcessSpec& procSpec,
                                    const ProcessIO& io) {
  // Starting a child for a context that has already ended would only mean killing it at once.
  if (Status s = ctx.err(); !s) return s.error();
  if (procSpec.trustedOnly && !procSpec.trusted) {
    Result<TrustedProgram> opened = openTrusted(procSpec.program);
    if (!opened) {
      const Error& why = opened.error();
      if (!why.is(ErrorKind::kNotFound)) {
        return Error::wrap("refusing to start " + procSpec.program, why, why.kind());
      }
      // Said as a start that found nothing says it: "start <program>: <the system's text>".
      const std::string& text = why.message();
      const auto colon = text.rfind(": ");
      return Error("start " + procSpec.program + ": " +
                       (colon == std::string::npos ? text : text.substr(colon + 2)),
                   ErrorKind::kNotFound);
    }
    ProcessSpec checked = procSpec;
    checked.trusted = std::make_shared<const TrustedProgram>(std::move(opened).value());
    return driveProcess<Subprocess>(ctx, checked, io);
  }
  Subprocess child(procSpec, io);
  if (Status s = child.start(ctx); !s) return s.error();
  child.pump(ctx);
  return child.finish(ctx);
}

}  // namespace ivra::platform::detail
