// The speech server program: COM for the main thread first and last, the engine registered, the
// window built and shown, the message loop, then the window's destruction.

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "engine/text_to_speech_engine.h"
#include "platform/com/apartment.h"
#include "server/main_window.h"

namespace {

// Without a display the window still exists, unseen, and its boxes become lines on standard
// error: this is how the program runs as a service.
void ChooseOffscreenWithoutDisplay() {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
      !std::getenv("QT_QPA_PLATFORM")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quellorn;
  ChooseOffscreenWithoutDisplay();
  const bool com_ready = com::Succeeded(com::CoInitialize(nullptr));
  std::error_code error;
  const std::string program_path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::cerr << "Quellorn: cannot find its own program file: " << error.message() << std::endl;
    return 1;
  }
  const std::string program_folder = program_path.substr(0, program_path.rfind('/') + 1);
  engine::RegisterTextToSpeechEngine(engine::EngineOptionsForProgramFolder(program_folder));

  int exit_code;
  {
    QApplication application(argc, argv);
    ScreenMessageBoxes boxes;
    TForm1 form(program_path, boxes);
    form.show();
    exit_code = application.exec();
  }

  engine::RevokeTextToSpeechEngine();
  if (com_ready) com::CoUninitialize();
  return exit_code;
}
