// The window's controls read from and written to a real settings file, without any widget.

#include "server/window_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/ini/ini_file.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

using test_support::ReadFile;
using test_support::TempFolder;

const WindowSettings kDefaults{0, 0, 0, "/var/www/html/", "localhost", "8080", 0};

WindowSettings With(WindowSettings settings, const std::function<void(WindowSettings&)>& change) {
  change(settings);
  return settings;
}

TEST(WindowSettings, ReadGivesEachKeyOrItsDefaultAndLeavesOutARateThatIsNoNumber) {
  struct Case {
    std::string stored;  // lines of [Common], or "(no file)"
    WindowSettings expected;
  };
  const std::vector<Case> cases{
      {"(no file)", kDefaults},
      {"", kDefaults},
      {"VoiceIdx=2\r\nFormatIdx=0x4\r\nQualitytIdx=-1\r\nIISRoot=/srv/audio\r\n"
       "Server=speech.example\r\nPort=abc\r\nRate=-3\r\n",
       {2, 4, -1, "/srv/audio", "speech.example", "abc", -3}},
      {"FormatIdx=many\r\n", kDefaults},
      {"Rate=65535\r\n", With(kDefaults, [](WindowSettings& s) { s.rate = -1; })},
      {"Rate=70000\r\n", With(kDefaults, [](WindowSettings& s) { s.rate = 4464; })},
      {"Rate=99\r\n", With(kDefaults, [](WindowSettings& s) { s.rate = 99; })},
      {"Rate=abc\r\n", With(kDefaults, [](WindowSettings& s) { s.rate.reset(); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TempFolder folder("window-settings");
    if (c.stored != "(no file)") {
      std::ofstream(folder.File("strings.ini"), std::ios::binary) << "[Common]\r\n" << c.stored;
    }
    EXPECT_EQ(ReadWindowSettings(TIniFile(folder.File("strings.ini"))), c.expected);
  }
}

TEST(WindowSettings, WriteSetsThePresentKeysInOrderAndStopsAtTheFirstRefusal) {
  struct Case {
    std::string name;
    WindowSettings written;
    bool refused;
    std::string stored;
  };
  const std::vector<Case> cases{
      {"all present",
       {1, 4, 2, "/srv/audio", "speech.example", "abc", -10},
       false,
       "[Common]\r\nVoiceIdx=1\r\nFormatIdx=4\r\nQualitytIdx=2\r\nIISRoot=/srv/audio\r\n"
       "Server=speech.example\r\nPort=abc\r\nRate=-10\r\n"},
      {"missing ones skipped",
       With({},
            [](WindowSettings& s) {
              s.voice_index = -1;
              s.port = "8080";
            }),
       false, "[Common]\r\nVoiceIdx=-1\r\nPort=8080\r\n"},
      // A line break would split the line, so the server's value is refused; what follows it is
      // never written.
      {"refused server",
       {0, 1, 0, "/srv/audio", "two\r\nlines", "8080", 3},
       true,
       "[Common]\r\nVoiceIdx=0\r\nFormatIdx=1\r\nQualitytIdx=0\r\nIISRoot=/srv/audio\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder("window-settings");
    TIniFile file(folder.File("strings.ini"));
    if (c.refused) {
      EXPECT_THROW(WriteWindowSettings(file, c.written), EIniFileException);
    } else {
      WriteWindowSettings(file, c.written);
    }
    EXPECT_EQ(ReadFile(file.FileName()), c.stored);
  }
}

TEST(WindowSettings, WhatIsWrittenReadsBackTheSame) {
  TempFolder folder("window-settings");
  TIniFile file(folder.File("strings.ini"));
  const WindowSettings settings{-1, -1, -1, "/var/www/html", "", "0", 10};
  WriteWindowSettings(file, settings);
  EXPECT_EQ(ReadWindowSettings(file), settings);
}

}  // namespace
}  // namespace quellorn
