/*
 * Checks where the settings file lies, how its values are read with their defaults, and what a
 * write leaves in the file. The fixture imitates the window: ReadAll collects the values and
 * WriteAll stores them, both walking kSettingsKeys in order, so a position in the vector of values
 * is the key's index. Tests put exact bytes in the file with Store and compare exact bytes with
 * Stored, which makes line ends, key order and spelling part of what is checked.
 */
#include "server/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ini/ini_file.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

namespace fs = std::filesystem;

// Everything after the last slash is replaced, so the " (deleted)" that Linux adds to the path of
// a removed running program goes with the name. A path without a slash gives a bare relative name.
TEST(SettingsFilePath, IsTheProgramFolderAndStringsIni) {
  const struct {
    std::string program;
    std::string expected;
  } cases[] = {
      {"/opt/quellorn/bin/Quellorn", "/opt/quellorn/bin/strings.ini"},
      {"/Quellorn", "/strings.ini"},
      {"/opt/q.d/Quellorn (deleted)", "/opt/q.d/strings.ini"},
      {"/opt/quellorn/", "/opt/quellorn/strings.ini"},
      {"Quellorn", "strings.ini"},
  };
  for (const auto& [program, expected] : cases) {
    EXPECT_EQ(SettingsFilePathFor(program), expected) << program;
  }
}

TEST(SettingsFilePath, LiesBesideTheRunningProgramWhateverTheWorkingFolder) {
  const fs::path path = SettingsFilePath();
  EXPECT_EQ(path.filename(), "strings.ini");
  // This relies on the test program being built under the name settings_test.
  EXPECT_TRUE(fs::exists(path.parent_path() / "settings_test")) << path;
  const fs::path before = fs::current_path();
  // A path worked out from the working folder would change here. The old folder is put back
  // afterwards because later tests share the process.
  fs::current_path("/");
  EXPECT_EQ(SettingsFilePath(), path);
  fs::current_path(before);
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = folder_ + "/strings.ini"; }

  void Store(const std::string& bytes) {
    // Binary mode stores the bytes as given, and the temporary stream closes before the caller
    // goes on to read the file.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::optional<std::string> Stored() const { return test_support::FileContent(path_); }

  // Every key as the window's creation reads it, integers shown in decimal.
  std::vector<std::string> ReadAll() const {
    // A new TIniFile for each call makes the values come from the disk and not from an earlier
    // reader.
    TIniFile ini(path_);
    std::vector<std::string> values;
    for (const SettingsKey& key : kSettingsKeys) {
      values.push_back(
          key.kind == SettingsKind::kInteger
              ? std::to_string(ini.ReadInteger(kSettingsSection, key.name, key.integer_default))
              : ini.ReadString(kSettingsSection, key.name, key.text_default));
    }
    return values;
  }

  // The window's destruction: every key in order, each from what its control holds.
  void WriteAll(const std::vector<std::string>& values) {
    TIniFile ini(path_);
    for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) {
      const SettingsKey& key = kSettingsKeys[i];
      if (key.kind == SettingsKind::kInteger) {
        // std::stoi throws on text that is not a number, so values for integer keys must be
        // decimal, as ReadAll gives them.
        ini.WriteInteger(kSettingsSection, key.name, std::stoi(values[i]));
      } else {
        ini.WriteString(kSettingsSection, key.name, values[i]);
      }
    }
    ini.Close();
  }

  // The order of these members matters: folder_ is initialised from temp_, which must therefore
  // come first.
  test_support::TempFolder temp_{"settings"};
  std::string folder_ = temp_.path();
  std::string path_;
};

// In the order of the keys: VoiceIdx, FormatIdx, QualitytIdx, IISRoot, Server, Port, Rate. The
// tests change single values by these positions.
const std::vector<std::string> kDefaults = {"0",         "0",    "0", "/var/www/html/",
                                            "localhost", "8080", "0"};

