// Any bytes as a whole table object: the parse and both reader forms answer
// or refuse, and the readers never answer a row the parse would not. An
// eager reader opens only where the parse succeeds and holds exactly its
// rows. Where the parse succeeds, a lazy reader's cursor walks the parsed rows
// in their order, a point read answers the parsed row of its key and the
// versions of a key are the parsed ones; where both readers answer the same
// point read they answer the same row. (Where the parse refuses, a lazy
// reader may still serve the blocks it can check.) A broken promise aborts
// the run.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "storage/format/table_object_parse.h"
#include "storage/table/immutable_table.h"
#include "storage/table/point_lookup.h"

namespace {

using namespace velmor::storage;

[[noreturn]] void broken(const char* promise) {
  std::fprintf(stderr, "fuzz_table_object: %s\n", promise);
  std::abort();
}

bool same_row(const KeyedRow& a, const KeyedRow& b) { return a.internal_key == b.internal_key && a.row == b.row; }

// The parsed rows by internal key; none when the parse refused the object.
using ParsedRows = std::optional<std::map<InternalKey, const KeyedRow*>>;

// A row a reader answered: it must be the parsed row of its key.
void check_answered(const ParsedRows& parsed, const KeyedRow& row) {
  if (!parsed) return;  // blocks a lazy reader never touched may be what the parse refused
  auto found = parsed->find(row.internal_key);
  if (found == parsed->end()) broken("a reader answered a row the parse does not hold");
  if (!same_row(*found->second, row)) broken("a reader answered a row that differs from the parsed one");
}

std::optional<KeyedRow> point_read(const ImmutableTableReader& reader, const InternalKey& key) {
  PointLookupRequest request;
  request.lookup_key = key;
  auto read = table_point_read_owned(reader, request);
  if (!read) return std::nullopt;
  return read->row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, data + size);
  auto parse = parse_table_object(bytes);
  ParsedRows parsed;
  if (parse) {
    parsed.emplace();
    for (const KeyedRow& row : parse->rows) parsed->emplace(row.internal_key, &row);
  }

  auto eager = open_table_reader_from_bytes("t", bytes, false, false);
  if (eager) {
    if (!parse) broken("an eager reader opened an object the parse refuses");
    auto rows = materialize_reader_rows(*eager);
    if (!rows) broken("an eager reader could not list the rows it holds");
    if ((*rows)->size() != parse->rows.size()) broken("an eager reader holds another number of rows than the parse");
    for (std::size_t i = 0; i < parse->rows.size(); ++i) {
      if (!same_row((**rows)[i], parse->rows[i])) broken("an eager reader holds a row the parse does not");
    }
  }

  auto lazy = read_table_source_range(bytes_range_source(std::make_shared<const Bytes>(bytes)), "t", false, true);
  if (!lazy) return 0;
  auto reader = attach_table_block_cache(std::move(*lazy), new_table_block_cache(1 << 16, 1));
  if (!reader) return 0;
  auto cursor = open_immutable_table_cursor(reader->source, std::nullopt, true);
  if (!cursor->rewind()) return 0;
  for (std::size_t i = 0; i < 64 && cursor->valid(); ++i) {
    const KeyedRow row = *cursor->row();
    if (parse && (i >= parse->rows.size() || !same_row(parse->rows[i], row))) {
      broken("a lazy cursor walked other rows than the parse holds");
    }

    auto lazy_answer = point_read(*reader, row.internal_key);
    if (lazy_answer) {
      check_answered(parsed, *lazy_answer);
      if (eager) {
        auto eager_answer = point_read(*eager, row.internal_key);
        if (eager_answer && !same_row(*eager_answer, *lazy_answer)) broken("the readers answer one point read apart");
      }
    }
    auto versions = table_key_versions_in_source(*reader, internal_key_physical_part(row.internal_key));
    if (versions && parse) {
      const auto want = table_key_versions(parse->rows, internal_key_physical_part(row.internal_key));
      if (versions->size() != want.size()) broken("a lazy reader answered another number of versions than the parse");
      for (std::size_t v = 0; v < want.size(); ++v) {
        if (!same_row((*versions)[v], want[v])) broken("a lazy reader answered a version the parse does not hold");
      }
    }
    if (!cursor->advance()) break;
  }
  return 0;
}
