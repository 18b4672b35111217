#pragma once

// Apartments: a thread takes part in the object model between CoInitialize and the matching
// CoUninitialize. Calls count per thread, so nested users pair their own calls. Each function
// acts on the calling thread only.

#include "platform/com/hresult.h"

namespace quellorn::com {

// S_OK on the thread's first call, S_FALSE when it is already initialised; either way the call
// is to be paired with one CoUninitialize. `reserved` must be null.
HRESULT CoInitialize(void* reserved);

// Ends one CoInitialize; without an open one it does nothing.
void CoUninitialize();

bool IsComInitialized();

}  // namespace quellorn::com
