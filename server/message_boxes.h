#pragma once

// Where the window's boxes go, and the texts they show: the application's title and an error's
// report. Main thread only, like every box.

#include <string>

namespace quellorn {

// Where the window's boxes go: message boxes on a screen, lines on standard error without one.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // An error that left a handler: error icon, one OK button.
  virtual void ShowError(const std::string& caption, const std::string& text) = 0;
  // A plain notice: no icon, one OK button, centred on the screen.
  virtual void ShowMessage(const std::string& caption, const std::string& text) = 0;
};

// The platform's own boxes; on Qt's offscreen or minimal platform, where nobody could press OK,
// each box is one line "caption: text" on standard error instead, and the program goes on.
class ScreenMessageBoxes : public MessageBoxes {
 public:
  void ShowError(const std::string& caption, const std::string& text) override;
  void ShowMessage(const std::string& caption, const std::string& text) override;
};

// True on Qt's offscreen or minimal platform, where nobody sees the window or could press OK, or
// Start: the program runs headless.
bool WithoutScreen();

// The program file's name without its folder and up to its first ".", every letter after the
// first in lower case.
std::string ApplicationTitle(const std::string& program_path);

// The message with a "." added unless it ends in "." or a character that sorts below it.
std::string ErrorReportText(const std::string& message);

}  // namespace quellorn
