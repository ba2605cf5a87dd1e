#pragma once
// A violated internal invariant is a defect, not an error value. panic() throws
// a PanicError that only the Python boundary catches (as PanicException); no
// layer catches it to carry on.

#include <source_location>
#include <stdexcept>
#include <string>

namespace velmor {

class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

}  // namespace velmor
