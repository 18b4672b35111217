#pragma once

// Text between the program's UTF-8 strings and Qt's. Pure functions, safe from any thread.

#include <QString>
#include <string>

namespace quellorn {

inline QString ToQt(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string FromQt(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace quellorn
