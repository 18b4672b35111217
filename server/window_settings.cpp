#include "server/window_settings.h"

#include "common/whole_number.h"
#include "platform/ini/ini_file.h"
#include "server/settings.h"

namespace quellorn {
namespace {

std::int32_t ReadIntegerKey(const TIniFile& file, const SettingsKey& key) {
  return file.ReadInteger(kSettingsSection, key.name, key.integer_default);
}

std::string ReadTextKey(const TIniFile& file, const SettingsKey& key) {
  return file.ReadString(kSettingsSection, key.name, key.text_default);
}

}  // namespace

WindowSettings ReadWindowSettings(const TIniFile& file) {
  WindowSettings settings{
      .voice_index = ReadIntegerKey(file, kVoiceIdx),
      .format_index = ReadIntegerKey(file, kFormatIdx),
      .quality_index = ReadIntegerKey(file, kQualitytIdx),
      .output_root = ReadTextKey(file, kIISRoot),
      .server = ReadTextKey(file, kServer),
      .port = ReadTextKey(file, kPort),
      .rate = std::nullopt,
  };
  const std::optional<std::int32_t> rate = ParseWholeNumber(ReadTextKey(file, kRate));
  if (rate) settings.rate = static_cast<std::int16_t>(*rate);  // two's complement: 65535 is -1
  return settings;
}

void WriteWindowSettings(TIniFile& file, const WindowSettings& settings) {
  auto integer = [&file](const SettingsKey& key, const std::optional<std::int32_t>& value) {
    if (value) file.WriteInteger(kSettingsSection, key.name, *value);
  };
  auto text = [&file](const SettingsKey& key, const std::optional<std::string>& value) {
    if (value) file.WriteString(kSettingsSection, key.name, *value);
  };
  integer(kVoiceIdx, settings.voice_index);
  integer(kFormatIdx, settings.format_index);
  integer(kQualitytIdx, settings.quality_index);
  text(kIISRoot, settings.output_root);
  text(kServer, settings.server);
  text(kPort, settings.port);
  if (settings.rate) text(kRate, std::to_string(*settings.rate));
}

}  // namespace quellorn
