#pragma once
// One owner for the handles of C libraries: the function that gives a handle back (and,
// for reference-counted types, the one that takes another reference) are template
// arguments, so each library type is one line:
//
//   using EasyHandle = Owner<CURL, curl_easy_cleanup>;
//   template <class T> using GObjectPtr = Owner<T, g_object_unref, g_object_ref>;
//
// Without a retain function an owner can only be moved; with one, a copy takes a reference
// of its own. Null is never given to either function.

#include <cstddef>
#include <type_traits>
#include <utility>

namespace vestrel {

template <class T, auto Release, auto Retain = nullptr>
class Owner {
 public:
  static constexpr bool kCounted = !std::is_null_pointer_v<decltype(Retain)>;

  Owner() = default;
  Owner(std::nullptr_t) {}
  // Takes over a handle the caller already owns (a "transfer full" result).
  explicit Owner(T* p) : p_(p) {}
  Owner(Owner&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owner& operator=(Owner&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Owner(const Owner& o) requires kCounted : p_(retain(o.p_)) {}
  Owner& operator=(const Owner& o) requires kCounted {
    reset(retain(o.p_));  // retained first: assigning an owner to itself keeps the handle
    return *this;
  }
  ~Owner() { reset(); }

  // A new reference of its own to a handle someone else owns.
  static Owner Share(T* p) requires kCounted { return Owner(retain(p)); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the handle up without releasing it.
  T* release() { return std::exchange(p_, nullptr); }
  // Releases the handle held and takes over p.
  void reset(T* p = nullptr) {
    if (T* old = std::exchange(p_, p)) Release(old);
  }

 private:
  static T* retain(T* p) {
    if constexpr (kCounted) {
      if (p) return static_cast<T*>(Retain(p));
    }
    return p;
  }

  T* p_ = nullptr;
};

}  // namespace vestrel
