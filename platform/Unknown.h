// IUnknown, interface identifiers, the one COM smart pointer and the base of every COM class.
#pragma once

#include <atomic>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/WinTypes.h"

namespace platform {
// Every interface declares its identifier and its base interface with COM_INTERFACE, so
// QueryInterface and IID_PPV_ARGS work from the type alone.
template <class I>
struct InterfaceTraits;
}  // namespace platform

#define COM_INTERFACE(Interface, BaseInterface, IidConstant) \
  struct Interface;                                          \
  template <>                                                \
  struct platform::InterfaceTraits<Interface> {              \
    using Base = BaseInterface;                              \
    static constexpr IID iid = IidConstant;                  \
  };

inline constexpr IID IID_IUnknown = platform::GuidLiteral("{00000000-0000-0000-C000-000000000046}");

struct IUnknown;
template <>
struct platform::InterfaceTraits<IUnknown> {
  using Base = void;
  static constexpr IID iid = IID_IUnknown;
};

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

template <class I>
constexpr const IID& IidOf() {
  return platform::InterfaceTraits<I>::iid;
}

// IID_PPV_ARGS(&p) expands to the interface identifier of *p and its address as void**.
#define IID_PPV_ARGS(pp) \
  IidOf<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>(), reinterpret_cast<void**>(pp)

// The one smart pointer for COM references. put() releases what it holds before it hands out
// the address, so it can be passed to any out-parameter.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& other) : p_(other.get()) {
    if (p_) p_->AddRef();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(ComPtr<U>&& other) noexcept : p_(other.detach()) {}
  ~ComPtr() { reset(); }

  ComPtr& operator=(const ComPtr& other) {
    ComPtr(other).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  // Takes over a reference the caller already owns (no AddRef).
  static ComPtr Attach(T* p) {
    ComPtr result;
    result.p_ = p;
    return result;
  }
  // Hands the reference to the caller (no Release).
  T* detach() { return std::exchange(p_, nullptr); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  void swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  // QueryInterface for another interface of the same object.
  template <class U>
  HRESULT As(ComPtr<U>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(IidOf<U>(), reinterpret_cast<void**>(out->put()));
  }
  // Hands out a new reference to an out-parameter.
  HRESULT CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

namespace platform {

// Number of COM objects alive in the process, for reference-balance checks in tests.
long LiveComObjects();
void AdjustLiveComObjects(long delta);

template <class I>
bool InterfaceOrBaseMatches(REFIID riid) {
  if (riid == InterfaceTraits<I>::iid) return true;
  using Base = typename InterfaceTraits<I>::Base;
  if constexpr (std::is_void_v<Base>) {
    return false;
  } else {
    return InterfaceOrBaseMatches<Base>(riid);
  }
}

// Base of every COM class: implements IUnknown for the listed interfaces (and their bases) with
// an atomic reference count. Create instances with MakeCom only.
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (riid == InterfaceTraits<IUnknown>::iid) {
      *ppvObject = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      (void)(TryInterface<Interfaces>(riid, ppvObject) || ...);
    }
    if (!*ppvObject) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = DropReference();
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() { AdjustLiveComObjects(1); }
  // One reference less; the count left. For a class that does something else than deleting
  // itself when none is left.
  ULONG DropReference() { return --refs_; }
  virtual ~ComObject() { AdjustLiveComObjects(-1); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

 private:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
  template <class I>
  bool TryInterface(REFIID riid, void** ppvObject) {
    if (!InterfaceOrBaseMatches<I>(riid)) return false;
    *ppvObject = static_cast<I*>(this);
    return true;
  }
  std::atomic<ULONG> refs_{0};
};

// Creates a COM object and returns its first reference.
template <class T, class... Args>
ComPtr<T> MakeCom(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace platform
