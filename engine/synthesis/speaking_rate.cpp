#include "engine/synthesis/speaking_rate.h"

#include <algorithm>
#include <cmath>

namespace quellorn::engine {

std::int32_t ClampRate(std::int32_t rate) { return std::clamp(rate, -kMaxRateStep, kMaxRateStep); }

double SpeedFactor(std::int32_t rate) { return std::pow(3.0, ClampRate(rate) / 10.0); }

}  // namespace quellorn::engine
