#pragma once
// Counting the live keys of a scan range without reading every row: a level
// table whose keys between its first and last no other source of the view
// holds, whose rows are all at or below the read target and which knows its
// key facts (how many of its keys end in a live row) is counted from those
// facts, less its two end keys; the ends and the rest of the range are merged
// row by row from every source, as a scan would, in key ranges spread over
// threads when the merge reads many rows. Inside the merge, a block of a
// table that holds one live row a key is taken from its index entry where no
// other source holds a key in its span.

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/errors/branch_runtime_error.h"
#include "storage/read/read_view.h"
#include "storage/table/scan_range.h"

namespace velmor::storage {

struct LiveCount {
  std::uint64_t live = 0;
  // How the answer was found: tables counted from their facts, tables whose
  // rows were read, the key ranges the rows were merged in, and the blocks of
  // read tables the merge took from their index entries unread.
  std::uint64_t tables_from_facts = 0;
  std::uint64_t tables_read = 0;
  std::uint64_t merged_ranges = 0;
  std::uint64_t blocks_from_index = 0;
};

// How far a count may spread the merge of the rows it reads: cut at the
// level tables' block boundaries into disjoint key ranges of about equal
// rows, a few for each thread, merged from every source by threads that each
// take the next range left (the caller's among them), one thread for each
// `rows_per_thread` rows the read tables hold, at most `threads`.
// A key's versions all fall in one range, so the ranges' counts add up.
struct LiveCountSpread {
  std::size_t threads = 1;
  std::uint64_t rows_per_thread = UINT64_MAX;
};
// Up to four threads (or VELMOR_COUNT_THREADS; never more than the machine's
// cores), from 256Ki rows a thread on.
LiveCountSpread default_live_count_spread();

// The live keys of `range` at `target`: the keys whose visible row is not a
// deletion marker and, when `instant` is given, has not expired by it; the
// same number as counting the rows read_view_scan_visit hands over.
std::expected<LiveCount, BranchRuntimeError> read_view_count_live(const ReadView& view, const BranchScanRange& range,
                                                                  ReadTarget target,
                                                                  std::optional<std::uint64_t> instant,
                                                                  LiveCountSpread spread = default_live_count_spread());

}  // namespace velmor::storage
