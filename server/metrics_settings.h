#pragma once

// The metrics listener's settings: the [Metrics] section of strings.ini, which the window
// neither reads nor writes. No section, or no Port in it, means no listener.
//
//   [Metrics]
//   Port=9464
//   Address=127.0.0.1
//
// Free functions on a TIniFile the caller owns; as thread-safe as that file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellorn {

class TIniFile;

inline constexpr std::string_view kMetricsSection = "Metrics";
// Only this machine, unless the operator names another address.
inline constexpr std::string_view kDefaultMetricsAddress = "127.0.0.1";

struct MetricsSettings {
  std::string address;  // an IPv4 or IPv6 address, without brackets
  std::uint16_t port = 0;

  // "127.0.0.1:9464", "[::1]:9464".
  std::string Endpoint() const;
};

// Nothing when the section or its Port is missing or empty. Throws Exception, naming the value,
// for a Port that is not a whole number from 0 to 65535 or an Address that is not an IP address.
std::optional<MetricsSettings> ReadMetricsSettings(const TIniFile& file);

}  // namespace quellorn
