#pragma once
// StaticText: a reason, field or role text chosen where an error is raised.
// Errors refer to such texts and never own them, so only texts with static
// storage are accepted: a string literal (checked at compile time), or a
// text taken from a static table through from_static().

#include <string_view>

namespace velmor::storage {

class StaticText {
 public:
  constexpr StaticText() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): literals convert implicitly.
  consteval StaticText(const char* literal) : text_(literal) {}

  // For texts that live in static tables (display names, codes); the caller
  // vouches that `text` outlives every error that holds it.
  static constexpr StaticText from_static(std::string_view text) {
    StaticText t{};
    t.text_ = text;
    return t;
  }

  constexpr std::string_view view() const { return text_; }
  constexpr operator std::string_view() const { return text_; }
  constexpr bool empty() const { return text_.empty(); }

  friend constexpr bool operator==(StaticText a, std::string_view b) { return a.text_ == b; }

 private:
  std::string_view text_;
};

}  // namespace velmor::storage
