#pragma once
// Dynamic values (documents, payloads, metadata) are ordered maps: whatever
// order their members were given in, objects list their keys in ascending
// byte order, and a key given twice keeps its last value.

#include "core/json/value.h"

namespace velmor::json {

// Sorts every object of `v`, at every depth, by key (byte order of the UTF-8
// text) and drops all but the last member of each repeated key.
void normalize_dynamic(Value& v);

}  // namespace velmor::json
