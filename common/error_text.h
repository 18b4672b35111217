#pragma once

// The system's texts for an errno value ("No such file or directory") and a signal ("Killed").
// Safe to use from several threads, which strerror and strsignal are not.

#include <string>

namespace quellorn {

std::string ErrorText(int error_number);
std::string SignalText(int signal_number);

}  // namespace quellorn
