#pragma once

// A text spoken into a file of one of the output formats: what the request handler and the
// engine benchmark do alike once the engine is set up. Safe from several threads, each with an
// engine object of its own.

#include <string>

#include "server/output_formats.h"
#include "server/speech_marks.h"
#include "server/tc_text_to_speech.h"

namespace quellorn {

// Speaks `text` into `output_path` with the engine's audio format, voice, rate and wave format
// as they are set. A format wrapped in SWF is spoken into an MP3 file beside the output first,
// which is removed once it has been wrapped. `format` may be nullptr for a name the table does
// not hold; the engine then decides by its audio format alone. With `marks`, the conversion's
// marks go there, and its files are put in place once the audio is; if they cannot be, the older
// audio file is put back (SpeechMarksFiles::Keep). Failures raise what the engine raises.
void SpeakIntoFile(TCTextToSpeech& engine, std::string text, const OutputFormat* format,
                   const std::string& output_path, SpeechMarksFiles* marks = nullptr);

}  // namespace quellorn
