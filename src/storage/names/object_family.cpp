/*
 * Converts object families to their words and back through tables indexed by enumerator value.
 */
#include "storage/names/object_family.h"

#include <array>

namespace velmor::storage {
namespace {

// The order must follow the ObjectFamily enumerators; a swapped entry would still compile but give
// objects the wrong first component.
constexpr std::array<std::string_view, kObjectFamilyCount> kWords = {
    "manifest", "wal", "tables", "snapshots", "timeline", "tmp", "quarantine", "locks", "meta"};
constexpr std::array<std::string_view, kObjectFamilyCount> kDebugNames = {
    "Manifest", "Wal", "Tables", "Snapshots", "Timeline", "Temporary", "Quarantine", "Locks", "Meta"};

}  // namespace

std::string_view family_word(ObjectFamily family) { return kWords[static_cast<std::size_t>(family)]; }
std::string_view debug_name(ObjectFamily family) { return kDebugNames[static_cast<std::size_t>(family)]; }

std::optional<ObjectFamily> object_family_of(std::string_view name) {
  const auto slash = name.find('/');
  // Without a slash, substr keeps the whole text, so "wal" alone gives Wal.
  const std::string_view first = name.substr(0, slash);
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == first) return static_cast<ObjectFamily>(i);
  }
  return std::nullopt;
}

}  // namespace velmor::storage
