/*
 * Compares the two flags of a page and returns quietly when they agree: false/false and true/true
 * both pass.
 */
#include "executor/output/page.h"

#include "core/panic.h"

namespace velmor::executor {

void check_page_invariant(bool has_more, bool has_cursor) {
  if (has_more && !has_cursor) panic("non-terminal pages must carry a continuation cursor");
  if (!has_more && has_cursor) panic("terminal pages must not carry a continuation cursor");
}

}  // namespace velmor::executor
