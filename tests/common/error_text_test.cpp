#include "common/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace quellorn {
namespace {

// The same texts as the C library's own functions, which are not safe from several threads.
TEST(ErrorText, SaysWhatTheCLibrarySays) {
  for (int error : {ENOENT, EACCES, EEXIST, 0, 9999}) {
    EXPECT_EQ(ErrorText(error), std::strerror(error)) << error;
  }
  for (int signal : {SIGKILL, SIGTERM, SIGSEGV, SIGRTMIN, SIGRTMIN + 3, 999}) {
    EXPECT_EQ(SignalText(signal), ::strsignal(signal)) << signal;
  }
}

}  // namespace
}  // namespace quellorn
