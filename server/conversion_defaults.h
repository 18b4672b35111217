#pragma once

// What a request uses for every parameter it does not give, and the copy of it that the window
// keeps for the connection threads.

#include <cstdint>
#include <mutex>
#include <string>

namespace quellorn {

struct ConversionDefaults {
  std::int32_t voice_index = -1;    // the voice list's selection, -1 when none
  std::string format_name;          // "WAV", "MP3", "WMA", "OGG", "SWF"; empty when none
  std::int32_t rate = 0;            // -10 to 10
  std::int32_t quality_index = -1;  // the quality list's selection, -1 when none
  std::string output_root;          // fixed at the last Start, ending in "/"

  bool operator==(const ConversionDefaults&) const = default;
};

// Where a request takes its defaults from, once, when it begins.
class ConversionDefaultsSource {
 public:
  virtual ~ConversionDefaultsSource() = default;
  virtual ConversionDefaults Snapshot() const = 0;
};

// Safe to use from several threads. The window renews the copy on every change; a connection
// thread takes all five values at once and never waits for the window's thread, which may itself
// be waiting for the connection threads (Stop) or not yet run its message loop (creation).
class ConversionDefaultsCopy : public ConversionDefaultsSource {
 public:
  void Renew(ConversionDefaults defaults);
  ConversionDefaults Snapshot() const override;

 private:
  mutable std::mutex mutex_;
  ConversionDefaults defaults_;
};

}  // namespace quellorn
