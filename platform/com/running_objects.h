#pragma once

// The process-wide running-object table: objects that a server offers to be attached to by
// class id instead of being created anew. Safe to use from several threads.

#include <cstdint>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

namespace quellorn::com {

// The table holds a reference (strong) or only the pointer (weak; the object must revoke
// itself before it goes away).
inline constexpr std::uint32_t ACTIVEOBJECT_STRONG = 0;
inline constexpr std::uint32_t ACTIVEOBJECT_WEAK = 1;

// *registration (never 0) is what RevokeActiveObject takes. CO_E_NOTINITIALIZED outside
// CoInitialize.
HRESULT RegisterActiveObject(IUnknown* object, const GUID& clsid, std::uint32_t flags,
                             std::uint32_t* registration);

// E_INVALIDARG for a registration that is not (or no longer) in the table.
HRESULT RevokeActiveObject(std::uint32_t registration);

// The earliest registered object of the class, with a new reference; MK_E_UNAVAILABLE when
// none is registered, CO_E_NOTINITIALIZED outside CoInitialize.
HRESULT GetActiveObject(const GUID& clsid, IUnknown** object);

}  // namespace quellorn::com
