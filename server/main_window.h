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
#include "server/message_boxes.h"
#include "server/request_handler.h"
#include "server/settings.h"
#include "server/up_down.h"
#include "server/window_settings.h"

namespace quellorn {

class ServerActivity;
class TCTextToSpeech;
class TIniFile;
namespace http {
class THttpServer;
}

// Where Debian's fonts-wine keeps the outline font with the design font's metrics.
inline constexpr const char* kDesignFontFile = "/usr/share/wine/fonts/ms_sans_serif.ttf";

// The window's font: a stand-in for the design's "MS Sans Serif" at 8 points.
QFont DesignFont();

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // `program_path` is the program file, beside which the settings live. `activity`, when given,
  // is told of every conversion, listing and refused request, and must outlive the window.
  TForm1(std::string program_path, MessageBoxes& boxes, ServerActivity* activity = nullptr);
  ~TForm1() override;

  void FormCreate();
  void Button1Click();
  void Button2Click();
  void ComboBox3Change();
  bool FormCloseQuery();
  void FormDestroy();

  // Closes the settings store without writing, so that destruction writes nothing, as when the
  // process is ended from outside: for a headless program that ends because it cannot serve.
  void ForgetSettings();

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
  void SetControlsFrom(const WindowSettings& settings);
  WindowSettings SettingsFromControls();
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
  ConversionQueue conversion_queue_{ReadQueueLimits(SettingsFilePathFor(program_path_))};
  RequestHandler request_handler_;
  std::unique_ptr<http::THttpServer> httpServer_;
};

}  // namespace quellorn
