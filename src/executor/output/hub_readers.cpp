/*
 * Reads JSON values into the executor's Hub records. Each public function at the end calls one
 * private reader, which pairs a RecordForm with a callback that stores field i; read_record then
 * walks an object by key or an array by position and invokes that callback. The card is the
 * exception, as it shares one object with its summary and is read in two passes. The first failure
 * ends the read and travels up as a plain message, so a partly filled record never reaches the
 * caller.
 */
#include "executor/output/hub_readers.h"

#include <array>
#include <bitset>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::executor {

namespace {

using json::Member;
using json::Value;
using Members = std::vector<const Member*>;
using Status = HubReadResult<void>;

// A record's keys in declaration order; the first `required` of them must be
// present, the rest are optional (and may be left off the end of the array
// form).
struct RecordForm {
  std::string_view name;        // "struct HubRefEntry"
  std::string_view array_name;  // "struct HubRefEntry with 3 elements"
  std::span<const std::string_view> keys;
  // Because this is a count from the front, a new required key must go ahead of the optional ones
  // and raise the count. Appended after them, it would be treated as optional.
  std::size_t required = 0;
};

// Size of the bitset in read_members. The card's table uses all 16 places, so a further card key
// means raising this first.
constexpr std::size_t kMaxKeys = 16;

// Wording for a value of the wrong JSON kind. The message names what was found and what was
// expected, but not the key or list position, and callers pass it up unchanged.
std::string invalid_type(const Value& v, std::string_view expected) {
  std::string out = "invalid type: " + json::describe_unexpected(v) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(n) + ", expected ";
  out += expected;
  return out;
}

// Moves a successful read into its slot, or passes the error on and leaves the slot untouched. T
// is deduced from both arguments, so the reader's result type must be exactly the slot's type: a
// uint32 slot needs u32_from_value, not u64_from_value.
template <class T>
Status put(T& slot, HubReadResult<T> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  slot = std::move(*read);
  return {};
}

// Null is refused like any other non-string, which is why members that may be null go through
// optional_text.
HubReadResult<std::string> read_hub_text(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

// An explicit null counts as absent, the same result as a missing optional key. An empty string is
// a present value.
HubReadResult<std::optional<std::string>> optional_text(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto read = read_hub_text(v);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<std::string>(std::move(*read));
}

HubReadResult<bool> boolean(const Value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

// Reads an array element by element and stops at the first one that fails, dropping those already
// read. An empty array gives an empty vector, and null is an error, not an empty list.
template <class T, class ReadOne>
HubReadResult<std::vector<T>> list(const Value& v, ReadOne read_one) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const Value& element : v.as_array()) {
    auto read = read_one(element);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

HubReadResult<std::vector<std::string>> text_list(const Value& v) { return list<std::string>(v, read_hub_text); }

// One non-string value fails the whole map. If a key were to occur twice, insert_or_assign would
// keep the later value.
HubReadResult<std::map<std::string, std::string>> read_hub_text_map(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, member] : v.as_object()) {
    auto read = read_hub_text(member);
    if (!read) return std::unexpected(std::move(read.error()));
    out.insert_or_assign(key, std::move(*read));
  }
  return out;
}

// Copies the values untouched, null included, so unlike the text map this can fail only when v
// itself is not an object.
HubReadResult<std::map<std::string, Value>> read_hub_value_map(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, Value> out;
  for (const auto& [key, member] : v.as_object()) out.insert_or_assign(key, member);
  return out;
}

// Any kind except null is accepted and copied as it is.
HubReadResult<std::optional<Value>> optional_value(const Value& v) {
  if (v.is_null()) return std::optional<Value>();
  return std::optional<Value>(v);
}

// A linear search is enough for tables of at most 16 keys. The index found is the same number that
// the field callbacks switch on, so table order and case order belong together.
std::optional<std::size_t> key_index(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

// Object form over `members` (already in key order): a member with one of the
// record's keys is read at once, any other is skipped, or handed to
// `set_aside` when given; then the first absent required key is reported.
template <class Read>
Status read_members(const Members& members, const RecordForm& form, Read&& read, Members* set_aside) {
  // Records which keys occurred, whatever their values. A required key that holds null is
  // therefore not missing; its own reader decides whether null will do.
  std::bitset<kMaxKeys> seen;
  for (const Member* member : members) {
    const auto index = key_index(form.keys, member->first);
    if (!index) {
      // Stores the pointer only; the member stays in the object it came from, which must outlive
      // set_aside.
      if (set_aside) set_aside->push_back(member);
      continue;
    }
    seen.set(*index);
    // A bad value is reported before any missing key. For a ref entry {"branch": 7}, the message
    // is about the expected string, not about the absent manifest_hash.
    if (auto field = read(*index, member->second); !field) return field;
  }
  // Goes in table order, not in the order of the input, so the same gaps always name the same
  // field. An empty ref entry object yields "missing field `branch`".
  for (std::size_t i = 0; i < form.required; ++i) {
    if (!seen.test(i)) return std::unexpected("missing field `" + std::string(form.keys[i]) + "`");
  }
  return {};
}

// Collects pointers into the object without copying members, so the result is valid only while
// that object lives and is not changed.
Members members_of(const Value& object) {
  Members out;
  out.reserve(object.as_object().size());
  for (const Member& member : object.as_object()) out.push_back(&member);
  return out;
}

// Array form: element k is field k; an array that stops before a required
// field, or runs past the last field, fails after its elements were read.
template <class Read>
Status read_elements(const json::Array& elements, const RecordForm& form, Read&& read) {
  const std::size_t n = elements.size();
  // The bound keeps surplus elements away from the callback, whose default case would store them
  // in the last field. Five elements for a ref entry read three fields and then fail on the
  // length.
  for (std::size_t k = 0; k < std::min(n, form.keys.size()); ++k) {
    if (auto field = read(k, elements[k]); !field) return field;
  }
  // Too few is measured against the required count, not the full one. A summary of 10 elements
  // passes without its badge, while 9 give "invalid length 9, expected struct HubDatasetSummary
  // with 11 elements".
  if (n < form.required) return std::unexpected(invalid_length(n, form.array_name));
  if (n > form.keys.size()) return std::unexpected(invalid_length(n, "fewer elements in array"));
  return {};
}

// Accepts a record in either form and refuses other kinds by the record's name. Passing nullptr
// means that unknown keys in an object are ignored, whereas surplus array elements are an error.
template <class Read>
Status read_record(const Value& v, const RecordForm& form, Read&& read) {
  if (v.is_object()) return read_members(members_of(v), form, read, nullptr);
  if (v.is_array()) return read_elements(v.as_array(), form, read);
  return std::unexpected(invalid_type(v, form.name));
}

// Each record: its keys, its form and the reading of field i into `out`.

constexpr std::array<std::string_view, 9> kInfoKeys = {"protocol_version",
                                                       "server_implementation",
                                                       "server_version",
                                                       "hash_algorithm",
                                                       "max_object_size_bytes",
                                                       "max_manifest_size_bytes",
                                                       "max_dataset_size_bytes",
                                                       "supported_object_content_types",
                                                       "telemetry_endpoint_enabled"};
// Required equals the number of keys, so the array form must have exactly nine elements.
constexpr RecordForm kInfoForm{"struct HubInfo", "struct HubInfo with 9 elements", kInfoKeys, 9};

HubReadResult<HubInfo> read_info(const Value& v) {
  HubInfo out;
  auto read = read_record(v, kInfoForm, [&](std::size_t i, const Value& f) -> Status {
    // The case numbers are positions in kInfoKeys. The default takes the last key, so a key
    // appended to the table needs its own case; otherwise its value would land in
    // telemetry_endpoint_enabled. The other readers follow the same pattern.
    switch (i) {
      case 0: return put(out.protocol_version, read_hub_text(f));
      case 1: return put(out.server_implementation, read_hub_text(f));
      case 2: return put(out.server_version, read_hub_text(f));
      case 3: return put(out.hash_algorithm, read_hub_text(f));
      case 4: return put(out.max_object_size_bytes, u64_from_value(f));
      case 5: return put(out.max_manifest_size_bytes, u64_from_value(f));
      case 6: return put(out.max_dataset_size_bytes, u64_from_value(f));
      case 7: return put(out.supported_object_content_types, text_list(f));
      default: return put(out.telemetry_endpoint_enabled, boolean(f));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// badge stands last because it is the one optional key, which also lets the array form end before
// it.
constexpr std::array<std::string_view, 11> kSummaryKeys = {
    "name", "description", "size_bytes",     "downloads",    "primitives", "tasks",
    "tags", "license",     "default_branch", "last_updated", "badge"};
constexpr RecordForm kSummaryForm{"struct HubDatasetSummary", "struct HubDatasetSummary with 11 elements",
                                  kSummaryKeys, 10};

// Kept apart from read_summary so that read_card can use it on the summary inside a card. The
// returned callback holds out by reference, so out must outlive it.
auto summary_field(HubDatasetSummary& out) {
  return [&out](std::size_t i, const Value& f) -> Status {
    switch (i) {
      case 0: return put(out.name, read_hub_text(f));
      case 1: return put(out.description, read_hub_text(f));
      case 2: return put(out.size_bytes, u64_from_value(f));
      case 3: return put(out.downloads, u64_from_value(f));
      case 4: return put(out.primitives, text_list(f));
      case 5: return put(out.tasks, text_list(f));
      case 6: return put(out.tags, text_list(f));
      case 7: return put(out.license, read_hub_text(f));
      case 8: return put(out.default_branch, read_hub_text(f));
      case 9: return put(out.last_updated, read_hub_text(f));
      default: return put(out.badge, optional_text(f));
    }
  };
}

// Used for a summary that stands alone and for each item of a page, so here a summary may also
// come as an array.
HubReadResult<HubDatasetSummary> read_summary(const Value& v) {
  HubDatasetSummary out;
  auto read = read_record(v, kSummaryForm, summary_field(out));
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

constexpr std::array<std::string_view, 4> kPageKeys = {"total", "offset", "limit", "items"};
constexpr RecordForm kPageForm{"struct HubDatasetPage", "struct HubDatasetPage with 4 elements", kPageKeys, 4};

// One bad item fails the whole page; there is no partial list. The numbers are not checked against
// each other or against the count of items.
HubReadResult<HubDatasetPage> read_page(const Value& v) {
  HubDatasetPage out;
  auto read = read_record(v, kPageForm, [&](std::size_t i, const Value& f) -> Status {
    switch (i) {
      case 0: return put(out.total, u64_from_value(f));
      case 1: return put(out.offset, u64_from_value(f));
      case 2: return put(out.limit, u64_from_value(f));
      default: return put(out.items, list<HubDatasetSummary>(f, read_summary));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

constexpr std::array<std::string_view, 3> kRefEntryKeys = {"branch", "manifest_hash", "last_updated"};
constexpr RecordForm kRefEntryForm{"struct HubRefEntry", "struct HubRefEntry with 3 elements", kRefEntryKeys, 3};

// All three fields are needed, even in the array form: ["main", "h"] fails with "invalid length 2,
// expected struct HubRefEntry with 3 elements".
HubReadResult<HubRefEntry> read_ref_entry(const Value& v) {
  HubRefEntry out;
  auto read = read_record(v, kRefEntryForm, [&](std::size_t i, const Value& f) -> Status {
    switch (i) {
      case 0: return put(out.branch, read_hub_text(f));
      case 1: return put(out.manifest_hash, read_hub_text(f));
      default: return put(out.last_updated, read_hub_text(f));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

constexpr std::array<std::string_view, 3> kRefListKeys = {"dataset", "default_branch", "refs"};
constexpr RecordForm kRefListForm{"struct HubRefList", "struct HubRefList with 3 elements", kRefListKeys, 3};

// default_branch is not looked up among refs, so a list that lacks that branch, or has no entries
// at all, still reads well.
HubReadResult<HubRefList> read_ref_list(const Value& v) {
  HubRefList out;
  auto read = read_record(v, kRefListForm, [&](std::size_t i, const Value& f) -> Status {
    switch (i) {
      case 0: return put(out.dataset, read_hub_text(f));
      case 1: return put(out.default_branch, read_hub_text(f));
      default: return put(out.refs, list<HubRefEntry>(f, read_ref_entry));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

constexpr std::array<std::string_view, 5> kYankedEntryKeys = {"dataset", "branch", "manifest_hash", "yanked_at",
                                                              "reason"};
constexpr RecordForm kYankedEntryForm{"struct HubYankedEntry", "struct HubYankedEntry with 5 elements",
                                      kYankedEntryKeys, 5};

// reason is required like the others and must be a string, though it may be empty.
HubReadResult<HubYankedEntry> read_yanked_entry(const Value& v) {
  HubYankedEntry out;
  auto read = read_record(v, kYankedEntryForm, [&](std::size_t i, const Value& f) -> Status {
    switch (i) {
      case 0: return put(out.dataset, read_hub_text(f));
      case 1: return put(out.branch, read_hub_text(f));
      case 2: return put(out.manifest_hash, read_hub_text(f));
      case 3: return put(out.yanked_at, read_hub_text(f));
      default: return put(out.reason, read_hub_text(f));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

constexpr std::array<std::string_view, 3> kYankedListKeys = {"generated_at", "total", "items"};
constexpr RecordForm kYankedListForm{"struct HubYankedList", "struct HubYankedList with 3 elements",
                                     kYankedListKeys, 3};

// total is taken from the answer as it stands, even where it differs from the number of items.
HubReadResult<HubYankedList> read_yanked_list(const Value& v) {
  HubYankedList out;
  auto read = read_record(v, kYankedListForm, [&](std::size_t i, const Value& f) -> Status {
    switch (i) {
      case 0: return put(out.generated_at, read_hub_text(f));
      case 1: return put(out.total, u64_from_value(f));
      default: return put(out.items, list<HubYankedEntry>(f, read_yanked_entry));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

constexpr std::array<std::string_view, 2> kHighlightKeys = {"name", "is_default"};
constexpr RecordForm kHighlightForm{"struct HubBranchHighlight", "struct HubBranchHighlight with 2 elements",
                                    kHighlightKeys, 2};

// Two fields make a conditional enough: index 0 is the name and the only other index, 1, is the
// flag.
HubReadResult<HubBranchHighlight> read_highlight(const Value& v) {
  HubBranchHighlight out;
  auto read = read_record(v, kHighlightForm, [&](std::size_t i, const Value& f) -> Status {
    return i == 0 ? put(out.name, read_hub_text(f)) : put(out.is_default, boolean(f));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

constexpr std::array<std::string_view, 4> kFeaturesKeys = {"branches", "time_travel_highlights",
                                                           "multi_primitive_demos", "example_notebook"};
// Three of the four are required; example_notebook may be absent, null or left off the end of an
// array.
constexpr RecordForm kFeaturesForm{"struct HubVelmorFeatures", "struct HubVelmorFeatures with 4 elements",
                                   kFeaturesKeys, 3};

// The branches go through read_highlight one at a time, so each may be an object or a two-element
// array, whichever form the features themselves have.
HubReadResult<HubVelmorFeatures> read_features(const Value& v) {
  HubVelmorFeatures out;
  auto read = read_record(v, kFeaturesForm, [&](std::size_t i, const Value& f) -> Status {
    switch (i) {
      case 0: return put(out.branches, list<HubBranchHighlight>(f, read_highlight));
      case 1: return put(out.time_travel_highlights, text_list(f));
      case 2: return put(out.multi_primitive_demos, text_list(f));
      default: return put(out.example_notebook, optional_text(f));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

constexpr std::array<std::string_view, 3> kProvenanceKeys = {"source", "curator", "license_text_url"};
// source and curator are required, so the array form may have two or three elements.
constexpr RecordForm kProvenanceForm{"struct HubProvenance", "struct HubProvenance with 3 elements",
                                     kProvenanceKeys, 2};

HubReadResult<HubProvenance> read_provenance(const Value& v) {
  HubProvenance out;
  auto read = read_record(v, kProvenanceForm, [&](std::size_t i, const Value& f) -> Status {
    switch (i) {
      case 0: return put(out.source, read_hub_text(f));
      case 1: return put(out.curator, read_hub_text(f));
      default: return put(out.license_text_url, optional_text(f));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// null gives none; anything else is read as the record (which names the
// record when the value is neither an object nor an array).
template <class T, class Read>
HubReadResult<std::optional<T>> optional_record(const Value& v, Read read) {
  // Null has to be tested first, because the record reader would refuse it as an invalid type.
  if (v.is_null()) return std::optional<T>();
  auto record = read(v);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<T>(std::move(*record));
}

// The card's own keys; the nine required ones first. The summary's keys
// stand beside them in the same object.
constexpr std::array<std::string_view, 16> kCardKeys = {
    "owner", "summary_excerpt", "created", "manifest_hash",
    "engine_version_required", "format_version", "capability_registry_version", "clone_command",
    "readme", "quick_start_snippets", "frontmatter_extras", "sample_preview",
    "schema", "velmor_features", "citation", "provenance"};
// array_name plays no part for the card: read_card calls read_members directly and never reaches
// read_elements.
constexpr RecordForm kCardForm{"struct HubDatasetCard", "", kCardKeys, 9};
// Needed because bitset::set throws for an index outside its size. The card has the longest table,
// so this check covers the shorter ones as well.
static_assert(kCardKeys.size() <= kMaxKeys);

// Only the object form is accepted. The card's and the summary's fields are told apart by key,
// which positions in an array could not do.
HubReadResult<HubDatasetCard> read_card(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, kCardForm.name));
  HubDatasetCard out;
  // Holds the members that are not the card's own. They point into v, not into the temporary
  // vector that members_of returns below, so they remain valid for the second pass.
  Members rest;
  // First pass: the card's own keys. Its errors come before the summary's, so a card lacking both
  // owner and name reports owner.
  auto own = read_members(
      members_of(v), kCardForm,
      [&](std::size_t i, const Value& f) -> Status {
        switch (i) {
          case 0: return put(out.owner, read_hub_text(f));
          case 1: return put(out.summary_excerpt, read_hub_text(f));
          case 2: return put(out.created, read_hub_text(f));
          case 3: return put(out.manifest_hash, read_hub_text(f));
          case 4: return put(out.engine_version_required, read_hub_text(f));
          case 5: return put(out.format_version, read_hub_text(f));
          case 6: return put(out.capability_registry_version, u32_from_value(f));
          case 7: return put(out.clone_command, read_hub_text(f));
          case 8: return put(out.readme, read_hub_text(f));
          // The two maps are optional keys but not nullable: absent leaves them empty, while null
          // fails as "expected a map". The optional members in the cases after them accept null.
          case 9: return put(out.quick_start_snippets, read_hub_text_map(f));
          case 10: return put(out.frontmatter_extras, read_hub_value_map(f));
          case 11: return put(out.sample_preview, optional_value(f));
          case 12: return put(out.schema, optional_value(f));
          case 13: return put(out.velmor_features, optional_record<HubVelmorFeatures>(f, read_features));
          case 14: return put(out.citation, optional_text(f));
          default: return put(out.provenance, optional_record<HubProvenance>(f, read_provenance));
        }
      },
      &rest);
  if (!own) return std::unexpected(std::move(own.error()));
  // The summary takes its own keys from what the card left; the others are
  // dropped without a word.
  if (auto summary = read_members(rest, kSummaryForm, summary_field(out.summary), nullptr); !summary) {
    return std::unexpected(std::move(summary.error()));
  }
  return out;
}

}  // namespace

// JSON integers may be held as signed or unsigned, so both kinds are accepted when the number
// fits. A signed 5 gives 5, and -1 gives "invalid value: integer `-1`, expected u64". A value of
// another kind gets the invalid type message instead.
HubReadResult<std::uint64_t> u64_from_value(const Value& value) {
  if (value.is_u64()) return value.as_u64();
  if (value.is_i64()) {
    if (value.as_i64() >= 0) return static_cast<std::uint64_t>(value.as_i64());
    return std::unexpected("invalid value: integer `" + std::to_string(value.as_i64()) + "`, expected u64");
  }
  return std::unexpected(invalid_type(value, "u64"));
}

// Same rules as for u64 with an upper limit added: 4294967295 is accepted, while 4294967296 is
// refused rather than wrapped to 0.
HubReadResult<std::uint32_t> u32_from_value(const Value& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_u64()) {
    if (value.as_u64() <= kMax) return static_cast<std::uint32_t>(value.as_u64());
    return std::unexpected("invalid value: integer `" + std::to_string(value.as_u64()) + "`, expected u32");
  }
  if (value.is_i64()) {
    const std::int64_t n = value.as_i64();
    // The sign test must come first. Cast to unsigned, a negative number becomes a huge one, so
    // the comparison with kMax means something only for n >= 0.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMax) return static_cast<std::uint32_t>(n);
    return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected u32");
  }
  return std::unexpected(invalid_type(value, "u32"));
}

// Each function owns its Value for the length of the call, which keeps the member pointers used
// inside valid. The records copy what they need, so nothing in the result refers back to it.
HubReadResult<HubInfo> hub_info_from_value(Value value) { return read_info(value); }
HubReadResult<HubDatasetPage> hub_dataset_page_from_value(Value value) { return read_page(value); }
HubReadResult<HubRefList> hub_ref_list_from_value(Value value) { return read_ref_list(value); }
HubReadResult<HubYankedList> hub_yanked_list_from_value(Value value) { return read_yanked_list(value); }
HubReadResult<HubDatasetSummary> hub_dataset_summary_from_value(Value value) { return read_summary(value); }
HubReadResult<HubRefEntry> hub_ref_entry_from_value(Value value) { return read_ref_entry(value); }
HubReadResult<HubYankedEntry> hub_yanked_entry_from_value(Value value) { return read_yanked_entry(value); }
HubReadResult<HubDatasetCard> hub_dataset_card_from_value(Value value) { return read_card(value); }
HubReadResult<HubVelmorFeatures> hub_velmor_features_from_value(Value value) { return read_features(value); }
HubReadResult<HubBranchHighlight> hub_branch_highlight_from_value(Value value) { return read_highlight(value); }
HubReadResult<HubProvenance> hub_provenance_from_value(Value value) { return read_provenance(value); }

}  // namespace velmor::executor
