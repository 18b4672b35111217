#pragma once

// Where the speech server keeps the operator's choices between runs, and the keys it keeps them
// under. The window reads every key at creation and writes every key at destruction, in the order
// of kSettingsKeys; nothing else opens the file. Safe to use from several threads (constants and
// pure functions; SettingsFilePath only reads the process's own link).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellorn {

inline constexpr std::string_view kSettingsFileName = "strings.ini";
inline constexpr std::string_view kSettingsSection = "Common";

enum class SettingsKind { kInteger, kText };

// One key with its default, which a read gives when the file, the section or the key is missing.
struct SettingsKey {
  std::string_view name;
  SettingsKind kind;
  std::int32_t integer_default;   // integer keys
  std::string_view text_default;  // text keys
};

// The list selections; -1 is stored when a list has no selection.
inline constexpr SettingsKey kVoiceIdx{"VoiceIdx", SettingsKind::kInteger, 0, ""};
inline constexpr SettingsKey kFormatIdx{"FormatIdx", SettingsKind::kInteger, 0, ""};
// The misspelling is the name existing files carry.
inline constexpr SettingsKey kQualitytIdx{"QualitytIdx", SettingsKind::kInteger, 0, ""};
// The output root field, ending in "/".
inline constexpr SettingsKey kIISRoot{"IISRoot", SettingsKind::kText, 0, "/var/www/html/"};
// Carried through a hidden field unchanged; nothing uses it.
inline constexpr SettingsKey kServer{"Server", SettingsKind::kText, 0, "localhost"};
// Text, whether or not it is a number: it is converted only when the server starts.
inline constexpr SettingsKey kPort{"Port", SettingsKind::kText, 0, "8080"};
// Text holding the rate as a decimal whole number.
inline constexpr SettingsKey kRate{"Rate", SettingsKind::kText, 0, "0"};

// The order in which the window reads and writes them.
inline constexpr std::array<SettingsKey, 7> kSettingsKeys{
    kVoiceIdx, kFormatIdx, kQualitytIdx, kIISRoot, kServer, kPort, kRate};

// The settings file beside the program file `program_path`: everything up to and including its
// last "/", then "strings.ini". It does not depend on the working directory, so the program finds
// the same file however it was started.
std::string SettingsFilePathFor(std::string_view program_path);

// The settings file beside the running program (/proc/self/exe). Raises Exception when the
// program's own path cannot be read.
std::string SettingsFilePath();

}  // namespace quellorn
