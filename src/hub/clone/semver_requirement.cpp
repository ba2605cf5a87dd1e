/*
 * Parses semantic-version requirements and tests versions against them. parse_requirement cuts the
 * text at commas and hands each piece to parse_comparator, which strips an operator, splits the
 * rest at dots and checks the numbers through number. Parts that were left out stay empty
 * optionals, and comparator_matches relies on that to tell `1` from `1.0`. parse_version reuses
 * the same comparator parser and then insists on all three numbers. Failures come back as text in
 * std::expected, and the first one ends the parse.
 */
#include "hub/clone/semver_requirement.h"

#include <compare>

namespace velmor::hub::clone {

namespace {

// Strips plain spaces only, so a tab stays part of the text. The returned view points into the
// caller's characters.
std::string_view trim(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

bool is_wildcard(std::string_view t) { return t == "*" || t == "x" || t == "X"; }

std::expected<std::uint64_t, std::string> number(std::string_view t, std::string_view what) {
  if (t.empty()) return std::unexpected("empty " + std::string(what) + " version number");
  // A lone `0` passes because of the size test; `01` does not.
  if (t.size() > 1 && t[0] == '0') return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') {
      return std::unexpected("unexpected character `" + std::string(1, c) + "` while parsing " + std::string(what) +
                             " version number");
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. The maximum ends
    // in 5, so with v at 1844674407370955161 a next digit of 5 still fits and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::unexpected("value of " + std::string(what) + " version number exceeds u64::MAX");
    v = v * 10 + d;
  }
  return v;
}

// (major, minor, patch, pre) order; a release sorts after its pre-releases.
std::strong_ordering compare(const SemVersion& a, std::uint64_t M, std::uint64_t m, std::uint64_t p,
                             const std::string& pre) {
  // The first number that differs decides, so pre counts only when all three are equal.
  if (auto c = a.major <=> M; c != 0) return c;
  if (auto c = a.minor <=> m; c != 0) return c;
  if (auto c = a.patch <=> p; c != 0) return c;
  if (a.pre.empty() && pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (pre.empty()) return std::strong_ordering::less;
  return a.pre <=> pre;
}

bool comparator_matches(const Comparator& c, const SemVersion& v) {
  using Op = Comparator::Op;
  // An absent part does not mean zero in general. These fallbacks are used only once the optional
  // has been checked, or where zero is the right lower bound, as in `^1.2` starting at 1.2.0.
  const std::uint64_t m = c.minor.value_or(0), p = c.patch.value_or(0);
  switch (c.op) {
    case Op::Wildcard: return true;
    case Op::Exact:
      if (v.major != c.major) return false;
      if (c.minor && v.minor != *c.minor) return false;
      // pre is compared only along with a patch: `=1.2` takes every 1.2.x, while `=1.2.3` refuses
      // 1.2.3-beta.
      if (c.patch && (v.patch != *c.patch || v.pre != c.pre)) return false;
      return true;
    case Op::Greater:
      // `>1` starts at major 2, so 1.9.0 fails. In the same way `>1.2` refuses 1.2.9 and takes
      // 1.3.0; comparing with 1.2.0 instead would let 1.2.9 through.
      if (!c.minor) return v.major > c.major;
      if (!c.patch) return v.major > c.major || (v.major == c.major && v.minor > m);
      return compare(v, c.major, m, p, c.pre) > 0;
    case Op::GreaterEq:
      if (!c.minor) return v.major >= c.major;
      if (!c.patch) return v.major > c.major || (v.major == c.major && v.minor >= m);
      return compare(v, c.major, m, p, c.pre) >= 0;
    case Op::Less:
      if (!c.minor) return v.major < c.major;
      if (!c.patch) return v.major < c.major || (v.major == c.major && v.minor < m);
      return compare(v, c.major, m, p, c.pre) < 0;
    case Op::LessEq:
      if (!c.minor) return v.major <= c.major;
      // `<=1.2` takes 1.2.9, because the patch is open; filling in a zero would stop at 1.2.0.
      if (!c.patch) return v.major < c.major || (v.major == c.major && v.minor <= m);
      return compare(v, c.major, m, p, c.pre) <= 0;
    case Op::Tilde:
      // Major and a given minor are fixed, and a given patch is a lower bound: `~1.2.3` takes
      // 1.2.9 but neither 1.2.2 nor 1.3.0.
      if (v.major != c.major) return false;
      if (c.minor && v.minor != m) return false;
      return !c.patch || compare(v, c.major, m, p, c.pre) >= 0;
    case Op::Caret:
      // The leftmost nonzero number must not change: `^1.2.3` takes 1.9.0, `^0.2.3` takes 0.2.9
      // but not 0.3.0, and `^0.0.3` takes only patch 3. The tests run from major down, and each
      // return relies on the lines above having settled the larger parts.
      if (v.major != c.major) return false;
      if (!c.minor) return true;
      if (c.major > 0) return compare(v, c.major, m, p, c.pre) >= 0;
      if (v.minor != m) return false;
      if (m > 0) return !c.patch || compare(v, c.major, m, p, c.pre) >= 0;
      if (!c.patch) return true;
      return v.patch == p && compare(v, c.major, m, p, c.pre) >= 0;
  }
  return false;
}

std::expected<Comparator, std::string> parse_comparator(std::string_view text) {
  using Op = Comparator::Op;
  Comparator c;
  text = trim(text);
  if (text.empty()) return std::unexpected(std::string("unexpected end of input while parsing major version number"));
  // Two-character operators are tried first; otherwise `>=1` would be read as `>` with `=1` left
  // over.
  if (text.starts_with(">=")) {
    c.op = Op::GreaterEq;
    text.remove_prefix(2);
  } else if (text.starts_with("<=")) {
    c.op = Op::LessEq;
    text.remove_prefix(2);
  } else if (text[0] == '>' || text[0] == '<' || text[0] == '=' || text[0] == '~' || text[0] == '^') {
    c.op = text[0] == '>' ? Op::Greater : text[0] == '<' ? Op::Less : text[0] == '=' ? Op::Exact
                                                                       : text[0] == '~' ? Op::Tilde : Op::Caret;
    text.remove_prefix(1);
  }
  text = trim(text);
  if (text.empty()) return std::unexpected(std::string("unexpected end of input while parsing major version number"));
  std::string_view core = text;
  // Split off before the dots are counted, so the dot in `1.2.3-rc.1` does not look like a fourth
  // version part.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    c.pre = std::string(text.substr(dash + 1));
    core = text.substr(0, dash);
    if (c.pre.empty()) return std::unexpected(std::string("empty identifier segment in pre-release identifier"));
  }
  if (auto plus = core.find('+'); plus != std::string_view::npos) core = core.substr(0, plus);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = core.find('.', start);
    // Empty pieces are kept on purpose of the check below: `1..3` yields an empty minor, which
    // number refuses.
    parts.push_back(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3) return std::unexpected(std::string("unexpected character '.' after patch version number"));
  if (is_wildcard(parts[0])) {
    if (c.op != Op::Caret || parts.size() > 1 || !c.pre.empty()) {
      if (c.op != Op::Caret) return std::unexpected(std::string("unexpected wildcard after operator"));
    }
    c.op = Op::Wildcard;
    return c;
  }
  auto major = number(parts[0], "major");
  if (!major) return std::unexpected(major.error());
  c.major = *major;
  // `1.*` leaves minor and patch empty, just as `1` does. A number behind a wildcard, as in
  // `1.*.3`, is refused rather than dropped.
  if (parts.size() > 1 && !is_wildcard(parts[1])) {
    auto minor = number(parts[1], "minor");
    if (!minor) return std::unexpected(minor.error());
    c.minor = *minor;
    if (parts.size() > 2 && !is_wildcard(parts[2])) {
      auto patch = number(parts[2], "patch");
      if (!patch) return std::unexpected(patch.error());
      c.patch = *patch;
    }
  } else if (parts.size() > 2 && !is_wildcard(parts[2])) {
    return std::unexpected(std::string("unexpected character after wildcard in version req"));
  }
  // `1.2-beta` fails here. This lets comparator_matches ignore pre wherever patch is absent.
  if (!c.pre.empty() && !c.patch) return std::unexpected(std::string("unexpected pre-release without patch version"));
  // A wildcard minor or patch after an operator other than = or ^ or ~ keeps
  // the meaning of the part that is given.
  return c;
}

}  // namespace

std::expected<SemVersion, std::string> parse_version(std::string_view text) {
  auto c = parse_comparator(text);
  // Text without an operator yields Caret, so `=1.2.3` and `*` fail here, and `1.2` fails for lack
  // of a patch. `!c` has to come first, as the other tests dereference c.
  if (!c || c->op != Comparator::Op::Caret || !c->minor || !c->patch) {
    return std::unexpected(c ? std::string("not a full version") : c.error());
  }
  return SemVersion{c->major, *c->minor, *c->patch, c->pre};
}

bool VersionRequirement::matches(const SemVersion& version) const {
  // An empty list would match every version, but parse_requirement never returns one.
  for (const Comparator& c : comparators) {
    if (!comparator_matches(c, version)) return false;
  }
  return true;
}

std::expected<VersionRequirement, std::string> parse_requirement(std::string_view text) {
  VersionRequirement req;
  if (trim(text).empty()) return std::unexpected(std::string("unexpected end of input while parsing major version number"));
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // `>=1.2, <2` gives `>=1.2` and ` <2`, whose space parse_comparator trims. A trailing comma
    // leaves an empty last piece, which fails there.
    auto c = parse_comparator(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!c) return std::unexpected(c.error());
    req.comparators.push_back(std::move(*c));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return req;
}

}  // namespace velmor::hub::clone
