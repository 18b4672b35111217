#pragma once

// What the window's voice and quality lists show, read from the engine without any widget. Each
// name goes to `add` as soon as it is read, so that a list whose reading fails part-way keeps
// the names before the failure. Free functions on an engine the caller owns, on its thread.

#include <functional>
#include <string>

namespace quellorn {

class TCTextToSpeech;

using AddListEntry = std::function<void(const std::string& name)>;

// Every voice's name, in the engine's order.
void ReadVoiceNames(TCTextToSpeech& engine, const AddListEntry& add);

// Sets the engine to the output format at `format_index` in kOutputFormats (SWF as MP3; an index
// outside the table is handed on as it is, so -1 tells the engine that none is chosen) and reads
// that format's quality names. Once all are read the engine is left at the first quality, or at
// -1 when the format has none.
void ReadQualityNames(TCTextToSpeech& engine, int format_index, const AddListEntry& add);

}  // namespace quellorn
