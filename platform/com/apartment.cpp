#include "platform/com/apartment.h"

namespace quellorn::com {
namespace {

thread_local int initialisations = 0;

}  // namespace

HRESULT CoInitialize(void* reserved) {
  if (reserved != nullptr) return E_INVALIDARG;
  return initialisations++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (initialisations > 0) --initialisations;
}

bool IsComInitialized() { return initialisations > 0; }

}  // namespace quellorn::com
