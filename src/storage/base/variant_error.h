#pragma once
// The shared shape of the storage error families that are tagged unions: the
// variants are nested structs in declaration order, held in a std::variant.
// A family class puts VELMOR_STORAGE_ERROR_VARIANT_ACCESS(Class) after its
// `using Variant = std::variant<...>;` to get construction from any variant,
// index(), variant(), get_if<V>() and is<V>().
//
// The copy, move and destroy members are only declared here: each family's
// .cpp puts VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(Class) to define them once,
// so the variant's copy, move and destroy code of dozens of alternatives is
// built in one object instead of in every file that passes the error along.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#define VELMOR_STORAGE_ERROR_VARIANT_ACCESS(Class)                                \
 public:                                                                          \
  template <class V>                                                              \
    requires std::is_constructible_v<Variant, V&&>                                \
  Class(V&& v) : v_(std::forward<V>(v)) {} /* NOLINT(google-explicit-constructor) */ \
  Class(const Class&);                                                            \
  Class(Class&&) noexcept;                                                        \
  Class& operator=(const Class&);                                                 \
  Class& operator=(Class&&) noexcept;                                             \
  ~Class() override;                                                              \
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

// The out-of-line definitions of the members declared above; the moves stay
// noexcept as they were when the compiler declared them.
#define VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(Class)                                          \
  static_assert(std::is_nothrow_move_constructible_v<Class::Variant> &&                    \
                std::is_nothrow_move_assignable_v<Class::Variant>);                        \
  Class::Class(const Class&) = default;                                                    \
  Class::Class(Class&&) noexcept = default;                                                \
  Class& Class::operator=(const Class&) = default;                                         \
  Class& Class::operator=(Class&&) noexcept = default;                                     \
  Class::~Class() = default;
