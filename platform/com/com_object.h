#pragma once

// ComObject: reference counting and QueryInterface for an implementation of one or more
// interfaces, so that an implementation writes only its methods. The count is atomic, so
// references may be taken and dropped on several threads; the methods are the implementer's.

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/com/unknown.h"

namespace quellorn::com {

namespace internal {

// The pointer to the interface `iid` along I's chain of bases (IUnknown excluded), or null.
template <class I>
void* FindInChain(I* object, const GUID& iid) {
  if (iid == I::kIid) return object;
  if constexpr (std::is_same_v<typename I::Base, IUnknown>) {
    return nullptr;
  } else {
    return FindInChain<typename I::Base>(object, iid);
  }
}

template <class First, class... Rest>
struct FirstOf {
  using Type = First;
};

}  // namespace internal

// Usage: class Engine : public ComObject<ITextToSpeech, IConnectionPointContainer> { ... };
// made with MakeComObject<Engine>(...). The object starts with one reference, held by the
// ComPtr that MakeComObject returns, and deletes itself at the last Release.
template <class... Interfaces>
class ComObject : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0, "a ComObject implements at least one interface");
  static_assert((!std::is_same_v<Interfaces, IUnknown> && ...),
                "IUnknown comes with every interface; list the interfaces it roots");

 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // The object's identity as IUnknown (the plain conversion is ambiguous when an object
  // implements several interfaces). No reference is added.
  IUnknown* GetUnknown() {
    return static_cast<IUnknown*>(
        static_cast<typename internal::FirstOf<Interfaces...>::Type*>(this));
  }

  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown) {
      // Identity: every request for IUnknown yields the same pointer.
      *object = GetUnknown();
    } else {
      // Stops at the first interface whose chain holds `iid`.
      auto find = [&](auto* as) { return (*object = internal::FindInChain(as, iid)) != nullptr; };
      static_cast<void>((find(static_cast<Interfaces*>(this)) || ...));
    }
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

  std::uint32_t AddRef() override {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  std::uint32_t Release() override {
    std::uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  ~ComObject() override = default;

 private:
  std::atomic<std::uint32_t> references_{1};
};

// Makes an implementation object and hands its first reference to the caller.
template <class T, class... Args>
ComPtr<T> MakeComObject(Args&&... args) {
  ComPtr<T> object;
  object.Attach(new T(std::forward<Args>(args)...));
  return object;
}

}  // namespace quellorn::com
