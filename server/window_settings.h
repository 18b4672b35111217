#pragma once

// The window's controls as the settings file keeps them, read and written without any widget:
// the keys of settings.h in their order, each with the control value it stands for. Free
// functions on a TIniFile the caller owns; as thread-safe as that file.

#include <cstdint>
#include <optional>
#include <string>

namespace quellorn {

class TIniFile;

// One value per key of kSettingsKeys, in the same order. A value that is missing was not read
// (a read ends at the first value that does not fit) and is not written.
struct WindowSettings {
  std::optional<std::int32_t> voice_index;    // -1: no voice selected
  std::optional<std::int32_t> format_index;   // an index into kOutputFormats; -1: none
  std::optional<std::int32_t> quality_index;  // -1: no quality selected
  std::optional<std::string> output_root;
  std::optional<std::string> server;
  std::optional<std::string> port;  // as typed: it is a number only when the server starts
  std::optional<std::int16_t> rate;

  bool operator==(const WindowSettings&) const = default;
};

// Every key, its default where the file lacks it. A rate that is no whole number ends the
// reading, so it is the one value that can be missing; a number past 16 bits keeps its low
// 16 bits, as the up-down control always took it (65535 is -1).
WindowSettings ReadWindowSettings(const TIniFile& file);

// Writes the values that are present, in key order. A refused write raises EIniFileException
// and ends the writing: the keys after it keep the lines they had.
void WriteWindowSettings(TIniFile& file, const WindowSettings& settings);

}  // namespace quellorn
