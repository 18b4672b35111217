#include "server/speech_file.h"

#include <cstdio>
#include <utility>

#include "platform/com/text_to_speech.h"

namespace quellorn {

void SpeakIntoFile(TCTextToSpeech& engine, std::string text, const OutputFormat* format,
                   const std::string& output_path, SpeechMarksFiles* marks) {
  const bool wrapped = format != nullptr && format->wrapped_in_swf;
  int flags = 0;
  if (marks != nullptr) {
    flags = com::kConvertWithMarks | (wrapped ? com::kConvertMarksForSwf : 0);
    engine.OnTTSMark = [marks](const SpeechMark& mark) { marks->Add(mark); };
  }
  // The text is handed over whole: the engine's UTF-16 copy is then the only one held while it
  // waits for a voice worker and speaks.
  if (!wrapped) {
    engine.ConvertTextToFile(std::move(text), output_path, flags);
  } else {
    const std::string mp3_path = output_path + ".mp3";
    engine.ConvertTextToFile(std::move(text), mp3_path, flags);
    engine.ConvertMp3ToSwf(mp3_path, output_path, 0);
    std::remove(mp3_path.c_str());  // a failed deletion does not change the answer
  }
  if (marks == nullptr) return;
  engine.OnTTSMark = nullptr;
  marks->Keep();
}

}  // namespace quellorn
