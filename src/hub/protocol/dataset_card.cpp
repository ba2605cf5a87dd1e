/*
 * Builds a DatasetCard from a JSON body in one pass over the text and a second over memory.
 * parse_dataset_card hands the card's own keys to typed readers as they arrive and puts the other
 * members into a buffer; SummaryFromBuffer then fills card.summary from that buffer. Both stages
 * share one decoder, which the second uses just to place its errors. The first failure ends the
 * work and no partial card is returned, so a mistake in an own key hides a mistake in the summary.
 */
#include "hub/protocol/dataset_card.h"

#include <array>
#include <utility>
#include <vector>

#include "hub/protocol/field_readers.h"
#include "hub/protocol/identifiers.h"

namespace velmor::hub::protocol {

namespace {

// The position of a name here is the index that the switch in parse_dataset_card receives, so a
// new key needs its place in both. For example, "readme" is entry 8 and is read by case 8.
constexpr std::array<FieldShape, 16> kOwnFields = {{
    {"owner"},
    {"summary_excerpt"},
    {"created"},
    {"manifest_hash"},
    {"engine_version_required"},
    {"format_version"},
    {"capability_registry_version"},
    {"clone_command"},
    {"readme"},
    {"quick_start_snippets", true},
    {"frontmatter_extras", true},
    {"sample_preview", true},
    {"schema", true},
    {"velmor_features", true},
    {"citation", true},
    {"provenance", true},
}};
constexpr RecordShape kCardShape{"struct DatasetCard", "", kOwnFields};

// Keeps each member as a raw JSON value, with no check of its type. If a key comes twice,
// insert_or_assign lets the later value win.
WireResult<std::map<std::string, json::Value>> read_value_map(WireDecoder& d) {
  std::map<std::string, json::Value> out;
  auto r = d.map([&](std::string key) -> WireResult<void> {
    auto value = d.any_value();
    if (!value) return std::unexpected(std::move(value.error()));
    out.insert_or_assign(std::move(key), std::move(*value));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Stage 2: the summary's members out of the buffer. Every failure here is
// reported at the end of the card object, where reading stopped.
class SummaryFromBuffer {
 public:
  explicit SummaryFromBuffer(WireDecoder& decoder) : decoder_(decoder) {}

  // The index is a position in kDatasetSummaryKeys, so these cases follow that array's order and
  // not the body's. A wrong JSON type, null included, fails for each key but the last, which is
  // the default case.
  WireResult<void> take(std::size_t index, const json::Value& v, DatasetSummary& s) {
    switch (index) {
      case 0: return checked_name(v, s.name, [](std::string_view t) { return parse_dataset_name(t); });
      case 1: return text(v, s.description);
      case 2: return u64(v, s.size_bytes);
      case 3: return u64(v, s.downloads);
      case 4: {
        if (!v.is_array()) return fail_type(v, kExpectList);
        s.primitives.clear();
        for (const auto& element : v.as_array()) {
          auto p = enumeration<PrimitiveType>(element, kPrimitiveTypeNames);
          if (!p) return std::unexpected(std::move(p.error()));
          s.primitives.push_back(*p);
        }
        return {};
      }
      case 5: return text_list(v, s.tasks);
      case 6: return text_list(v, s.tags);
      case 7: return text(v, s.license);
      case 8: return checked_name(v, s.default_branch, [](std::string_view t) { return parse_hub_branch_name(t); });
      case 9: {
        if (!v.is_string()) return fail_type(v, kExpectDateTime);
        auto parsed = time::parse_rfc3339(v.as_string());
        if (!parsed) return fail(parsed.error());
        s.last_updated = *parsed;
        return {};
      }
      default: {
        // A null badge is the same as an absent one: both leave the optional empty.
        if (v.is_null()) {
          s.badge.reset();
          return {};
        }
        auto b = enumeration<DatasetBadge>(v, kDatasetBadgeNames);
        if (!b) return std::unexpected(std::move(b.error()));
        s.badge = *b;
        return {};
      }
    }
  }

  WireError fail_error(std::string_view message) { return decoder_.error_after(message); }

 private:
  std::unexpected<WireError> fail(std::string_view message) { return std::unexpected(decoder_.error_after(message)); }
  std::unexpected<WireError> fail_type(const json::Value& v, std::string_view expectation) {
    return fail("invalid type: " + json::describe_unexpected(v) + ", expected " + std::string(expectation));
  }

  WireResult<void> text(const json::Value& v, std::string& slot) {
    if (!v.is_string()) return fail_type(v, kExpectText);
    slot = v.as_string();
    return {};
  }

  WireResult<void> u64(const json::Value& v, std::uint64_t& slot) {
    // The u64 test comes first, so the i64 branch sees only integers that did not pass it. Those
    // are reported as a bad value, while a string or a list is reported as a bad type.
    if (v.is_u64()) {
      slot = v.as_u64();
      return {};
    }
    if (v.is_i64()) return fail("invalid value: " + json::describe_unexpected(v) + ", expected u64");
    return fail_type(v, kExpectU64);
  }

  WireResult<void> text_list(const json::Value& v, std::vector<std::string>& slot) {
    if (!v.is_array()) return fail_type(v, kExpectList);
    slot.clear();
    for (const auto& element : v.as_array()) {
      if (!element.is_string()) return fail_type(element, kExpectText);
      slot.push_back(element.as_string());
    }
    return {};
  }

  template <class Rule>
  WireResult<void> checked_name(const json::Value& v, std::string& slot, Rule&& rule) {
    if (!v.is_string()) return fail_type(v, kExpectText);
    auto checked = rule(v.as_string());
    if (!checked) return fail(checked.error().message());
    slot = std::move(*checked);
    return {};
  }

  // The card also accepts {"member": {}} and words its refusals for a map.
  template <class Enum, std::size_t N>
  WireResult<Enum> enumeration(const json::Value& v, const std::array<std::string_view, N>& names) {
    const std::string* name = nullptr;
    if (v.is_string()) {
      name = &v.as_string();
    } else if (v.is_object()) {
      const auto& members = v.as_object();
      // Exactly one member may name the variant, so both {} and an object with two keys fail here.
      if (members.size() != 1) return fail("invalid value: map, expected map with a single key");
      const json::Value& unit = members.front().second;
      // The variants carry no data: {"x": null} and {"x": {}} pass this line, while {"x": 1} is
      // refused.
      if (!unit.is_null() && !(unit.is_object() && unit.as_object().empty())) return fail_type(unit, "unit");
      name = &members.front().first;
    } else {
      return fail_type(v, "string or map");
    }
    // The index of the matching name becomes the enum value, so the names must stand in the order
    // of enumerators numbered from 0. A match at i = 2 gives the enumerator with value 2.
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == *name) return static_cast<Enum>(i);
    }
    return fail("unknown variant `" + *name + "`, expected " + json::expected_names(names));
  }

  WireDecoder& decoder_;
};

}  // namespace

WireResult<DatasetCard> parse_dataset_card(std::string_view body) {
  return WireDecoder::decode_body<DatasetCard>(body, [](WireDecoder& d) -> WireResult<DatasetCard> {
    DatasetCard card;
    // Members stay in body order, so when several summary values are wrong the earliest in the
    // body is the one reported.
    std::vector<std::pair<std::string, std::optional<json::Value>>> buffer;
    auto buffer_fn = [&](std::string key) -> WireResult<void> {
      auto value = d.buffered_value();
      if (!value) return std::unexpected(std::move(value.error()));
      buffer.emplace_back(std::move(key), std::move(*value));
      return {};
    };
    // record() takes a pointer to this callback, so it and buffer_fn must be named objects that
    // live until the call returns.
    FunctionRef<WireResult<void>(std::string)> buffer_member(buffer_fn);
    auto own = d.record(
        kCardShape,
        [&](std::size_t i) -> WireResult<void> {
          switch (i) {
            case 0: return read_into(d, card.owner, read_text);
            case 1: return read_into(d, card.summary_excerpt, read_text);
            case 2: return read_into(d, card.created, read_date_time);
            case 3: return read_into(d, card.manifest_hash, read_content_hash);
            case 4: return read_into(d, card.engine_version_required, read_text);
            case 5: return read_into(d, card.format_version, read_text);
            case 6: return read_into(d, card.capability_registry_version, read_u32);
            case 7: return read_into(d, card.clone_command, read_text);
            case 8: return read_into(d, card.readme, read_text);
            case 9: return read_into(d, card.quick_start_snippets, read_text_map);
            case 10: return read_into(d, card.frontmatter_extras, read_value_map);
            case 11: return read_optional(d, card.sample_preview, read_sample_preview);
            case 12: return read_optional(d, card.schema, read_dataset_schema);
            case 13: return read_optional(d, card.velmor_features, read_velmor_features);
            case 14: return read_optional(d, card.citation, read_text);
            default: return read_optional(d, card.provenance, read_provenance);
          }
        },
        &buffer_member, /*object_only=*/true);
    if (!own) return std::unexpected(std::move(own.error()));

    SummaryFromBuffer summary(d);
    std::array<bool, kDatasetSummaryKeys.size()> seen{};
    // A buffered key that matches no summary key falls out of the inner loop and is ignored.
    for (auto& [key, value] : buffer) {
      for (std::size_t i = 0; i < kDatasetSummaryKeys.size(); ++i) {
        if (kDatasetSummaryKeys[i] != key) continue;
        // Tested before take(), so a second "name" is refused whatever its value.
        if (seen[i]) return std::unexpected(summary.fail_error("duplicate field `" + key + "`"));
        seen[i] = true;
        if (auto r = summary.take(i, *value, card.summary); !r) return std::unexpected(std::move(r.error()));
        value.reset();
        break;
      }
    }
    // Runs after the values are read, so a bad value is reported ahead of a missing key. The bound
    // works only while "badge" is last: with 11 keys, i goes from 0 to 9 and skips index 10.
    for (std::size_t i = 0; i + 1 < kDatasetSummaryKeys.size(); ++i) {  // all but "badge" are required
      if (!seen[i]) {
        return std::unexpected(summary.fail_error("missing field `" + std::string(kDatasetSummaryKeys[i]) + "`"));
      }
    }
    return card;
  });
}

}  // namespace velmor::hub::protocol