TEST_F(SettingsFileTest, FirstRunReadsDefaultsAndLeavesTheSevenKeysInOrder) {
  EXPECT_EQ(ReadAll(), kDefaults);
  for (const char* bytes : {"", "[Other]\r\nVoiceIdx=4\r\n", "[Common]\r\n"}) {
    Store(bytes);
    EXPECT_EQ(ReadAll(), kDefaults) << bytes;
  }
  // The loop left a file with a bare section in it; without it, the write has to create the file
  // from nothing.
  fs::remove(path_);
  WriteAll(ReadAll());
  EXPECT_EQ(Stored(),
            "[Common]\r\nVoiceIdx=0\r\nFormatIdx=0\r\nQualitytIdx=0\r\nIISRoot=/var/www/html/\r\n"
            "Server=localhost\r\nPort=8080\r\nRate=0\r\n");
}

// Integers may be hexadecimal with 0x, $ or x in front, but one bad character gives the default:
// 3a reads as 0, not 3. Key names ignore case, and a pair of quotes around text is dropped. The
// long path has 3000 characters and is cut to 2047, the slash and 2046 letters.
TEST_F(SettingsFileTest, StoredValuesReadByTheirKind) {
  const struct {
    std::string line;
    std::size_t key;  // index into kSettingsKeys
    std::string expected;
  } cases[] = {
      {"FormatIdx=0x3", 1, "3"},
      {"FormatIdx=0X3", 1, "3"},
      {"FormatIdx=$3", 1, "3"},
      {"FormatIdx=x3", 1, "3"},
      {"FormatIdx=3a", 1, "0"},
      {"FormatIdx=0x", 1, "0"},
      {"FormatIdx=-1", 1, "-1"},
      {"VoiceIdx=", 0, "0"},
      {"voiceidx=5", 0, "5"},
      {"QUALITYTIDX = 2 ", 2, "2"},
      {"IISRoot=", 3, ""},
      {"IISRoot=\"/srv/my audio/\"", 3, "/srv/my audio/"},
      {"Port=abc", 5, "abc"},
      {"Rate=abc", 6, "abc"},  // the window converts it, and keeps rate 0 when it cannot
      {"IISRoot=/" + std::string(2999, 'r'), 3, "/" + std::string(2046, 'r')},
  };
  for (const auto& [line, key, expected] : cases) {
    Store("[Common]\r\n" + line + "\r\n");
    // Starting from the defaults also checks that the stored line changes no key but its own.
    std::vector<std::string> values = kDefaults;
    values[key] = expected;
    EXPECT_EQ(ReadAll(), values) << line;
  }
}

TEST_F(SettingsFileTest, OrderlyExitKeepsWhatTheProgramDoesNotKnow) {
  Store(
      "; operator notes\r\n"
      "[Common]\r\n"
      "voiceidx=2\r\n"
      "Extra=kept\r\n"
      "Port=abc\r\n"
      "\r\n"
      "[Other]\r\n"
      "VoiceIdx=9\r\n");
  std::vector<std::string> values = ReadAll();
  EXPECT_EQ(values,
            (std::vector<std::string>{"2", "0", "0", "/var/www/html/", "localhost", "abc", "0"}));
  values[0] = "-1";  // no voice selected
  values[6] = "-10";
  WriteAll(values);
  // A key already there keeps its place and spelling, as voiceidx does. Missing keys go after the
  // last entry of [Common], before the blank line, and the VoiceIdx in [Other] keeps its 9.
  EXPECT_EQ(Stored(),
            "; operator notes\r\n"
            "[Common]\r\n"
            "voiceidx=-1\r\n"
            "Extra=kept\r\n"
            "Port=abc\r\n"
            "FormatIdx=0\r\n"
            "QualitytIdx=0\r\n"
            "IISRoot=/var/www/html/\r\n"
            "Server=localhost\r\n"
            "Rate=-10\r\n"
            "\r\n"
            "[Other]\r\n"
            "VoiceIdx=9\r\n");
}

}  // namespace
}  // namespace quellorn
