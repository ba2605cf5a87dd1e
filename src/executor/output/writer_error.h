#pragma once
// The failure of a payload writer; its message reaches the caller as
// "envelope serialization failed: <message>".

#include <string>

namespace velmor::executor {

struct WriterError {
  std::string message;
};

}  // namespace velmor::executor
