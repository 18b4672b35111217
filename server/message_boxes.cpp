#include "server/message_boxes.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QString>
#include <iostream>

namespace quellorn {
namespace {

QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

bool WithoutScreen() {
  const QString platform = QGuiApplication::platformName();
  return platform == "offscreen" || platform == "minimal";
}

void ShowBox(QMessageBox::Icon icon, const std::string& caption, const std::string& text) {
  if (WithoutScreen()) {
    std::cerr << caption << ": " << text << std::endl;
    return;
  }
  QMessageBox box(icon, Q(caption), Q(text), QMessageBox::Ok);
  box.exec();
}

}  // namespace

void ScreenMessageBoxes::ShowError(const std::string& caption, const std::string& text) {
  ShowBox(QMessageBox::Critical, caption, text);
}

void ScreenMessageBoxes::ShowMessage(const std::string& caption, const std::string& text) {
  ShowBox(QMessageBox::NoIcon, caption, text);
}

std::string ApplicationTitle(const std::string& program_path) {
  std::string name = program_path.substr(program_path.rfind('/') + 1);
  name = name.substr(0, name.find('.'));
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
  }
  return name;
}

std::string ErrorReportText(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

}  // namespace quellorn
