#pragma once
// Pages of a listing: the items, then "has_more" and "cursor".
//
// A page carries a cursor exactly when more items follow. The pair is only
// ever built through check_page_continuation() (or a Page constructor that
// calls it), which treats a disagreement as a defect of the handler that
// built the page: no command input can produce one.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor/output/payload_writer.h"

namespace velmor::executor {

// Panics with "non-terminal pages must carry a continuation cursor" (more
// items, no cursor) or "terminal pages must not carry a continuation cursor"
// (a cursor on the last page), in that order of checking.
void check_page_invariant(bool has_more, bool has_cursor);

// The cursor and has-more pair that ends every page. Default-constructed it
// is the end of a listing: no cursor, has_more false.
template <class Cursor>
class PageContinuation {
 public:
  PageContinuation() = default;

  const std::optional<Cursor>& cursor() const { return cursor_; }
  bool has_more() const { return has_more_; }

  template <class C>
  friend PageContinuation<C> check_page_continuation(bool has_more, std::optional<C> cursor);

  friend bool operator==(const PageContinuation&, const PageContinuation&) = default;

 private:
  std::optional<Cursor> cursor_;
  bool has_more_ = false;
};

// Builds a page's continuation, taking over the cursor; a byte-string cursor
// (Bytes) is written as base64, a text as itself, an integer as a number.
template <class Cursor>
PageContinuation<Cursor> check_page_continuation(bool has_more, std::optional<Cursor> cursor) {
  check_page_invariant(has_more, cursor.has_value());
  PageContinuation<Cursor> continuation;
  continuation.cursor_ = std::move(cursor);
  continuation.has_more_ = has_more;
  return continuation;
}

// The same for the event pages, whose cursor is a sequence number.
inline PageContinuation<std::uint64_t> check_event_page_continuation(
    bool has_more, std::optional<std::uint64_t> cursor) {
  return check_page_continuation(has_more, cursor);
}

template <class Item, class Cursor>
struct Page {
  std::vector<Item> items{};
  PageContinuation<Cursor> continuation{};

  // A page of a listing that may continue.
  static Page make(std::vector<Item> items, bool has_more, std::optional<Cursor> cursor) {
    return Page{std::move(items), check_page_continuation(has_more, std::move(cursor))};
  }
  // A page holding everything that is left: has_more false, cursor null.
  static Page last(std::vector<Item> items) { return Page{std::move(items), {}}; }

  WriterResult write(std::string& out) const {
    return RecordFields(out)
        .field("items", items)
        .field("has_more", continuation.has_more())
        .field("cursor", continuation.cursor())
        .finish();
  }

  friend bool operator==(const Page&, const Page&) = default;
};

// A page preceded by the total number of items the sample was drawn from.
template <class Item, class Cursor>
struct SamplePage {
  std::uint64_t total_count = 0;
  std::vector<Item> items{};
  PageContinuation<Cursor> continuation{};

  static SamplePage make(std::uint64_t total_count, std::vector<Item> items, bool has_more,
                         std::optional<Cursor> cursor) {
    return SamplePage{total_count, std::move(items),
                      check_page_continuation(has_more, std::move(cursor))};
  }
  static SamplePage last(std::uint64_t total_count, std::vector<Item> items) {
    return SamplePage{total_count, std::move(items), {}};
  }

  WriterResult write(std::string& out) const {
    return RecordFields(out)
        .field("total_count", total_count)
        .field("items", items)
        .field("has_more", continuation.has_more())
        .field("cursor", continuation.cursor())
        .finish();
  }

  friend bool operator==(const SamplePage&, const SamplePage&) = default;
};

// Names with a text cursor: space_list, json_list_result, vector_key_page,
// event_type_list and graph_name_page.
using TextPage = Page<std::string, std::string>;

}  // namespace velmor::executor
