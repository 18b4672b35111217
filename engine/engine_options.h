#pragma once

// What the engine needs from the program that registers it: where its voice worker program lies
// and how many workers it may run. Passed in at registration; nothing is looked up elsewhere.

#include <string>

#include "engine/synthesis/synthesis_pool.h"

namespace quellorn::engine {

struct EngineOptions {
  SynthesisOptions synthesis;
};

// The options for a server whose program folder (ending in "/") also holds the worker program.
inline EngineOptions EngineOptionsForProgramFolder(const std::string& program_folder) {
  EngineOptions options;
  options.synthesis.worker_program = program_folder + kVoiceWorkerProgram;
  return options;
}

}  // namespace quellorn::engine
