/*
 * Converts replies of the hub protocol into the executor's own records in two steps: a
 * `*_to_value` function turns the wire struct into a JSON value, and a reader from `hub_readers.h`
 * builds the record from that value. `convert` joins the steps and reports a failure of either as
 * a schema mismatch. Each `*_to_value` call owns one `ValueWriting`, which the nested helpers
 * share by reference to note a timestamp that cannot be written. Its `finish` has to come last,
 * since that is where a noted failure surfaces and the keys are put in order.
 */
#include "executor/output/hub_conversion.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "core/json/normalize.h"
#include "core/time/rfc3339.h"
#include "executor/output/hub_readers.h"
#include "hub/protocol/card_blocks.h"
#include "hub/protocol/wire_enums.h"

namespace velmor::executor {

namespace proto = velmor::hub::protocol;

namespace {

using json::Array;
using json::Object;
using json::Value;

// The one code for a failure in either step of a conversion, so the details that tell two failures
// apart are in the message alone.
constexpr std::string_view kMismatchCode = "unavailable.executor.hub_transport";

// Builds one wire record's value. The only member that can fail to be
// written is a timestamp; the first such failure is kept and the value built
// around it is abandoned by the caller.
class ValueWriting {
 public:
  // Formats a time, or notes a failure and returns an empty placeholder so that the caller can go
  // on building without a check after each timestamp. The placeholder does not get out, because
  // `finish` returns the failure instead of the value. The year is tested first, so a time with
  // both a bad year and a bad offset is reported for its year.
  Value stamp(const time::DateTime& t) {
    // RFC 3339 has exactly four digits for the year, so 10000 or -1 has no valid form.
    if (t.year < 0 || t.year > 9999) {
      fail("timestamp year " + std::to_string(t.year) + " is outside the RFC 3339 range 0000..9999");
      return Value();
    }
    // An RFC 3339 offset is written in hours and minutes, so it must be whole minutes and less
    // than a day. 19800 seconds passes as +05:30; 5430 leaves a remainder of 30 and fails; 86400
    // is a full day and fails. A negative offset is covered too, since -5430 % 60 is -30 and not
    // zero.
    if (t.offset_seconds % 60 != 0 || std::abs(t.offset_seconds) >= 24 * 3600) {
      fail("timestamp offset of " + std::to_string(t.offset_seconds) +
           " seconds cannot be written as an RFC 3339 offset");
      return Value();
    }
    return Value(time::format_rfc3339(t));
  }

  // The finished value with every object ordered by key, or the failure.
  HubValueResult finish(Object top) {
    // Tested before anything else so that a value holding a placeholder is dropped. The message is
    // moved out, so `finish` is meant to be called once per writer.
    if (error_) return std::unexpected(std::move(*error_));
    Value value(std::move(top));
    // Because the keys are ordered here, the order of the `add` calls in the builders does not
    // show in the result.
    json::normalize_dynamic(value);
    return value;
  }

