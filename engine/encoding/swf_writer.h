#pragma once

// Wraps an MP3 file into an SWF movie whose timeline streams the MP3's frames. Stateless: safe to
// call from several threads at once.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quellorn::engine {

// Reads the MP3 at `mp3_path` (closed again before this returns, on every path) and writes the SWF
// at `swf_path`, which appears whole or not at all. EngineError for an unreadable file, one without
// MP3 frames, a sample rate SWF cannot carry (only 11025, 22050 and 44100 Hz) or a failed write.
void ConvertMp3ToSwf(const std::string& mp3_path, const std::string& swf_path);

// The SWF file for the bytes of an MP3 file; the same EngineErrors apart from the file ones.
std::vector<std::uint8_t> BuildSwf(std::span<const std::uint8_t> mp3);

}  // namespace quellorn::engine
