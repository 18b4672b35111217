#include "platform/com/class_registry.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/com/apartment.h"

namespace quellorn::com {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<GUID, ClassFactory> factories;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterClassFactory(const GUID& clsid, ClassFactory factory) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.factories.insert_or_assign(clsid, std::move(factory));
}

void RevokeClassFactory(const GUID& clsid) {
  Registry& registry = TheRegistry();
  ClassFactory removed;  // destroyed outside the lock: it may own objects of its own
  std::lock_guard lock(registry.mutex);
  auto it = registry.factories.find(clsid);
  if (it == registry.factories.end()) return;
  removed = std::move(it->second);
  registry.factories.erase(it);
}

HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, std::uint32_t class_context,
                         const GUID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsComInitialized()) return CO_E_NOTINITIALIZED;
  if ((class_context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)) == 0) return E_INVALIDARG;
  ClassFactory factory;
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.factories.find(clsid);
    if (it == registry.factories.end()) return REGDB_E_CLASSNOTREG;
    factory = it->second;
  }
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (!factory) return REGDB_E_CLASSNOTREG;
  return factory(iid, object);
}

}  // namespace quellorn::com
