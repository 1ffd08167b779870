// The one driver loop behind runProcess. Each platform's implementation file defines a
// Subprocess with the same three steps (start, pump, finish) and calls driveProcess with it, so
// the order of the steps and the early refusal live in one place.
#pragma once

#include "platform/process.h"
#include "util/context.h"
#include "util/result.h"

namespace ivra::platform::detail {

template <class Subprocess>
Result<ProcessOutcome> driveProcess(const Context& ctx, const ProcessSpec& procSpec,
                                    const ProcessIO& io) {
  // Starting a child for a context that has already ended would only mean killing it at once.
  if (Status s = ctx.err(); !s) return s.error();
  Subprocess child(procSpec, io);
  if (Status s = child.start(ctx); !s) return s.error();
  child.pump(ctx);
  return child.finish(ctx);
}

}  // namespace ivra::platform::detail
