#include "server/metrics_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/errors.h"
#include "common/whole_number.h"
#include "platform/ini/ini_file.h"

namespace quellorn {
namespace {

bool IsIpAddress(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

std::string MetricsSettings::Endpoint() const {
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return host + ":" + std::to_string(port);
}

std::optional<MetricsSettings> ReadMetricsSettings(const TIniFile& file) {
  const std::string port = file.ReadString(kMetricsSection, "Port", "");
  if (port.empty()) return std::nullopt;
  const std::optional<std::int32_t> number = ParseWholeNumber(port);
  if (!number || *number < 0 || *number > 65535) {
    throw Exception("The metrics' Port=" + port +
                    " in [Metrics] is not a port number (0 to 65535)");
  }
  MetricsSettings settings;
  settings.port = static_cast<std::uint16_t>(*number);
  settings.address =
      file.ReadString(kMetricsSection, "Address", std::string(kDefaultMetricsAddress));
  if (settings.address.empty()) settings.address = kDefaultMetricsAddress;
  if (!IsIpAddress(settings.address)) {
    throw Exception("The metrics' Address=" + settings.address +
                    " in [Metrics] is not an IPv4 or IPv6 address");
  }
  return settings;
}

}  // namespace quellorn
