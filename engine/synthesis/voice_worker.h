#pragma once

// The body of the voice worker program: eSpeak NG and Flite made once, then one synthesis after
// another for the engine on the other end of `socket`, until the engine closes it.

#include "common/fd.h"

namespace quellorn::engine {

// Returns the process's exit status: 0 when the engine closed the socket, 1 when the worker
// must not go on (the engine gone mid-answer, or Flite's state spoilt by a fatal error).
int RunVoiceWorker(Fd socket);

}  // namespace quellorn::engine
