#include "platform/com/hresult.h"

#include <utility>

namespace quellorn::com {

std::optional<std::string> SystemErrorText(HRESULT result) {
  static constexpr std::pair<HRESULT, const char*> kTexts[] = {
      {S_OK, "The operation completed successfully."},
      {S_FALSE, "Incorrect function."},
      {E_NOTIMPL, "Not implemented"},
      {E_NOINTERFACE, "No such interface supported"},
      {E_POINTER, "Invalid pointer"},
      {E_FAIL, "Unspecified error"},
      {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
      {E_INVALIDARG, "The parameter is incorrect."},
      {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
      {REGDB_E_CLASSNOTREG, "Class not registered"},
      {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
      {MK_E_UNAVAILABLE, "Operation unavailable"},
      {CONNECT_E_NOCONNECTION, "There is no connection for this connection ID"},
      {CONNECT_E_CANNOTCONNECT, "Connection attempt failed"},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == result) return text;
  }
  return std::nullopt;
}

}  // namespace quellorn::com
