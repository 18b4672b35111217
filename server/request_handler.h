#pragma once

// The speech server's protocol: one HTTP request's query string becomes at most one job of the
// speech engine and the text of the answer. Safe to use from several threads: each call has its
// own parameters, lists and engine instance, and only reads the defaults source.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/conversion_defaults.h"
#include "server/conversion_queue.h"
#include "server/output_formats.h"
#include "server/text_file.h"

namespace quellorn {

// The working values of one request, initialised from the defaults before the first item is read.
struct RequestParameters {
  explicit RequestParameters(const ConversionDefaults& defaults);

  std::string command = "convert";
  std::string text_file_path;
  std::string output_file_path;  // empty: derived from the output root
  std::int32_t voice_index;
  std::int32_t rate;
  std::int32_t quality_index;
  std::string format_name;
  // Speech marks and captions beside the audio (speech_marks.h), as the request's marks= asks;
  // none when it says nothing, for [Marks] Write= to decide.
  std::optional<bool> write_marks;
};

// Cuts the query string at every "&"; n ampersands give n + 1 items, empty ones included.
std::vector<std::string> SplitQueryString(std::string_view query);

// Reads the items in order into `parameters`. A number that does not parse raises EConvertError,
// and the items after it are not read. "marks=" is taken only as an item's whole key, so that it
// is never found inside another item.
void ReadQueryItems(const std::vector<std::string>& items, RequestParameters& parameters);

// "WAV" 0, "MP3" 1, "WMA" 2, "OGG" 3; "SWF" and every other name 1.
std::int32_t AudioFormatCodeOf(std::string_view format_name);
// The same for a format already looked up (nullptr for a name the table does not hold).
std::int32_t AudioFormatCodeOf(const OutputFormat* format);

// The output root, the text file path exactly as received, ".", the format name.
std::string DeriveOutputPath(const std::string& output_root, const RequestParameters& parameters);

class ServerActivity;
struct ConversionRecord;
namespace engine {
struct ConversionTally;
}

class RequestHandler {
 public:
  // A conversion waits in `queue` for its turn once its text is read. `activity`, when given,
  // is told of every conversion as it ends and of every listing; it must outlive the handler.
  // `text_wait_limit` is LoadText's. `marks_by_default` is what a request that does not say
  // asks for (MarksByDefault).
  RequestHandler(const ConversionDefaultsSource& defaults, ConversionQueue& queue,
                 ServerActivity* activity = nullptr,
                 std::chrono::milliseconds text_wait_limit = kTextWaitLimit,
                 bool marks_by_default = false)
      : defaults_(defaults),
        queue_(queue),
        activity_(activity),
        text_wait_limit_(text_wait_limit),
        marks_by_default_(marks_by_default) {}

  // Runs the request named by `query` from the client at `peer` ("address:port") and leaves the
  // answer in `body`. Lets no failure out: on a failure the body holds what was built before it
  // (empty for "convert"), and the activity is told why.
  void httpServerCommandGet(const std::string& query, std::string& body,
                            const std::string& peer = {}) const;

 private:
  void Report(const RequestParameters& parameters, const engine::ConversionTally& tally,
              const std::exception_ptr& failure, std::chrono::steady_clock::duration took,
              const std::string& peer, ConversionRecord& record) const;

  const ConversionDefaultsSource& defaults_;
  ConversionQueue& queue_;
  ServerActivity* const activity_;
  const std::chrono::milliseconds text_wait_limit_;
  const bool marks_by_default_;
};

}  // namespace quellorn
