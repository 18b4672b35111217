#pragma once

// IDispatch, reduced to what event delivery needs: a call by dispatch id with 32-bit integer
// arguments in declaration order.

#include <cstdint>
#include <vector>

#include "platform/com/unknown.h"

namespace quellorn::com {

inline constexpr GUID IID_IDispatch = GuidLiteral("{00020400-0000-0000-C000-000000000046}");

class IDispatch : public IUnknown {
 public:
  static constexpr GUID kIid = IID_IDispatch;
  using Base = IUnknown;

  virtual HRESULT Invoke(std::int32_t dispatch_id, const std::vector<std::int32_t>& arguments) = 0;
};

}  // namespace quellorn::com
