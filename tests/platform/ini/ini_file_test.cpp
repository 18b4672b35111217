#include "platform/ini/ini_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/errors.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

namespace fs = std::filesystem;
using test_support::FileContent;
using test_support::TempFolder;

constexpr uid_t kNobody = 65534;

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> FolderEntries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class IniFileTest : public ::testing::Test {
 protected:
  TempFolder folder_{"ini"};
  std::string path_ = folder_.File("strings.ini");
};

TEST_F(IniFileTest, ReadsByTheProfileRules) {
  const std::string long_value(3000, 'v');
  const struct {
    std::string file;
    std::string section;
    std::string key;
    std::string expected;
  } cases[] = {
      {"[Common]\r\nVoiceIdx=3\r\n", "Common", "VoiceIdx", "3"},
      // letter case of section and key names
      {"[common]\r\nvoiceidx=3\r\n", "COMMON", "VoiceIDX", "3"},
      // blanks and tabs around the line, the names and the value; blanks inside are kept
      {" \t[ Common ]\t\r\n \tVoiceIdx \t=\t 3 \t\r\n", "Common", "VoiceIdx", "3"},
      {"[Common]\r\nIISRoot= /var/my www/ \r\n", "Common", "IISRoot", "/var/my www/"},
      {"[My Section]\r\nKey Name=1\r\n", "my section", "key name", "1"},
      // quotes: a matching pair around the whole value goes, anything else stays
      {"[C]\r\nk=\"a b\"\r\n", "C", "k", "a b"},
      {"[C]\r\nk='a b'\r\n", "C", "k", "a b"},
      {"[C]\r\nk=\" a \"\r\n", "C", "k", " a "},
      {"[C]\r\nk=\"a\"b\"\r\n", "C", "k", "a\"b"},
      {"[C]\r\nk=\"\"\r\n", "C", "k", ""},
      {"[C]\r\nk=\"a b'\r\n", "C", "k", "\"a b'"},
      {"[C]\r\nk='a b\"\r\n", "C", "k", "'a b\""},
      {"[C]\r\nk=\"\r\n", "C", "k", "\""},
      {"[C]\r\nk=a \"b\"\r\n", "C", "k", "a \"b\""},
      // the line splits at its first "="
      {"[C]\r\nk=a=b\r\n", "C", "k", "a=b"},
      {"[C]\r\nk==\r\n", "C", "k", "="},
      // present but empty is empty, not the default
      {"[C]\r\nk=\r\n", "C", "k", ""},
      {"[C]\r\nk = \t\r\n", "C", "k", ""},
      // comments
      {"[C]\r\n;k=1\r\nk=2\r\n", "C", "k", "2"},
      {"[C]\r\n  ; k=1\r\n", "C", "k", "<default>"},
      {";[C]\r\nk=1\r\n", "C", "k", "<default>"},
      // only the first section of a name, and in it the first key, count
      {"[C]\r\na=1\r\n[c]\r\nk=2\r\n", "C", "k", "<default>"},
      {"[C]\r\na=1\r\n[c]\r\nk=2\r\n", "C", "a", "1"},
      {"[C]\r\nk=1\r\nK=2\r\n", "C", "k", "1"},
      {"[Other]\r\nk=1\r\n[C]\r\nj=2\r\n", "C", "k", "<default>"},
      {"[C]\r\nj=2\r\n[Other]\r\nk=1\r\n", "C", "k", "<default>"},
      // a key before any section belongs to none
      {"k=1\r\n[C]\r\n", "C", "k", "<default>"},
      {"k=1\r\n", "", "k", "<default>"},
      // section lines: the name runs to the last "]"; a "[" without "]" is no section line
      {"[C] ; note\r\nk=1\r\n", "C", "k", "1"},
      {"[C]x]\r\nk=1\r\n", "C]x", "k", "1"},
      {"[C\r\nk=1\r\n", "C", "k", "<default>"},
      {"[C]\r\n[Other\r\nk=1\r\n", "C", "k", "1"},
      // a line without "=" is no key
      {"[C]\r\nk\r\n", "C", "k", "<default>"},
      // line ends
      {"[C]\nk=1\nj=2\n", "C", "j", "2"},
      {"[C]\rk=1\rj=2\r", "C", "j", "2"},
      {"[C]\rk=1\r\nj=2\n", "C", "j", "2"},
      {"[C]\r\nk=1", "C", "k", "1"},
      {"[C]", "C", "k", "<default>"},
      {"", "C", "k", "<default>"},
      // 8-bit text passes unchanged
      {"[C]\r\nk=\xe9t\xe9\r\n", "C", "k", "\xe9t\xe9"},
      // the 2048-character buffer
      {"[C]\r\nk=" + long_value + "\r\n", "C", "k", long_value.substr(0, 2047)},
      {"[C]\r\nk=" + long_value.substr(0, 2047) + "\r\n", "C", "k", long_value.substr(0, 2047)},
  };
  TIniFile ini(path_);
  for (const auto& c : cases) {
    WriteBytes(path_, c.file);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected)
        << "file: " << testing::PrintToString(c.file) << " [" << c.section << "] " << c.key;
  }
}

