#include "platform/com/running_objects.h"

#include <map>
#include <mutex>

#include "platform/com/apartment.h"

namespace quellorn::com {
namespace {

struct Entry {
  GUID clsid;
  IUnknown* object;
  bool strong;
};

struct Table {
  std::mutex mutex;
  std::uint32_t last_registration = 0;
  std::map<std::uint32_t, Entry> entries;  // ordered by registration, so "earliest" is first
};

Table& TheTable() {
  static Table table;
  return table;
}

}  // namespace

HRESULT RegisterActiveObject(IUnknown* object, const GUID& clsid, std::uint32_t flags,
                             std::uint32_t* registration) {
  if (registration == nullptr || object == nullptr) return E_POINTER;
  *registration = 0;
  if (!IsComInitialized()) return CO_E_NOTINITIALIZED;
  if (flags != ACTIVEOBJECT_STRONG && flags != ACTIVEOBJECT_WEAK) return E_INVALIDARG;
  bool strong = flags == ACTIVEOBJECT_STRONG;
  if (strong) object->AddRef();
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  if (++table.last_registration == 0) ++table.last_registration;
  table.entries.emplace(table.last_registration, Entry{clsid, object, strong});
  *registration = table.last_registration;
  return S_OK;
}

HRESULT RevokeActiveObject(std::uint32_t registration) {
  Entry removed{};
  {
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(registration);
    if (it == table.entries.end()) return E_INVALIDARG;
    removed = it->second;
    table.entries.erase(it);
  }
  // Outside the lock: the object's last release may run code that uses the table.
  if (removed.strong) removed.object->Release();
  return S_OK;
}

HRESULT GetActiveObject(const GUID& clsid, IUnknown** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsComInitialized()) return CO_E_NOTINITIALIZED;
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  for (const auto& [registration, entry] : table.entries) {
    if (entry.clsid == clsid) {
      // Taken under the lock so that a concurrent revoke cannot drop the last reference first.
      entry.object->AddRef();
      *object = entry.object;
      return S_OK;
    }
  }
  return MK_E_UNAVAILABLE;
}

}  // namespace quellorn::com
