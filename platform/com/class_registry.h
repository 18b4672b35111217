#pragma once

// The process-wide class registry (class id -> factory) and object creation over it.
// Safe to use from several threads; a factory runs outside the registry's lock, on the
// creating thread.

#include <cstdint>
#include <functional>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

namespace quellorn::com {

inline constexpr std::uint32_t CLSCTX_INPROC_SERVER = 1;
inline constexpr std::uint32_t CLSCTX_LOCAL_SERVER = 4;

// Makes one object and answers QueryInterface(iid, object) on it: on success *object holds the
// caller's reference.
using ClassFactory = std::function<HRESULT(const GUID& iid, void** object)>;

// A second registration of the same class replaces the first.
void RegisterClassFactory(const GUID& clsid, ClassFactory factory);
void RevokeClassFactory(const GUID& clsid);

// CO_E_NOTINITIALIZED on a thread outside CoInitialize; REGDB_E_CLASSNOTREG when no factory is
// registered; CLASS_E_NOAGGREGATION for a non-null `outer`; E_INVALIDARG when `class_context`
// names neither an in-process nor a local server. *object is null on every failure.
HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, std::uint32_t class_context,
                         const GUID& iid, void** object);

}  // namespace quellorn::com
