#include "common/error_text.h"

#include <csignal>
#include <cstring>
#include <string>

namespace quellorn {

std::string ErrorText(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

std::string SignalText(int signal_number) {
  // sigdescr_np reads a constant table; strsignal may write a buffer shared by every thread.
  if (const char* text = ::sigdescr_np(signal_number)) return text;
  // The names strsignal gives the signals that have no description.
  if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) {
    return "Real-time signal " + std::to_string(signal_number - SIGRTMIN);
  }
  return "Unknown signal " + std::to_string(signal_number);
}

}  // namespace quellorn
