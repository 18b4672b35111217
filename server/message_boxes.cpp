#include "server/message_boxes.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QString>
#include <iostream>

#include "common/ascii.h"
#include "common/program_path.h"
#include "server/qt_text.h"

namespace quellorn {
namespace {

void ShowBox(QMessageBox::Icon icon, const std::string& caption, const std::string& text) {
  if (WithoutScreen()) {
    std::cerr << caption << ": " << text << std::endl;
    return;
  }
  QMessageBox box(icon, ToQt(caption), ToQt(text), QMessageBox::Ok);
  box.exec();
}

}  // namespace

bool WithoutScreen() {
  const QString platform = QGuiApplication::platformName();
  return platform == "offscreen" || platform == "minimal";
}

void ScreenMessageBoxes::ShowError(const std::string& caption, const std::string& text) {
  ShowBox(QMessageBox::Critical, caption, text);
}

void ScreenMessageBoxes::ShowMessage(const std::string& caption, const std::string& text) {
  ShowBox(QMessageBox::NoIcon, caption, text);
}

std::string ApplicationTitle(const std::string& program_path) {
  std::string name = FileNameOf(program_path);
  name = name.substr(0, name.find('.'));
  for (std::size_t i = 1; i < name.size(); ++i) name[i] = AsciiLower(name[i]);
  return name;
}

std::string ErrorReportText(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

}  // namespace quellorn
