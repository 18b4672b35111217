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

}  // namespace quellorn::engine