TEST_F(IniFileTest, MissingOrUnusableFileReadsTheDefault) {
  ASSERT_EQ(::mkfifo(folder_.File("fifo").c_str(), 0644), 0);  // must not hang
  fs::create_directory(folder_.File("folder"));
  for (const std::string& path :
       {path_, folder_.File("missing/strings.ini"), folder_.File("folder"), folder_.File("fifo")}) {
    EXPECT_EQ(TIniFile(path).ReadString("Common", "Port", "8080"), "8080") << path;
  }
  // The default comes back through the same buffer.
  EXPECT_EQ(TIniFile(path_).ReadString("Common", "Port", std::string(3000, 'd')),
            std::string(2047, 'd'));
}

TEST_F(IniFileTest, EveryCallSeesTheFileAsItIsNow) {
  TIniFile ini(path_);
  EXPECT_EQ(ini.ReadString("Common", "Port", "8080"), "8080");
  WriteBytes(path_, "[Common]\r\nPort=81\r\n");
  EXPECT_EQ(ini.ReadString("Common", "Port", "8080"), "81");
  WriteBytes(path_, "[Common]\r\nPort=82\r\n");
  EXPECT_EQ(ini.ReadString("Common", "Port", "8080"), "82");
  ini.WriteString("Common", "Port", "83");
  EXPECT_EQ(TIniFile(path_).ReadString("Common", "Port", "8080"), "83");
}

TEST_F(IniFileTest, ReadIntegerConvertsWithTheDefault) {
  const struct {
    std::string stored;  // "<none>" leaves the key out
    std::int32_t expected;
  } cases[] = {
      {"3", 3},
      {"0x3", 3},
      {"0X3", 3},
      {"$3", 3},
      {"x3", 3},
      {"X3", 3},
      {"0x1F", 31},
      {"-3", -3},
      {"-0x3", -3},
      {" 42 ", 42},
      {"'7'", 7},
      {"0xFFFFFFFF", -1},
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"3a", 99},
      {"0x", 99},
      {"0X", 99},
      {"0x-3", 99},
      {"", 99},
      {"abc", 99},
      {"2147483648", 99},
      {"3 4", 99},
      {"<none>", 99},
  };
  TIniFile ini(path_);
  for (const auto& [stored, expected] : cases) {
    WriteBytes(path_, stored == "<none>" ? "[Common]\r\n" : "[Common]\r\nFormatIdx=" + stored);
    EXPECT_EQ(ini.ReadInteger("Common", "formatidx", 99), expected) << "stored: " << stored;
  }
  EXPECT_EQ(TIniFile(folder_.File("missing.ini")).ReadInteger("Common", "FormatIdx", -7), -7);
}

