#pragma once

// The settings store: an INI file read and written in place, in the format that the Windows
// private-profile functions read and write, so that a file written by either reads the same.

#include <cstdint>
#include <string>
#include <string_view>

namespace quellorn {

// Safe to use from several threads: it holds only the path, and every call opens the file afresh.
// Each write lands whole or not at all, but two writes racing on one file are not merged (the last
// to finish wins), so a file should have one writer at a time.
class TIniFile {
 public:
  // Opening touches nothing on disk; the file need not exist.
  explicit TIniFile(std::string file_name);

  // The value of `key` in the first section named `section`; `default_value` when the file, the
  // section or the key is missing. At most 2047 characters come back.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;

  // The value as a whole number ("0x1F" and "$1F" are hexadecimal); `default_value` when it is
  // missing, empty or not a whole number.
  std::int32_t ReadInteger(std::string_view section, std::string_view key,
                           std::int32_t default_value) const;

  // Raises EIniFileException "Unable to write to <path>" when the file cannot be written; the file
  // is then exactly as it was. A section, key or value holding a line break is refused the same
  // way, since it would split its line and change other keys.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);

  // Every write has already reached the disk, so there is nothing to flush; never raises.
  void Close() noexcept {}

  const std::string& FileName() const { return file_name_; }

 private:
  std::string file_name_;
};

}  // namespace quellorn
