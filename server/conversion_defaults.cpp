/*
 * Replaces and copies the whole struct under one lock, so a snapshot never mixes two renewals.
 */
#include "server/conversion_defaults.h"

#include <utility>

namespace quellorn {

void ConversionDefaultsCopy::Renew(ConversionDefaults defaults) {
  std::lock_guard lock(mutex_);
  defaults_ = std::move(defaults);
}

ConversionDefaults ConversionDefaultsCopy::Snapshot() const {
  std::lock_guard lock(mutex_);
  return defaults_;
}

}  // namespace quellorn
