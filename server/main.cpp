// The speech server program: COM for the main thread first and last, the engine registered, the
// window built and shown, the message loop, then the window's destruction. Headless, a server
// that cannot serve ends at once instead.

#include <malloc.h>
#include <sys/resource.h>

#include <QApplication>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/error_text.h"
#include "common/program_path.h"
#include "engine/text_to_speech_engine.h"
#include "platform/com/apartment.h"
#include "platform/http/http_server.h"
#include "server/main_window.h"
#include "server/message_boxes.h"
#include "server/runtime_folder.h"

namespace {

// Without a display the window still exists, unseen, and its boxes become lines on standard
// error: this is how the program runs as a service.
void ChooseOffscreenWithoutDisplay() {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
      !std::getenv("QT_QPA_PLATFORM")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
}

// A conversion's buffers of speech are megabytes, made and freed on threads that come and go.
// glibc raises its threshold for giving such blocks their own mapping each time one is freed,
// after which they stay in the heaps of those threads' arenas for good: the server's memory then
// grows with every conversion. A fixed threshold keeps every large block mapped on its own and
// returned when freed.
void ReturnLargeBlocksWhenFreed() { mallopt(M_MMAP_THRESHOLD, 64 << 10); }

// Every connection is a descriptor and every conversion a few: the soft limit (1024 where systemd
// or a shell sets it) is raised to the hard one, which is the administrator's to set.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quellorn;
  ReturnLargeBlocksWhenFreed();
  RaiseOpenFilesLimit();
  ChooseOffscreenWithoutDisplay();
  const com::ApartmentScope apartment;  // ended last, after the window and the engine
  const std::string program_path = ProgramPath();
  if (program_path.empty()) {
    std::cerr << "Quellorn: cannot find its own program file: " << ErrorText(errno) << std::endl;
    return 1;
  }
  const engine::EngineRegistration registration(
      engine::EngineOptionsForProgramFolder(FolderOf(program_path)));

  GiveQtARuntimeFolder();
  QApplication application(argc, argv);
  ScreenMessageBoxes boxes;
  TForm1 form(program_path, boxes);
  // With a window the operator reads the error and presses Start again. Headless nobody can: a
  // server whose Start failed (its port taken or not allowed, the settings' port no number, no
  // engine) would live on serving nothing, and look healthy to a supervisor. Its reason is on
  // standard error already, as the error's box; it ends with status 1 and, like a server ended
  // from outside, writes no settings.
  if (WithoutScreen() && !form.httpServer().Active()) {
    form.ForgetSettings();
    return 1;
  }
  form.show();
  return application.exec();
}
