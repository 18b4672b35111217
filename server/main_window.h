#pragma once

// The speech server's window: the operator's defaults for every request, the output root, the
// port, and the start and stop of the HTTP server. Main thread only, like every widget; the one
// thing connection threads reach is the ConversionDefaults copy, which is safe for them.

#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/conversion_defaults.h"
#include "server/request_handler.h"

namespace quellorn {

class TCTextToSpeech;
class TIniFile;
namespace http {
class THttpServer;
}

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

// Where Debian's fonts-wine keeps the outline font with the design font's metrics.
inline constexpr const char* kDesignFontFile = "/usr/share/wine/fonts/ms_sans_serif.ttf";

// The window's font: a stand-in for the design's "MS Sans Serif" at 8 points.
QFont DesignFont();

// The program file's name without its folder and up to its first ".", every letter after the
// first in lower case.
std::string ApplicationTitle(const std::string& program_path);

// The message with a "." added unless it ends in "." or a character that sorts below it.
std::string ErrorReportText(const std::string& message);

// The rate's up-down: two arrow buttons and the arrow keys, bound to a buddy field that always
// shows the position.
class TUpDown : public QWidget {
  Q_OBJECT

 public:
  TUpDown(QWidget* parent, std::int16_t min, std::int16_t max);

  void SetAssociate(QLineEdit* buddy);
  // Reading takes the buddy's text first: a whole decimal number within min..max becomes the
  // position; any other text leaves the position in force.
  std::int16_t Position();
  // Clamps to min..max and shows the result in the buddy.
  void SetPosition(std::int32_t position);

 signals:
  void PositionChanged();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Step(int delta);

  std::int16_t min_;
  std::int16_t max_;
  std::int16_t position_ = 0;
  QLineEdit* buddy_ = nullptr;
};

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // `program_path` is the program file, beside which the settings live.
  TForm1(std::string program_path, MessageBoxes& boxes);
  ~TForm1() override;

  void FormCreate();
  void Button1Click();
  void Button2Click();
  void ComboBox3Change();
  bool FormCloseQuery();
  void FormDestroy();

  // What every request takes when it begins.
  const ConversionDefaultsSource& Defaults() const { return defaults_; }
  http::THttpServer& httpServer() { return *httpServer_; }

  QLabel* Label1;
  QComboBox* ComboBox1;
  QLabel* Label4;
  QComboBox* ComboBox3;
  QLabel* Label3;
  QComboBox* ComboBox2;
  QLabel* Label8;
  QLineEdit* Edit5;
  TUpDown* UpDown1;
  QLabel* Label2;
  QLineEdit* Edit1;
  QLabel* Label7;
  QLineEdit* Edit4;
  QLabel* Label6;
  QLineEdit* Edit3;
  QPushButton* Button1;
  QPushButton* Button2;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildFromDesign();
  void ReadSettings();
  void WriteSettings();
  void RenewDefaults();
  // Runs a handler; an error that leaves it goes to the error report, and the program goes on.
  void Guarded(const std::function<void()>& handler);

  // First, so that it exists before the lists and is given back by them before it goes.
  std::unique_ptr<QStyle> list_style_;
  std::string program_path_;
  MessageBoxes& boxes_;
  std::unique_ptr<TIniFile> settings_;
  std::unique_ptr<TCTextToSpeech> list_engine_;
  std::string output_root_;
  ConversionDefaultsCopy defaults_;
  RequestHandler request_handler_{defaults_};
  std::unique_ptr<http::THttpServer> httpServer_;
};

}  // namespace quellorn
