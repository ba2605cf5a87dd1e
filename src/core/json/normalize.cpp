#include "core/json/normalize.h"

#include <algorithm>

namespace velmor::json {

void normalize_dynamic(Value& v) {
  if (v.is_array()) {
    for (auto& item : v.as_array()) normalize_dynamic(item);
    return;
  }
  if (!v.is_object()) return;
  Object& members = v.as_object();
  const auto key_less = [](const Member& a, const Member& b) { return a.first < b.first; };
  if (!std::is_sorted(members.begin(), members.end(), key_less)) {
    std::stable_sort(members.begin(), members.end(), key_less);
  }
  // Keep the last member of each run of equal keys (the stable sort kept text order).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
  for (auto& member : members) normalize_dynamic(member.second);
}

}  // namespace velmor::json
