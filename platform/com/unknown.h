#pragma once

// IUnknown, the root of every interface, and ComPtr, the owner of one reference to it.
// Reference counts of objects made with ComObject are atomic; a ComPtr itself is like any
// value: one thread at a time.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace quellorn::com {

inline constexpr GUID IID_IUnknown = GuidLiteral("{00000000-0000-0000-C000-000000000046}");

// Every interface names its identity (kIid) and the interface it extends (Base), which lets
// ComObject answer QueryInterface for a whole chain without a hand-written table.
class IUnknown {
 public:
  static constexpr GUID kIid = IID_IUnknown;

  // On success *object holds a new reference; on failure it is null.
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  // Objects go away through Release, never through delete on an interface pointer.
  virtual ~IUnknown() = default;
};

template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}  // NOLINT: implicit, as for raw pointers
  // Takes a reference of its own; use Attach to adopt one that the caller owns.
  explicit ComPtr(T* pointer) noexcept : pointer_(pointer) { InternalAddRef(); }
  ComPtr(const ComPtr& other) noexcept : ComPtr(other.pointer_) {}
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> ComPtr(const ComPtr<U>& other)
  noexcept : ComPtr(static_cast<T*>(other.Get())) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> ComPtr(ComPtr<U>&& other)
  noexcept : pointer_(other.Detach()) {}
  ~ComPtr() { InternalRelease(); }

  // Copy and swap: a self-assignment copies first, so it keeps its reference.
  ComPtr& operator=(const ComPtr& other) noexcept {  // NOLINT(bugprone-unhandled-self-assignment)
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  T* Get() const noexcept { return pointer_; }
  T* operator->() const noexcept { return pointer_; }
  T& operator*() const noexcept { return *pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }

  // The address of the held pointer as it is, for a call that only reads it.
  T** GetAddressOf() noexcept { return &pointer_; }
  T* const* GetAddressOf() const noexcept { return &pointer_; }
  // Releases what is held and hands out the address for an out parameter to fill.
  T** Put() noexcept {
    Reset();
    return &pointer_;
  }
  // Put for out parameters typed void** (QueryInterface, CoCreateInstance).
  void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }

  // Adopts a reference that the caller owned.
  void Attach(T* pointer) noexcept {
    InternalRelease();
    pointer_ = pointer;
  }
  // Gives up the reference without releasing it.
  [[nodiscard]] T* Detach() noexcept { return std::exchange(pointer_, nullptr); }
  void Reset() noexcept {
    T* old = std::exchange(pointer_, nullptr);
    if (old != nullptr) old->Release();
  }
  void Swap(ComPtr& other) noexcept { std::swap(pointer_, other.pointer_); }

  // QueryInterface for U by its identity.
  template <class U>
  HRESULT As(ComPtr<U>* result) const {
    if (result == nullptr) return E_POINTER;
    if (pointer_ == nullptr) {
      *result = nullptr;
      return E_POINTER;
    }
    return pointer_->QueryInterface(U::kIid, result->PutVoid());
  }

  // Hands a new reference to a raw out parameter.
  HRESULT CopyTo(T** result) const {
    if (result == nullptr) return E_POINTER;
    *result = pointer_;
    InternalAddRef();
    return S_OK;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.pointer_ == b.pointer_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.pointer_ == nullptr; }

 private:
  void InternalAddRef() const {
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  void InternalRelease() { Reset(); }

  T* pointer_ = nullptr;
};

}  // namespace quellorn::com
