#include "server/request_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "common/ascii.h"
#include "common/duration_text.h"
#include "common/error_text.h"
#include "common/errors.h"
#include "common/fd.h"
#include "common/file_io.h"
#include "common/lines.h"
#include "common/text_encoding.h"
#include "common/whole_number.h"
#include "engine/conversion_tally.h"
#include "platform/com/apartment.h"
#include "server/output_formats.h"
#include "server/server_activity.h"
#include "server/speech_file.h"
#include "server/speech_marks.h"
#include "server/tc_text_to_speech.h"

namespace quellorn {
namespace {

enum class ItemField { kCommand, kTextFile, kOutputFile, kVoice, kRate, kQuality, kFormat };

struct ItemKey {
  std::string_view key;
  ItemField field;
};

// Tested in this order; the first key found anywhere in an item takes it.
constexpr std::array<ItemKey, 7> kItemKeys = {{
    {"cmd=", ItemField::kCommand},
    {"textfile=", ItemField::kTextFile},
    {"outputfile=", ItemField::kOutputFile},
    {"voiceidx=", ItemField::kVoice},
    {"rate=", ItemField::kRate},
    {"waveformat=", ItemField::kQuality},
    {"format=", ItemField::kFormat},
}};

// The item's number; EConvertError naming the item and its value when it is none.
std::int32_t ItemNumber(std::string_view key, std::string_view value) {
  if (std::optional<std::int32_t> number = ParseWholeNumber(value)) return *number;
  throw EConvertError("The item " + std::string(key) + "=" + std::string(value) +
                      " is not a whole number (decimal, or hexadecimal after $ or 0x, 32 bits)");
}

void Assign(ItemField field, std::string_view value, RequestParameters& parameters) {
  switch (field) {
    case ItemField::kCommand:
      parameters.command = value;
      break;
    case ItemField::kTextFile:
      parameters.text_file_path = value;
      break;
    case ItemField::kOutputFile:
      parameters.output_file_path = value;
      break;
    case ItemField::kVoice:
      parameters.voice_index = ItemNumber("voiceidx", value);
      break;
    case ItemField::kRate:
      parameters.rate = ItemNumber("rate", value);
      break;
    case ItemField::kQuality:
      parameters.quality_index = ItemNumber("waveformat", value);
      break;
    case ItemField::kFormat:
      parameters.format_name = AsciiUpperCase(value);
      break;
  }
}

void ListVoices(TCTextToSpeech& engine, std::string& body) {
  std::int32_t count = engine.GetVoiceCount();
  for (std::int32_t i = 0; i < count; ++i) {
    body += engine.GetVoiceName(i);
    if (engine.GetVoiceCount() != i + 1) body += '|';
  }
}

void ListWaveFormats(TCTextToSpeech& engine, std::int32_t code, std::string& body) {
  engine.SetAudioFormat(code);
  std::int32_t count = engine.GetWaveFormatCount();
  for (std::int32_t i = 0; i < count; ++i) {
    engine.SetWaveFormat(i);
    body += engine.GetWaveFormatName();
    if (engine.GetWaveFormatCount() != i + 1) body += '|';
  }
}

// The text file, its bytes counted for the record.
TextFileBytes ReadCountedText(const std::string& path, std::chrono::milliseconds wait_limit,
                              ConversionRecord* record) {
  if (path.empty()) {
    throw Exception("No text file was named: the request has no textfile= item, or an empty one");
  }
  TextFileBytes file = ReadTextFile(path, wait_limit, kTextFileLimit);
  if (record != nullptr) record->text_bytes = file.bytes.size();
  return file;
}

// Whether the conversion writes marks: as its request asks, which fails where marks cannot go;
// as [Marks] Write= asks for one that says nothing, and then only where they can go.
bool WritesMarks(const RequestParameters& parameters, bool marks_by_default) {
  if (parameters.write_marks) return *parameters.write_marks;
  return marks_by_default && MarksCanGoBeside(parameters.output_file_path);
}

void Convert(TCTextToSpeech& engine, const OutputFormat* format, const std::string& output_root,
             ConversionQueue& queue, std::chrono::milliseconds text_wait_limit,
             bool marks_by_default, RequestParameters& parameters, std::string& body,
             ConversionRecord* record) {
  if (parameters.output_file_path.empty()) {
    parameters.output_file_path = DeriveOutputPath(output_root, parameters);
  }
  if (record != nullptr) record->output_path = parameters.output_file_path;
  // A regular file takes its turn by its size before it is read, so that any number of requests
  // naming big texts at once hold no more than may wait; anything else is read first (within its
  // wait limit) and waits holding what it gave. The copies that speaking it needs come after.
  std::optional<ConversionQueue::Turn> turn;
  if (const auto size = RegularTextFileSize(parameters.text_file_path)) {
    turn.emplace(queue.WaitForTurn(*size));
  }
  TextFileBytes file = ReadCountedText(parameters.text_file_path, text_wait_limit, record);
  if (!turn) turn.emplace(queue.WaitForTurn(file.bytes.size()));
  std::string text = JoinedText(file);
  // The marks' offsets are found in the text as read, which is then kept to the end.
  std::string decoded;
  std::optional<SpeechMarksFiles> marks;
  if (WritesMarks(parameters, marks_by_default)) {
    if (file.encoding != TextEncoding::kUtf8) decoded = DecodedText(file);
    const std::string_view as_read = file.encoding == TextEncoding::kUtf8 ? file.Text() : decoded;
    marks.emplace(parameters.output_file_path, MarkedText{as_read, file.encoding, file.mark_bytes});
  } else {
    file = TextFileBytes();
  }
  engine.SetAudioFormat(AudioFormatCodeOf(format));
  engine.SetVoice(parameters.voice_index);
  if (record != nullptr) record->voice_name = engine.GetVoiceName(parameters.voice_index);
  engine.SetRate(parameters.rate);
  engine.SetWaveFormat(parameters.quality_index);
  SpeakIntoFile(engine, std::move(text), format, parameters.output_file_path,
                marks ? &*marks : nullptr);
  body = parameters.output_file_path;
}

// The record's request values, as they stand when the conversion ended.
void FillRequestValues(const RequestParameters& parameters, ConversionRecord& record) {
  const OutputFormat* format = FindOutputFormat(parameters.format_name);
  record.text_file = parameters.text_file_path;
  if (record.output_path.empty()) record.output_path = parameters.output_file_path;
  record.voice_index = parameters.voice_index;
  record.format = parameters.format_name;
  record.format_label = format != nullptr ? std::string(format->name) : "other";
  record.quality_index = parameters.quality_index;
  record.rate = parameters.rate;
}

// What a failure says, for the record.
std::string FailureReason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "not enough memory";
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an unknown failure";
  }
}

}  // namespace

