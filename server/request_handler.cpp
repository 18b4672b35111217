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
#include "platform/com/apartment.h"
#include "server/output_formats.h"
#include "server/speech_engine.h"
#include "server/speech_file.h"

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
      parameters.voice_index = StrToInt(value);
      break;
    case ItemField::kRate:
      parameters.rate = StrToInt(value);
      break;
    case ItemField::kQuality:
      parameters.quality_index = StrToInt(value);
      break;
    case ItemField::kFormat:
      parameters.format_name = AsciiUpperCase(value);
      break;
  }
}

// The text file, open for as long as it is read. It is opened without blocking and, when it is
// no regular file (a FIFO, a terminal), waited for at most `wait_limit` at a time, so that a
// FIFO without a writer or a device that never answers cannot hold the request.
class TextFile {
 public:
  TextFile(const std::string& path, std::chrono::milliseconds wait_limit)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
        wait_limit_(wait_limit) {
    if (!fd_) Fail(path);
    struct stat info {};
    if (fstat(fd_.Get(), &info) != 0) Fail(path);
    waits_ = !S_ISREG(info.st_mode);
    size_ = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
    if (!waits_) RefuseOtherWriters(path);
  }

  // A regular file's size is known: its text is read into a string of that size at once, with
  // no copies as it grows. The first kEncodingSniffBytes are read whole, NUL bytes and all, to
  // tell UTF-16 (which is read to its end) from 8-bit text (which ends at its first NUL).
  std::string ReadText(const std::string& path, std::size_t size_limit) const {
    std::string content;
    if (!waits_) content.reserve(std::min(size_, size_limit));
    std::array<char, 65536> buffer;
    bool sniffed = false;
    bool wide = false;
    for (;;) {
      const std::size_t n = ReadSome(path, buffer);
      if (n == 0) return content;
      std::string_view chunk(buffer.data(), n);
      std::size_t nul = std::string_view::npos;
      if (sniffed && !wide) {
        nul = chunk.find('\0');
        if (nul != std::string_view::npos) chunk = chunk.substr(0, nul);
      }
      if (chunk.size() > size_limit - content.size()) {
        throw Exception("Cannot read " + path + ": the text is longer than " +
                        std::to_string(size_limit >> 20) + " MiB");
      }
      content.append(chunk);
      if (nul != std::string_view::npos) return content;
      if (!sniffed && content.size() >= kEncodingSniffBytes) {
        sniffed = true;
        wide = Utf16EncodingOf(content) != TextEncoding::kUtf8;
        if (!wide && content.find('\0') != std::string::npos) return content;
      }
    }
  }

 private:
  [[noreturn]] static void Fail(const std::string& path, int error_number = errno) {
    throw Exception("Cannot read " + path + ": " + ErrorText(error_number));
  }

  // What the next read gives; 0 at the end. A FIFO or a device gets `wait_limit_` from its last
  // data, so that one that reports data and then has none cannot hold the request either.
  std::size_t ReadSome(const std::string& path, std::span<char> into) const {
    if (waits_) {
      std::size_t got = 0;
      const int error = ReadSomeWithin(fd_.Get(), into, wait_limit_, got);
      if (error == ETIMEDOUT) {
        throw Exception("Cannot read " + path + ": no text came for " + DurationText(wait_limit_));
      }
      if (error != 0) Fail(path, error);
      return got;
    }
    for (;;) {
      ssize_t n = read(fd_.Get(), into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) Fail(path);
    }
  }

  // A read lease is refused while another program has the file open for writing, and while we
  // hold it, a writer's open waits until we are done. Its break notice is SIGURG, which is
  // ignored by default, instead of SIGIO, which would end the process. Where leases are not to
  // be had (another user's file without CAP_LEASE, a file system without them) the file is read
  // as it is.
  void RefuseOtherWriters(const std::string& path) const {
    if (fcntl(fd_.Get(), F_SETSIG, SIGURG) != 0) return;
    if (fcntl(fd_.Get(), F_SETLEASE, F_RDLCK) == 0) return;
    if (errno == EAGAIN) {
      throw Exception("Cannot read " + path + ": the file is open for writing by another program");
    }
  }

  Fd fd_;
  std::chrono::milliseconds wait_limit_;
  bool waits_ = false;
  std::size_t size_ = 0;
};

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

void Convert(TCTextToSpeech& engine, const OutputFormat* format, const std::string& output_root,
             ConversionQueue& queue, RequestParameters& parameters, std::string& body) {
  if (parameters.output_file_path.empty()) {
    parameters.output_file_path = DeriveOutputPath(output_root, parameters);
  }
  std::string text = LoadText(parameters.text_file_path);
  // The wait holds the text as it was read; the copies that speaking it needs come after.
  const ConversionQueue::Turn turn = queue.WaitForTurn(text.size());
  text = JoinTextLines(text);
  engine.SetAudioFormat(AudioFormatCodeOf(format));
  engine.SetVoice(parameters.voice_index);
  engine.SetRate(parameters.rate);
  engine.SetWaveFormat(parameters.quality_index);
  SpeakIntoFile(engine, std::move(text), format, parameters.output_file_path);
  body = parameters.output_file_path;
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
  for (const std::string& item : items) {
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

std::string LoadText(const std::string& path, std::chrono::milliseconds wait_limit,
                     std::size_t size_limit) {
  return DecodeTextFile(TextFile(path, wait_limit).ReadText(path, size_limit));
}

std::string JoinTextLines(std::string_view text) {
  std::size_t size = 0;
  ForEachLineSpan(text, [&](const LineSpan& line) { size += line.text_end - line.begin + 2; });
  std::string joined;
  joined.reserve(size);
  ForEachLineSpan(text, [&](const LineSpan& line) {
    joined.append(text.substr(line.begin, line.text_end - line.begin));
    joined += "\r\n";
  });
  return joined;
}

void RequestHandler::httpServerCommandGet(const std::string& query, std::string& body) const {
  const com::ApartmentScope apartment;  // ends after the instance below, on every path
  try {
    std::optional<TCTextToSpeech> engine(std::in_place);  // unconnected until its first operation
    try {
      const ConversionDefaults defaults = defaults_.Snapshot();
      RequestParameters parameters(defaults);
      ReadQueryItems(SplitQueryString(query), parameters);
      // Looked up once for the whole request.
      const OutputFormat* format = FindOutputFormat(parameters.format_name);
      if (parameters.command == "convert") {
        Convert(*engine, format, defaults.output_root, queue_, parameters, body);
      } else if (parameters.command == "listvoice") {
        ListVoices(*engine, body);
      } else if (parameters.command == "listwaveformat") {
        ListWaveFormats(*engine, AudioFormatCodeOf(format), body);
      }
    } catch (...) {
      // The client tells failure from success by the body alone: whatever was built stays.
    }
    engine.reset();  // the instance goes on this thread, before the thread ends COM
  } catch (...) {
  }
}

}  // namespace quellorn
