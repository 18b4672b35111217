#pragma once

// A failure inside the speech engine. Its message is written for a person ("Voice index 7 is out
// of range (0 to 4)"): the engine object hands it on as the error description that the window
// shows.

#include <string>

#include "common/error_text.h"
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

// A file that cannot be read or written: "Cannot write /srv/x.mp3: No such file or directory".
// Told apart from a failure of the content (an MP3 without frames) by its type, so that a step
// that adds its own context to the one leaves the other's message as it is.
class FileError : public EngineError {
 public:
  FileError(const char* verb, const std::string& path, int error_number)
      : FileError(verb, path, ErrorText(error_number)) {}
  FileError(const char* verb, const std::string& path, const std::string& reason)
      : EngineError(std::string("Cannot ") + verb + " " + path + ": " + reason) {}
};

}  // namespace quellorn::engine
