#pragma once

// The body of the voice worker program: eSpeak NG and Flite made once, then one synthesis after
// another for the engine on the other end of `socket`, until the engine closes it; and between
// them the documents the engine asks it to read. `lexicons`, when open, is the engine's
// LexiconTable (lexicon.h), which every synthesis applies.

#include <functional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace quellorn::engine {

// Reads a document (document_reading.h) into the payload of a kDocument message. Given by the
// program, which links the parsers; the synthesis library knows nothing of them.
using DocumentReader = std::function<std::string(std::u16string_view document)>;

// Returns the process's exit status: 0 when the engine closed the socket, 1 when the worker
// must not go on (the engine gone mid-answer, Flite's state spoilt by a fatal error, or a
// document that took all the memory a worker has).
int RunVoiceWorker(Fd socket, Fd lexicons, const DocumentReader& read_document);

}  // namespace quellorn::engine
