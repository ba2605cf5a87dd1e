/*
 * Plain value records that own their data and carry no checks of their own. The readers in
 * hub_readers.cpp fill the hub answers from JSON values, and each record's write turns it back
 * into JSON text. The records nest by value, so copying a page or a card copies its whole content.
 * The clone records at the end have a write but no reader there.
 */
#pragma once
// Payloads of the hub outputs: the executor's own records of the hub's
// answers (never the wire records), the clone's progress events and its
// result. Timestamps are held as their RFC 3339 normal form, enumerations as
// their names; optional members are left out when absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "executor/output/payload_writer.h"

namespace velmor::executor {

// read_info requires all of these members and fails on an absent one, so the zero and false
// defaults never stand in for a value the hub left out.
struct HubInfo {
  std::string protocol_version;
  std::string server_implementation;
  std::string server_version;
  std::string hash_algorithm;
  std::uint64_t max_object_size_bytes = 0;
  std::uint64_t max_manifest_size_bytes = 0;
  std::uint64_t max_dataset_size_bytes = 0;
  std::vector<std::string> supported_object_content_types;
  bool telemetry_endpoint_enabled = false;
  WriterResult write(std::string& out) const;
};

struct HubDatasetSummary {
  std::string name;
  std::string description;
  std::uint64_t size_bytes = 0;
  std::uint64_t downloads = 0;
  std::vector<std::string> primitives;
  std::vector<std::string> tasks;
  std::vector<std::string> tags;
  std::string license;
  std::string default_branch;
  std::string last_updated;
  std::optional<std::string> badge;
  // For callers that have an open object to extend; write wraps it for a summary that stands
  // alone.
  void write_members(RecordFields& fields) const;
  WriterResult write(std::string& out) const;
};

// The reader takes total, offset and limit as sent and does not compare them with items.size(). An
// empty items list is valid.
struct HubDatasetPage {
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::vector<HubDatasetSummary> items;
  WriterResult write(std::string& out) const;
};

struct HubBranchHighlight {
  std::string name;
  bool is_default = false;
  WriterResult write(std::string& out) const;
};

struct HubVelmorFeatures {
  std::vector<HubBranchHighlight> branches;
  std::vector<std::string> time_travel_highlights;
  std::vector<std::string> multi_primitive_demos;
  std::optional<std::string> example_notebook;
  WriterResult write(std::string& out) const;
};

struct HubProvenance {
  std::string source;
  std::string curator;
  std::optional<std::string> license_text_url;
  WriterResult write(std::string& out) const;
};

struct HubDatasetCard {
  // Nested here but flat in JSON: the summary's keys sit beside owner and the rest, with no
  // "summary" key.
  HubDatasetSummary summary;
  std::string owner;
  std::string summary_excerpt;
  std::string created;
  std::string manifest_hash;
  std::string engine_version_required;
  std::string format_version;
  // Narrower than the other counts: the reader refuses a number above 4294967295 instead of
  // cutting it down.
  std::uint32_t capability_registry_version = 0;
  std::string clone_command;
  std::string readme;
  // For both maps, empty and absent mean the same; neither is written when empty.
  std::map<std::string, std::string> quick_start_snippets;
  std::map<std::string, json::Value> frontmatter_extras;
  // Kept as raw JSON, so the content's shape is not checked. A JSON null is read as none, and the
  // member is then left out on writing.
  std::optional<json::Value> sample_preview;
  std::optional<json::Value> schema;
  std::optional<HubVelmorFeatures> velmor_features;
  std::optional<std::string> citation;
  std::optional<HubProvenance> provenance;
  WriterResult write(std::string& out) const;
};

// The reader checks that these three are strings, not that they have the form of a hash or a
// timestamp.
struct HubRefEntry {
  std::string branch;
  std::string manifest_hash;
  std::string last_updated;
  WriterResult write(std::string& out) const;
};

struct HubRefList {
  std::string dataset;
  std::string default_branch;
  std::vector<HubRefEntry> refs;
  WriterResult write(std::string& out) const;
};

struct HubYankedEntry {
  std::string dataset;
  std::string branch;
  std::string manifest_hash;
  std::string yanked_at;
  std::string reason;
  WriterResult write(std::string& out) const;
};

struct HubYankedList {
  std::string generated_at;
  // Read on its own from the answer, not derived from items.
  std::uint64_t total = 0;
  std::vector<HubYankedEntry> items;
  WriterResult write(std::string& out) const;
};

enum class HubCloneStage : std::uint8_t { Resolved, ManifestFetched, ObjectFetched, Importing, Done };
std::string_view wire_name(HubCloneStage stage);

struct HubCloneProgress {
  HubCloneStage stage = HubCloneStage::Resolved;
  std::string dataset;
  std::optional<std::string> branch;
  std::optional<std::string> manifest_hash;
  // An absent number differs from zero: an index holding 0 is present, while nullopt means the
  // event has no such number.
  std::optional<std::uint64_t> object_count;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> index;
  std::optional<std::uint64_t> bytes;
  WriterResult write(std::string& out) const;
};

struct HubCloneResult {
  std::string dataset;
  std::string branch;
  std::string dest;
  std::string manifest_hash;
  std::uint64_t object_count = 0;
  std::uint64_t total_bytes = 0;
  WriterResult write(std::string& out) const;
};

}  // namespace velmor::executor