TEST_F(IniFileTest, WritesChangeOnlyTheirLine) {
  const struct {
    std::optional<std::string> before;  // nullopt: no file
    std::string section;
    std::string key;
    std::string value;
    std::string after;
  } cases[] = {
      // a missing or empty file gets the section and the key
      {std::nullopt, "Common", "VoiceIdx", "0", "[Common]\r\nVoiceIdx=0\r\n"},
      {"", "Common", "VoiceIdx", "0", "[Common]\r\nVoiceIdx=0\r\n"},
      // in place, with the key as the file spells it; the other lines keep their bytes and ends
      {"; top\n[Common]\nA=1\n  voiceidx = '7'  \nB=2\n[Other]\nVoiceIdx=9\n", "COMMON", "VoiceIdx",
       "5", "; top\n[Common]\nA=1\nvoiceidx=5\r\nB=2\n[Other]\nVoiceIdx=9\n"},
      {"[Common]\rA=1\rB=2\r", "Common", "A", "5", "[Common]\rA=5\r\nB=2\r"},
      {"[Common]\r\nA=1", "Common", "A", "22", "[Common]\r\nA=22\r\n"},
      {"[Common]\r\nA=1\r\nA=2\r\n", "Common", "a", "3", "[Common]\r\nA=3\r\nA=2\r\n"},
      {"[Common]\r\nA=old\r\nName=\xe9t\xe9\r\n", "Common", "A", "\xfc",
       "[Common]\r\nA=\xfc\r\nName=\xe9t\xe9\r\n"},
      // values are stored as they are, without quotes
      {"[Common]\r\nA=1\r\n", "Common", "A", "", "[Common]\r\nA=\r\n"},
      {"[Common]\r\nA=1\r\n", "Common", "A", " x=\"y\" ", "[Common]\r\nA= x=\"y\" \r\n"},
      // a new key follows the last non-blank line of its section
      {"[Common]\r\nA=1\r\n; note\r\nstray\r\n\r\n \t\r\n[Other]\r\nB=2\r\n", "Common", "C", "3",
       "[Common]\r\nA=1\r\n; note\r\nstray\r\nC=3\r\n\r\n \t\r\n[Other]\r\nB=2\r\n"},
      {"[Common]\n\n[Other]\n", "Common", "C", "3", "[Common]\nC=3\r\n\n[Other]\n"},
      {"[Common]\r\nA=1", "Common", "C", "3", "[Common]\r\nA=1\r\nC=3\r\n"},
      {"[Common]", "Common", "C", "3", "[Common]\r\nC=3\r\n"},
      // the first of duplicate sections; a key above every section is no part of it
      {"[Common]\r\nA=1\r\n[Other]\r\n[common]\r\nC=1\r\n", "Common", "C", "3",
       "[Common]\r\nA=1\r\nC=3\r\n[Other]\r\n[common]\r\nC=1\r\n"},
      {"C=1\r\n[Common]\r\n", "Common", "C", "3", "C=1\r\n[Common]\r\nC=3\r\n"},
      // a new section goes to the end of the file
      {"[Other]\r\nB=2\r\n\r\n", "Common", "C", "3", "[Other]\r\nB=2\r\n\r\n[Common]\r\nC=3\r\n"},
      {"[Other]\nB=2", "Common", "C", "3", "[Other]\nB=2\r\n[Common]\r\nC=3\r\n"},
      {"[Common\r\nC=1\r\n", "Common", "C", "3", "[Common\r\nC=1\r\n[Common]\r\nC=3\r\n"},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    if (c.before) WriteBytes(path_, *c.before);
    TIniFile ini(path_);
    ini.WriteString(c.section, c.key, c.value);
    EXPECT_EQ(FileContent(path_), c.after)
        << "before: " << testing::PrintToString(c.before) << " [" << c.section << "] " << c.key;
    EXPECT_EQ(FolderEntries(folder_.path()), std::set<std::string>{"strings.ini"});
  }
}

TEST_F(IniFileTest, WriteIntegerStoresDecimalText) {
  TIniFile ini(path_);
  ini.WriteInteger("Common", "VoiceIdx", -1);
  ini.WriteInteger("Common", "FormatIdx", INT32_MIN);
  ini.WriteInteger("Common", "QualitytIdx", 12);
  EXPECT_EQ(FileContent(path_),
            "[Common]\r\nVoiceIdx=-1\r\nFormatIdx=-2147483648\r\nQualitytIdx=12\r\n");
  EXPECT_EQ(ini.ReadInteger("Common", "VoiceIdx", 0), -1);
  EXPECT_EQ(ini.ReadInteger("Common", "FormatIdx", 0), INT32_MIN);
}

TEST_F(IniFileTest, ConstructionAndCloseTouchNothing) {
  const std::string missing = folder_.File("missing/strings.ini");
  TIniFile ini(missing);
  EXPECT_EQ(ini.FileName(), missing);
  ini.ReadString("Common", "Port", "8080");
  ini.Close();
  TIniFile(path_).Close();
  EXPECT_TRUE(FolderEntries(folder_.path()).empty());
}

// The message and an unchanged folder are what the window relies on after a refused write.
void ExpectRefused(TIniFile& ini, const std::string& section, const std::string& key,
                   const std::string& value) {
  try {
    ini.WriteString(section, key, value);
    ADD_FAILURE() << "write of " << testing::PrintToString(value) << " was not refused";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + ini.FileName());
  }
}

TEST_F(IniFileTest, LineBreaksInNamesAndValuesAreRefused) {
  const std::string before = "[Common]\r\nIISRoot=/var/www/html/\r\nPort=8080\r\n";
  WriteBytes(path_, before);
  const struct {
    std::string section, key, value;
  } cases[] = {
      {"Common", "IISRoot", "/tmp/\r\nPort=1"},
      {"Common", "IISRoot", "/tmp/\nPort=1"},
      {"Common", "IISRoot", "/tmp/\r[Other]"},
      {"Common", "IIS\nRoot", "x"},
      {"Com\rmon", "IISRoot", "x"},
  };
  TIniFile ini(path_);
  for (const auto& c : cases) ExpectRefused(ini, c.section, c.key, c.value);
  EXPECT_EQ(FileContent(path_), before);
  EXPECT_EQ(FolderEntries(folder_.path()), std::set<std::string>{"strings.ini"});
}

