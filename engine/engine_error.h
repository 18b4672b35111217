#pragma once

// A failure inside the speech engine. Its message is written for a person ("Voice index 7 is out
// of range (0 to 4)"): the engine object hands it on as the error description that the window
// shows.

#include "common/errors.h"

namespace quellorn::engine {

class EngineError : public Exception {
 public:
  using Exception::Exception;
};

// A selection or argument outside what the engine offers: the caller's mistake rather than the
// engine's failure, which the engine object reports as an invalid argument.
class ArgumentError : public EngineError {
 public:
  using EngineError::EngineError;
};

}  // namespace quellorn::engine
