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

// The calling thread's apartment for the length of a scope: CoInitialize when made, and the
// matching CoUninitialize when gone, if the first call opened one. Used on one thread.
class ApartmentScope {
 public:
  ApartmentScope() : result_(CoInitialize(nullptr)) {}
  ~ApartmentScope() {
    if (Succeeded(result_)) CoUninitialize();
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

}  // namespace quellorn::com