TEST_F(IniFileTest, WriteIsRefusedWhereNoFileCanBe) {
  fs::create_directory(folder_.File("folder"));
  for (const std::string& path : {folder_.File("missing/strings.ini"), folder_.File("folder")}) {
    TIniFile ini(path);
    ExpectRefused(ini, "Common", "Port", "8080");
  }
  EXPECT_EQ(FolderEntries(folder_.path()), std::set<std::string>{"folder"});
  EXPECT_TRUE(fs::is_empty(folder_.File("folder")));
}

// Runs `body` in a child process as the unprivileged user "nobody" (permission bits do not
// stop root); gives the child's exit code, or nullopt when privileges cannot be dropped here.
std::optional<int> RunAsNobody(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
         ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(77);
    }
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == 77) return std::nullopt;
  return WEXITSTATUS(status);
}

TEST_F(IniFileTest, RefusedWriteLeavesTheFileAsItWas) {
  const std::string before = "[Common]\nVoiceIdx=2\n; kept\n";
  const struct {
    const char* name;
    bool file_exists;
    mode_t file_mode;
    mode_t folder_mode;
  } cases[] = {
      {"read_only_folder", true, 0644, 0555},  // the file itself is writable
      {"read_only_folder_without_file", false, 0, 0555},
      {"read_only_file", true, 0444, 0755},  // the folder itself is writable
  };
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = folder_.File(c.name);
    const std::string path = folder + "/strings.ini";
    fs::create_directory(folder);
    // As root the writer is "nobody", who owns what is meant to be writable to it.
    if (c.file_exists) {
      WriteBytes(path, before);
      if (root) {
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
      }
      ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
    }
    if (root && c.folder_mode != 0555) {
      ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);

    std::optional<int> result = RunAsNobody([&] {
      try {
        TIniFile(path).WriteString("Common", "VoiceIdx", "5");
        return 1;
      } catch (const EIniFileException& e) {
        return std::string(e.what()) == "Unable to write to " + path ? 0 : 2;
      } catch (...) {
        return 3;
      }
    });
    if (!result) GTEST_SKIP() << "cannot run as another user here";
    EXPECT_EQ(*result, 0) << "1: not refused, 2: wrong message, 3: wrong exception";
    EXPECT_EQ(FileContent(path), c.file_exists ? std::optional(before) : std::nullopt);
    EXPECT_EQ(FolderEntries(folder),
              c.file_exists ? std::set<std::string>{"strings.ini"} : std::set<std::string>{});
  }
}

TEST_F(IniFileTest, WriteKeepsPermissionsAndOwner) {
  WriteBytes(path_, "[Common]\r\nA=1\r\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  TIniFile(path_).WriteString("Common", "A", "2");
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
    TIniFile(path_).WriteString("Common", "A", "3");
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kNobody);
    EXPECT_EQ(status.st_gid, kNobody);
  }

  const std::string created = folder_.File("new.ini");
  mode_t old_umask = ::umask(027);
  TIniFile(created).WriteString("Common", "A", "1");
  ::umask(old_umask);
  ASSERT_EQ(::stat(created.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(IniFileTest, WriteGoesThroughASymbolicLink) {
  const std::string real = folder_.File("real.ini");
  WriteBytes(real, "[Common]\r\nA=1\r\n");
  fs::create_symlink("real.ini", path_);
  TIniFile(path_).WriteString("Common", "A", "2");
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(FileContent(real), "[Common]\r\nA=2\r\n");
}

// As the package installs it: the settings file is a link to one in /etc that an administrator
// removed. Saving must recreate it there, not put a plain file where the link was.
TEST_F(IniFileTest, WriteThroughADanglingLinkCreatesItsTarget) {
  fs::create_directory(folder_.File("etc"));
  fs::create_symlink("etc/strings.ini", path_);
  TIniFile(path_).WriteString("Common", "A", "1");
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(FileContent(folder_.File("etc/strings.ini")), "[Common]\r\nA=1\r\n");
  EXPECT_EQ(FolderEntries(folder_.path()), (std::set<std::string>{"etc", "strings.ini"}));
}

// A reader must see either the old or the new file, never one cut short by a write under way.
TEST_F(IniFileTest, ReadersNeverSeeAHalfWrittenFile) {
  const std::string padding(1500, 'p');
  WriteBytes(path_, "[Common]\r\nPadding=" + padding + "\r\nCount=0\r\n");
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::jthread reader([&] {
    TIniFile ini(path_);
    while (!done) {
      if (ini.ReadString("Common", "Padding", "") != padding) ++torn;
    }
  });
  TIniFile ini(path_);
  for (int i = 1; i <= 100; ++i) ini.WriteInteger("Common", "Count", i);
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(ini.ReadInteger("Common", "Count", 0), 100);
}

}  // namespace
}  // namespace quellorn