RequestParameters::RequestParameters(const ConversionDefaults& defaults)
    : voice_index(defaults.voice_index),
      rate(defaults.rate),
      quality_index(defaults.quality_index),
      format_name(defaults.format_name) {}

std::vector<std::string> SplitQueryString(std::string_view query) {
  std::vector<std::string> items;
  for (;;) {
    std::size_t amp = query.find('&');
    items.emplace_back(query.substr(0, amp));
    if (amp == std::string_view::npos) return items;
    query.remove_prefix(amp + 1);
  }
}

void ReadQueryItems(const std::vector<std::string>& items, RequestParameters& parameters) {
  constexpr std::string_view kMarksKey = "marks=";
  for (const std::string& item : items) {
    if (item.starts_with(kMarksKey)) {
      parameters.write_marks = ItemNumber("marks", item.substr(kMarksKey.size())) != 0;
      continue;
    }
    for (const auto& [key, field] : kItemKeys) {
      if (std::size_t at = item.find(key); at != std::string::npos) {
        Assign(field, std::string_view(item).substr(at + key.size()), parameters);
        break;
      }
    }
  }
}

std::int32_t AudioFormatCodeOf(const OutputFormat* format) {
  return format != nullptr ? format->engine_code : 1;  // any other name speaks MP3
}

std::int32_t AudioFormatCodeOf(std::string_view format_name) {
  return AudioFormatCodeOf(FindOutputFormat(format_name));
}

std::string DeriveOutputPath(const std::string& output_root, const RequestParameters& parameters) {
  return output_root + parameters.text_file_path + "." + parameters.format_name;
}

void RequestHandler::httpServerCommandGet(const std::string& query, std::string& body,
                                          const std::string& peer) const {
  const auto start = std::chrono::steady_clock::now();
  const com::ApartmentScope apartment;  // ends after the instance below, on every path
  try {
    std::optional<TCTextToSpeech> engine(std::in_place);  // unconnected until its first operation
    // What the conversion took, gathered while it runs on this thread.
    engine::ConversionTally tally;
    const engine::ConversionTallyScope tally_scope(tally);
    ConversionRecord record;
    ConversionRecord* const recording = activity_ != nullptr ? &record : nullptr;
    const ConversionDefaults defaults = defaults_.Snapshot();
    RequestParameters parameters(defaults);
    const OutputFormat* format = nullptr;
    std::exception_ptr failure;
    try {
      ReadQueryItems(SplitQueryString(query), parameters);
      // Looked up once for the whole request.
      format = FindOutputFormat(parameters.format_name);
      if (parameters.command == "convert") {
        Convert(*engine, format, defaults.output_root, queue_, text_wait_limit_, marks_by_default_,
                parameters, body, recording);
      } else if (parameters.command == "listvoice") {
        ListVoices(*engine, body);
      } else if (parameters.command == "listwaveformat") {
        ListWaveFormats(*engine, AudioFormatCodeOf(format), body);
      }
    } catch (...) {
      // The client tells failure from success by the body alone: whatever was built stays.
      failure = std::current_exception();
    }
    engine.reset();  // the instance goes on this thread, before the thread ends COM
    if (recording != nullptr) {
      Report(parameters, tally, failure, std::chrono::steady_clock::now() - start, peer, record);
    }
  } catch (...) {
  }
}

void RequestHandler::Report(const RequestParameters& parameters,
                            const engine::ConversionTally& tally, const std::exception_ptr& failure,
                            std::chrono::steady_clock::duration took, const std::string& peer,
                            ConversionRecord& record) const {
  if (parameters.command == "listvoice" || parameters.command == "listwaveformat") {
    activity_->ListingAnswered(parameters.command == "listvoice" ? "voices" : "wave_formats");
    return;
  }
  // A request for a command that does not exist does nothing, and is not a conversion; one that
  // failed before its command was read was meant as one (convert is the default command).
  if (parameters.command != "convert") return;
  FillRequestValues(parameters, record);
  record.client = peer;
  record.audio_seconds = tally.audio_seconds;
  record.worker_wait_seconds = tally.worker_wait_seconds;
  record.workers = tally.workers;
  record.seconds = std::chrono::duration<double>(took).count();
  if (failure) record.failure = FailureReason(failure);
  activity_->ConversionEnded(record);
}

}  // namespace quellorn
