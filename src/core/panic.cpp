#include "core/panic.h"

#include <cstdio>

namespace velmor {

void panic(const std::string& message, std::source_location where) {
  // The text and its source position go to stderr before unwinding, so a
  // defect is visible even when a caller swallows the exception type.
  std::fprintf(stderr, "velmor panic at %s:%u: %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), message.c_str());
  throw PanicError(message);
}

}  // namespace velmor
