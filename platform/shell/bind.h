#pragma once
// Turns a typed C++ callable into a Binding, so an app writes
//   Bind("main.App.ReadFileAsBase64", [](std::string path) -> Result<std::string> {...})
// and the page's arguments are checked and converted before the callable runs.
//
// Parameters may be std::string (also as const&), any integer type, float or double, bool,
// or nlohmann::json (anything, unchecked). A first parameter of type Caller (also as
// const&) is not the page's: it receives who made the call. The result may be void, a value
// nlohmann::json can hold, Result<void> or Result<T>; an error's message rejects the page's
// promise.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"
#include "platform/shell/shell.h"

namespace vestrel::shell {

// Checks the page's arguments against the parameter types: count first, then each type.
// The error text names the operation and, for a type mismatch, the argument (from 1).
Result<void> CheckArgs(std::string_view name, const std::vector<ParamType>& params,
                       const nlohmann::json& args);

// The JSON kind as a page author would name it ("a string", "an integer", "null").
std::string_view DescribeJSON(const nlohmann::json& value);

namespace bind_internal {

template <class T>
struct Param;

template <>
struct Param<std::string> {
  static constexpr ParamType kType = ParamType::String;
  static Result<std::string> From(const nlohmann::json& j, size_t) { return j.get<std::string>(); }
};

template <>
struct Param<bool> {
  static constexpr ParamType kType = ParamType::Boolean;
  static Result<bool> From(const nlohmann::json& j, size_t) { return j.get<bool>(); }
};

template <>
struct Param<nlohmann::json> {
  static constexpr ParamType kType = ParamType::Any;
  static Result<nlohmann::json> From(const nlohmann::json& j, size_t) { return j; }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Param<T> {
  static constexpr ParamType kType = ParamType::Integer;
  static Result<T> From(const nlohmann::json& j, size_t index) {
    // JSON integers arrive as int64 or uint64; anything outside T is refused rather than
    // silently wrapped.
    bool fits;
    if (j.is_number_unsigned()) {
      fits = j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    } else {
      int64_t v = j.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        fits = v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
               v <= static_cast<int64_t>(std::numeric_limits<T>::max());
      } else {
        fits = v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max();
      }
    }
    if (!fits) {
      return Fail("argument " + std::to_string(index + 1) + ": " + j.dump() + " is out of range");
    }
    return j.get<T>();
  }
};

template <class T>
requires std::is_floating_point_v<T>
struct Param<T> {
  static constexpr ParamType kType = ParamType::Number;
  static Result<T> From(const nlohmann::json& j, size_t) { return j.get<T>(); }
};

// The call signature of a function, function pointer, member function or lambda.
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R(A...)> {
  using Return = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct Signature<R (*)(A...)> : Signature<R(A...)> {};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R(A...)> {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class R>
Result<nlohmann::json> ToJSON(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!r) return Fail(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return nlohmann::json(nullptr);
    } else {
      return nlohmann::json(std::move(*r));
    }
  } else {
    return nlohmann::json(std::forward<R>(r));
  }
}

// A callable whose first parameter is a Caller gets the call's Caller there; the page's
// arguments are the rest.
template <class Tuple>
struct SplitCaller {
  static constexpr bool kTakesCaller = false;
  using PageArgs = Tuple;
};
template <class... Rest>
struct SplitCaller<std::tuple<Caller, Rest...>> {
  static constexpr bool kTakesCaller = true;
  using PageArgs = std::tuple<Rest...>;
};

template <class Tuple, size_t... I>
std::vector<ParamType> ParamTypes(std::index_sequence<I...>) {
  return {Param<std::tuple_element_t<I, Tuple>>::kType...};
}

// Converts every argument, stopping at the first that does not fit; then calls. A
// conversion failure is named after the operation; the callable's own error is passed on
// as it is, since its text is what the page sees.
template <class F, class Tuple, bool TakesCaller, size_t... I>
Result<nlohmann::json> Invoke(std::string_view name, const F& fn, const nlohmann::json& args,
                              [[maybe_unused]] const Caller& caller, std::index_sequence<I...>) {
  Tuple values;
  Error failure;
  bool ok = true;
  [[maybe_unused]] auto convert = [&](auto& slot, size_t index) {
    if (!ok) return;
    using T = std::remove_cvref_t<decltype(slot)>;
    auto v = Param<T>::From(args[index], index);
    if (!v) {
      ok = false;
      failure = std::move(v.error());
      return;
    }
    slot = std::move(*v);
  };
  (convert(std::get<I>(values), I), ...);
  if (!ok) return Fail(Wrap(name, std::move(failure)));
  auto call = [&]() -> decltype(auto) {
    if constexpr (TakesCaller) {
      return fn(caller, std::move(std::get<I>(values))...);
    } else {
      return fn(std::move(std::get<I>(values))...);
    }
  };
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    call();
    return nlohmann::json(nullptr);
  } else {
    return ToJSON(call());
  }
}

}  // namespace bind_internal

template <class F>
Binding Bind(std::string name, F fn) {
  using Sig = bind_internal::Signature<std::decay_t<F>>;
  using Split = bind_internal::SplitCaller<typename Sig::Args>;
  using Args = typename Split::PageArgs;
  constexpr bool takesCaller = Split::kTakesCaller;
  constexpr size_t n = std::tuple_size_v<Args>;
  Binding b;
  b.Params = bind_internal::ParamTypes<Args>(std::make_index_sequence<n>{});
  b.Name = name;
  // Calls may run on several threads at once, so the callable is only ever called as const.
  b.Call = [name = std::move(name), params = b.Params, fn = std::move(fn)](
               const nlohmann::json& args, const Caller& caller) -> Result<nlohmann::json> {
    // The shell checks too; checking here keeps a Binding safe to call directly.
    if (auto ok = CheckArgs(name, params, args); !ok) return Fail(ok.error());
    return bind_internal::Invoke<F, Args, takesCaller>(name, fn, args, caller,
                                                       std::make_index_sequence<n>{});
  };
  return b;
}

}  // namespace vestrel::shell
