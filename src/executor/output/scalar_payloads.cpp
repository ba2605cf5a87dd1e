/*
 * Writes each payload as a bare JSON value with no object around it. These writes return void,
 * which write_json reports as success.
 */
#include "executor/output/scalar_payloads.h"

#include "core/json/writer.h"

namespace velmor::executor {

void BoolPayload::write(std::string& out) const { json::write_bool(out, value); }

void UintPayload::write(std::string& out) const { json::write_u64(out, value); }

void TextPayload::write(std::string& out) const { json::write_string(out, value); }

void OptionalTextPayload::write(std::string& out) const {
  if (value) {
    json::write_string(out, *value);
  } else {
    json::write_null(out);
  }
}

}  // namespace velmor::executor
