#pragma once
// The shared shape of the storage error families that are tagged unions: the
// variants are nested structs in declaration order, held in a std::variant.
// A family class puts VELMOR_STORAGE_ERROR_VARIANT_ACCESS(Class) after its
// `using Variant = std::variant<...>;` to get construction from any variant,
// index(), variant(), get_if<V>() and is<V>().

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#define VELMOR_STORAGE_ERROR_VARIANT_ACCESS(Class)                                \
 public:                                                                          \
  template <class V>                                                              \
    requires std::is_constructible_v<Variant, V&&>                                \
  Class(V&& v) : v_(std::forward<V>(v)) {} /* NOLINT(google-explicit-constructor) */ \
  const Variant& variant() const { return v_; }                                   \
  std::size_t index() const { return v_.index(); }                                \
  template <class V>                                                              \
  const V* get_if() const {                                                       \
    return std::get_if<V>(&v_);                                                   \
  }                                                                               \
  template <class V>                                                              \
  bool is() const {                                                               \
    return std::holds_alternative<V>(v_);                                         \
  }                                                                               \
                                                                                  \
 private:                                                                         \
  Variant v_;                                                                     \
                                                                                  \
 public:
