#include "server/speech_file.h"

#include <cstdio>
#include <utility>

namespace quellorn {

void SpeakIntoFile(TCTextToSpeech& engine, std::string text, const OutputFormat* format,
                   const std::string& output_path) {
  // The text is handed over whole: the engine's UTF-16 copy is then the only one held while it
  // waits for a voice worker and speaks.
  if (format == nullptr || !format->wrapped_in_swf) {
    engine.ConvertTextToFile(std::move(text), output_path, 0);
    return;
  }
  const std::string mp3_path = output_path + ".mp3";
  engine.ConvertTextToFile(std::move(text), mp3_path, 0);
  engine.ConvertMp3ToSwf(mp3_path, output_path, 0);
  std::remove(mp3_path.c_str());  // a failed deletion does not change the answer
}

}  // namespace quellorn