 private:
  void fail(std::string message) {
    // Later failures are ignored, so the message names the first bad timestamp in building order.
    if (!error_) error_ = std::move(message);
  }
  std::optional<std::string> error_;
};

// Appends without looking for an existing key, so each builder has to add a key at most once per
// object.
void add(Object& object, std::string_view key, Value value) { object.emplace_back(std::string(key), std::move(value)); }

Value text(std::string s) { return Value(std::move(s)); }
// The parameter type widens a narrower count to 64 unsigned bits before the `Value` constructor is
// chosen, so the integer fields here all take the same one.
Value integer(std::uint64_t n) { return Value(n); }

// An empty list gives an empty array, not a missing member.
Value texts(std::vector<std::string> list) {
  Array out;
  out.reserve(list.size());
  for (auto& s : list) out.emplace_back(std::move(s));
  return Value(std::move(out));
}

// The map is the function's own copy, so its values can be moved out; the keys of a map are const
// and are copied by `add`.
Value text_map(std::map<std::string, std::string> map) {
  Object out;
  for (auto& [k, v] : map) add(out, k, Value(std::move(v)));
  return Value(std::move(out));
}

Value value_map(std::map<std::string, Value> map) {
  Object out;
  for (auto& [k, v] : map) add(out, k, std::move(v));
  return Value(std::move(out));
}

// Builds an array by passing each item, in list order, to `write`, which takes it over. `write`
// has no way to stop the loop: a lambda that meets a bad timestamp notes it in the shared
// `ValueWriting`, and the remaining items are still built before `finish` reports it.
template <class T, class Write>
Value objects(std::vector<T> list, Write write) {
  Array out;
  out.reserve(list.size());
  for (auto& item : list) out.emplace_back(write(std::move(item)));
  return Value(std::move(out));
}

// Adds the summary to an object the caller has already made and does not return one of its own.
// This lets a page item consist of the summary alone, while a card has the same members side by
// side with its own.
void add_summary(Object& object, proto::DatasetSummary s, ValueWriting& w) {
  add(object, "name", text(std::move(s.name)));
  add(object, "description", text(std::move(s.description)));
  add(object, "size_bytes", integer(s.size_bytes));
  add(object, "downloads", integer(s.downloads));
  Array primitives;
  for (proto::PrimitiveType p : s.primitives) primitives.emplace_back(proto::wire_name(p));
  add(object, "primitives", Value(std::move(primitives)));
  add(object, "tasks", texts(std::move(s.tasks)));
  add(object, "tags", texts(std::move(s.tags)));
  add(object, "license", text(std::move(s.license)));
  add(object, "default_branch", text(std::move(s.default_branch)));
  add(object, "last_updated", w.stamp(s.last_updated));
  // A missing badge leaves the key out, whereas the lists above are written even when empty.
  if (s.badge) add(object, "badge", Value(proto::wire_name(*s.badge)));
}

// Each kind of sample has its own optional list, and absent differs from empty: an absent `kv`
// adds no key, while a present list with no entries gives `"kv": []`. With no kind present the
// result is an empty object. The writer is needed for events and branches, whose entries carry
// timestamps.
Value sample_preview(proto::SamplePreview p, ValueWriting& w) {
  Object out;
  if (p.kv) {
    add(out, "kv", objects(std::move(*p.kv), [](proto::KvSampleEntry e) {
          Object o;
          add(o, "key", text(std::move(e.key)));
          add(o, "value_summary", text(std::move(e.value_summary)));
          return Value(std::move(o));
        }));
  }
  if (p.json) {
    add(out, "json", objects(std::move(*p.json), [](proto::JsonSampleEntry e) {
          Object o;
          add(o, "path", text(std::move(e.path)));
          // Already a JSON value, so it is moved in as it is; `finish` later orders the keys of
          // objects inside it as well.
          add(o, "example_value", std::move(e.example_value));
          return Value(std::move(o));
        }));
  }
  if (p.vectors) {
    add(out, "vectors", objects(std::move(*p.vectors), [](proto::VectorSampleEntry e) {
          Object o;
          add(o, "collection", text(std::move(e.collection)));
          add(o, "dimension", integer(e.dimension));
          add(o, "example_metadata", std::move(e.example_metadata));
          Array preview;
          preview.reserve(e.vector_preview.size());
          for (double x : e.vector_preview) preview.emplace_back(x);
          add(o, "vector_preview", Value(std::move(preview)));
          return Value(std::move(o));
        }));
  }
  if (p.events) {
    add(out, "events", objects(std::move(*p.events), [&w](proto::EventSampleEntry e) {
          Object o;
          add(o, "stream", text(std::move(e.stream)));
          add(o, "timestamp", w.stamp(e.timestamp));
          add(o, "event_summary", text(std::move(e.event_summary)));
          return Value(std::move(o));
        }));
  }
  if (p.branches) {
    add(out, "branches", objects(std::move(*p.branches), [&w](proto::BranchSampleEntry e) {
          Object o;
          add(o, "name", text(std::move(e.name)));
          add(o, "created", w.stamp(e.created));
          add(o, "is_default", Value(e.is_default));
          return Value(std::move(o));
        }));
  }
  return Value(std::move(out));
}

// A schema block is an object with its one member.
Value single(std::string_view key, Value value) {
  Object o;
  add(o, key, std::move(value));
  return Value(std::move(o));
}

// Each block is wrapped in an object with one named member, giving for instance `{"kv":
// {"namespaces": [...]}}`. The wrapper stays when its list is empty, so a block that is present
// without entries can be told from one that is absent. No timestamps occur in a schema, hence no
// writer parameter.
Value dataset_schema(proto::DatasetSchema s) {
  Object out;
  if (s.kv) {
    add(out, "kv", single("namespaces", objects(std::move(s.kv->namespaces), [](proto::KvNamespace n) {
                               Object o;
                               add(o, "prefix", text(std::move(n.prefix)));
                               add(o, "value_type", text(std::move(n.value_type)));
                               add(o, "entry_count", integer(n.entry_count));
                               return Value(std::move(o));
                             })));
  }
  if (s.json) add(out, "json", single("fields", text_map(std::move(s.json->fields))));
  if (s.vectors) {
    add(out, "vectors", single("collections", objects(std::move(s.vectors->collections), [](proto::VectorCollection c) {
                                    Object o;
                                    add(o, "name", text(std::move(c.name)));
                                    add(o, "dimension", integer(c.dimension));
                                    add(o, "count", integer(c.count));
                                    add(o, "metric", Value(proto::wire_name(c.metric)));
                                    return Value(std::move(o));
                                  })));
  }
  if (s.events) {
    add(out, "events", single("streams", objects(std::move(s.events->streams), [](proto::EventStream e) {
                                   Object o;
                                   add(o, "name", text(std::move(e.name)));
                                   add(o, "event_shape", std::move(e.event_shape));
                                   return Value(std::move(o));
                                 })));
  }
  return Value(std::move(out));
}

// The three lists are written even when empty; the notebook is the one member that can be missing.
Value features(proto::VelmorFeatures f) {
  Object out;
  add(out, "branches", objects(std::move(f.branches), [](proto::BranchHighlight b) {
        Object o;
        add(o, "name", text(std::move(b.name)));
        add(o, "is_default", Value(b.is_default));
        return Value(std::move(o));
      }));
  add(out, "time_travel_highlights", texts(std::move(f.time_travel_highlights)));
  add(out, "multi_primitive_demos", texts(std::move(f.multi_primitive_demos)));
  if (f.example_notebook) add(out, "example_notebook", text(std::move(*f.example_notebook)));
  return Value(std::move(out));
}

Value provenance(proto::Provenance p) {
  Object out;
  add(out, "source", text(std::move(p.source)));
  add(out, "curator", text(std::move(p.curator)));
  if (p.license_text_url) add(out, "license_text_url", text(std::move(*p.license_text_url)));
  return Value(std::move(out));
}

// `Record` is named by the caller and the other types are deduced. `write` runs first and `read`
// sees its value only if that succeeded, so at most one failure is reported. For example, a card
// created in the year 10000 stops at the first step, and the message about the year ends up inside
// the schema mismatch error.
template <class Record, class Wire, class Write, class Read>
std::expected<Record, ExecutorError> convert(Wire wire, Write write, Read read) {
  auto value = write(std::move(wire));
  if (!value) return std::unexpected(hub_schema_mismatch(value.error()));
  auto record = read(std::move(*value));
  if (!record) return std::unexpected(hub_schema_mismatch(record.error()));
  // The record is taken out and wrapped again because the reader's result carries a different
  // error from the `ExecutorError` returned here.
  return std::move(*record);
}

}  // namespace

// No member goes through `stamp`, so `finish` has no failure to return here and serves to order
// the keys.
HubValueResult info_to_value(proto::InfoResponse info) {
  ValueWriting w;
  Object out;
  add(out, "protocol_version", text(std::move(info.protocol_version)));
  add(out, "server_implementation", text(std::move(info.server_implementation)));
  add(out, "server_version", text(std::move(info.server_version)));
  add(out, "hash_algorithm", Value(proto::wire_name(info.hash_algorithm)));
  add(out, "max_object_size_bytes", integer(info.max_object_size_bytes));
  add(out, "max_manifest_size_bytes", integer(info.max_manifest_size_bytes));
  add(out, "max_dataset_size_bytes", integer(info.max_dataset_size_bytes));
  add(out, "supported_object_content_types", texts(std::move(info.supported_object_content_types)));
  add(out, "telemetry_endpoint_enabled", Value(info.telemetry_endpoint_enabled));
  return w.finish(std::move(out));
}

// One writer covers the whole page, so a single bad timestamp among 20 items fails all 20; no
// partial page is returned. `total`, `offset` and `limit` are passed on as received and are not
// compared with the number of items.
HubValueResult dataset_page_to_value(proto::PaginationEnvelope<proto::DatasetSummary> page) {
  ValueWriting w;
  Object out;
  add(out, "total", integer(page.total));
  add(out, "offset", integer(page.offset));
  add(out, "limit", integer(page.limit));
  add(out, "items", objects(std::move(page.items), [&w](proto::DatasetSummary s) {
        Object o;
        add_summary(o, std::move(s), w);
        return Value(std::move(o));
      }));
  return w.finish(std::move(out));
}

// Members are moved out of the card one at a time, so each may be used once and the rest stay
// valid after `summary` has gone. The summary members land at the top level of the card, so a key
// added here must differ from those in `add_summary`. Since the summary is written first, a bad
// `last_updated` is reported ahead of a bad `created`.
HubValueResult dataset_card_to_value(proto::DatasetCard card) {
  ValueWriting w;
  Object out;
  add_summary(out, std::move(card.summary), w);
  add(out, "owner", text(std::move(card.owner)));
  add(out, "summary_excerpt", text(std::move(card.summary_excerpt)));
  add(out, "created", w.stamp(card.created));
  add(out, "manifest_hash", text(card.manifest_hash.text()));
  add(out, "engine_version_required", text(std::move(card.engine_version_required)));
  add(out, "format_version", text(std::move(card.format_version)));
  add(out, "capability_registry_version", integer(card.capability_registry_version));
  add(out, "clone_command", text(std::move(card.clone_command)));
  add(out, "readme", text(std::move(card.readme)));
  add(out, "quick_start_snippets", text_map(std::move(card.quick_start_snippets)));
  add(out, "frontmatter_extras", value_map(std::move(card.frontmatter_extras)));
  // The preview gets the same writer as the card, so a bad event or branch time inside it fails
  // the whole card.
  if (card.sample_preview) add(out, "sample_preview", sample_preview(std::move(*card.sample_preview), w));
  if (card.schema) add(out, "schema", dataset_schema(std::move(*card.schema)));
  if (card.velmor_features) add(out, "velmor_features", features(std::move(*card.velmor_features)));
  if (card.citation) add(out, "citation", text(std::move(*card.citation)));
  if (card.provenance) add(out, "provenance", provenance(std::move(*card.provenance)));
  return w.finish(std::move(out));
}

// The entries keep the order of the reply, and `default_branch` is copied without checking that it
// is among them.
HubValueResult ref_list_to_value(proto::RefList refs) {
  ValueWriting w;
  Object out;
  add(out, "dataset", text(std::move(refs.dataset)));
  add(out, "default_branch", text(std::move(refs.default_branch)));
  add(out, "refs", objects(std::move(refs.refs), [&w](proto::RefEntry r) {
        Object o;
        add(o, "branch", text(std::move(r.branch)));
        add(o, "manifest_hash", text(r.manifest_hash.text()));
        add(o, "last_updated", w.stamp(r.last_updated));
        return Value(std::move(o));
      }));
  return w.finish(std::move(out));
}

HubValueResult yanked_list_to_value(proto::YankedList list) {
  ValueWriting w;
  Object out;
  // Written before the entries, so if this time and an entry's `yanked_at` are both bad, this is
  // the one reported.
  add(out, "generated_at", w.stamp(list.generated_at));
  add(out, "total", integer(list.total));
  add(out, "items", objects(std::move(list.items), [&w](proto::YankedEntry y) {
        Object o;
        add(o, "dataset", text(std::move(y.dataset)));
        add(o, "branch", text(std::move(y.branch)));
        add(o, "manifest_hash", text(y.manifest_hash.text()));
        add(o, "yanked_at", w.stamp(y.yanked_at));
        add(o, "reason", Value(proto::wire_name(y.reason)));
        return Value(std::move(o));
      }));
  return w.finish(std::move(out));
}

// Puts the cause after a fixed hint to upgrade. `message` is copied into the new text, so a view
// of an error that is about to go away is enough. The local `text` hides the helper of the same
// name within this function.
ExecutorError hub_schema_mismatch(std::string_view message) {
  std::string text =
      "the hub response does not match this build's schema (a newer hub protocol revision?) \u2014 upgrade velmor: ";
  text += message;
  return ExecutorError::from_message(kMismatchCode, std::move(text));
}

// This and the functions below pair a builder with its reader. The two have to agree on key names
// and value shapes, so a key renamed in the builder needs the same change in the reader.
std::expected<HubInfo, ExecutorError> convert_hub_info(proto::InfoResponse info) {
  return convert<HubInfo>(std::move(info), info_to_value, hub_info_from_value);
}

std::expected<HubDatasetPage, ExecutorError> convert_dataset_page(
    proto::PaginationEnvelope<proto::DatasetSummary> page) {
  return convert<HubDatasetPage>(std::move(page), dataset_page_to_value, hub_dataset_page_from_value);
}

std::expected<HubDatasetCard, ExecutorError> convert_dataset_card(proto::DatasetCard card) {
  return convert<HubDatasetCard>(std::move(card), dataset_card_to_value, hub_dataset_card_from_value);
}

std::expected<HubRefList, ExecutorError> convert_ref_list(proto::RefList refs) {
  return convert<HubRefList>(std::move(refs), ref_list_to_value, hub_ref_list_from_value);
}

std::expected<HubYankedList, ExecutorError> convert_yanked_list(proto::YankedList list) {
  return convert<HubYankedList>(std::move(list), yanked_list_to_value, hub_yanked_list_from_value);
}

}  // namespace velmor::executor
