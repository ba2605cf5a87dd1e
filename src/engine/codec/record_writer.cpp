/*
 * Builds a stored record by appending JSON text to a single string owned by RecordWriter. The
 * object and array writers it hands out hold a pointer back to it and append at the same end, so
 * the RecordWriter must stay in place while they are used, and a nested writer must be finished
 * before its parent writes again. Each nested writer keeps its own comma state, while the first
 * failure is kept in the shared RecordWriter. A NaN or infinity does not stop the writing; the
 * failure surfaces when the finished value is asked for.
 */
#include "engine/codec/record_writer.h"

#include <cmath>
#include <utility>
#include <vector>

#include "core/json/float_list_text.h"
#include "core/json/writer.h"
#include "core/panic.h"

namespace velmor::engine {
namespace {

// Uses an explicit stack of pointers into `root` instead of recursion, so deep nesting costs heap
// memory and not call stack. The visiting order is not the text order, which is harmless because
// the answer is only yes or no.
bool walk_non_finite(const json::Value& root) {
  std::vector<const json::Value*> stack{&root};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_f64() && !std::isfinite(v->as_f64())) return true;
    if (v->is_array()) {
      for (const auto& element : v->as_array()) stack.push_back(&element);
    } else if (v->is_object()) {
      for (const auto& member : v->as_object()) stack.push_back(&member.second);
    }
  }
  return false;
}

}  // namespace

bool holds_non_finite(const json::Value& value) {
  if (!value.is_object()) return walk_non_finite(value);
  // Mostly a flat object (metadata, properties): its members are looked at
  // in place, and only a nested member takes the walk and its stack.
  for (const auto& member : value.as_object()) {
    const json::Value& v = member.second;
    // The conditional binds looser than || and &&, so this reads as (object or array) ? walk :
    // (double and not finite).
    if (v.is_object() || v.is_array() ? walk_non_finite(v) : v.is_f64() && !std::isfinite(v.as_f64())) return true;
  }
  return false;
}

// --- RecordWriter ---------------------------------------------------------

RecordWriter::RecordWriter(std::uint8_t version) : RecordWriter(version, true) {}

RecordWriter::RecordWriter(std::uint8_t version, bool with_version) {
  out_.reserve(128);
  // The version is pushed as a raw byte, so version 1 is the byte 0x01 and not the digit '1'.
  if (with_version) out_.push_back(static_cast<char>(version));
}

// The 0 is a placeholder that is not written, because with_version is false.
RecordWriter RecordWriter::without_version() { return RecordWriter(0, false); }

// The value begins at the buffer's old size, so a caller that packs several values must note that
// size beforehand to find each one again. finish() would copy the earlier bytes too; take_buffer()
// is the way to get a shared buffer back.
RecordWriter::RecordWriter(std::string buffer, std::uint8_t version) : out_(std::move(buffer)) {
  out_.reserve(out_.size() + 128);
  out_.push_back(static_cast<char>(version));
}

RecordObjectWriter RecordWriter::object() { return RecordObjectWriter(*this); }

void RecordWriter::fail_non_finite(std::string_view field) {
  // Later failures are ignored: if `a` and then `b` hold a NaN, the message names `a`.
  if (failure_) return;
  failure_ = "`" + std::string(field) + "` holds a NaN or infinite number, which has no JSON form";
}

void RecordWriter::write_f64(std::string_view field, double value) {
  // Writing goes on after a failure is recorded. finish() then drops the text, but take_buffer()
  // hands it over as it is, so its caller has to look at failure() first.
  if (!std::isfinite(value)) fail_non_finite(field);
  json::write_f64(out_, value);
}

void RecordWriter::write_f32(std::string_view field, float value) {
  if (!std::isfinite(value)) fail_non_finite(field);
  json::write_f32(out_, value);
}

void RecordWriter::write_dynamic(std::string_view field, const json::Value& value) {
  // The message names the record's field and not the path inside the value, so a NaN deep in a
  // nested list is reported under the outermost name.
  if (holds_non_finite(value)) fail_non_finite(field);
  json::write_value(out_, value, /*sort_keys=*/true);
}

namespace {

// The text as bytes in one block copy (a copy element by element from char
// iterators is several times slower for an embedding's kilobytes).
storage::Bytes bytes_of(const std::string& text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  return storage::Bytes(data, data + text.size());
}

}  // namespace

std::expected<storage::Bytes, EngineError> RecordWriter::finish(const RecordKind& kind) && {
  if (failure_) return std::unexpected(record_encode_error(kind, *failure_));
  return bytes_of(out_);
}

storage::Bytes RecordWriter::finish_or_panic(const RecordKind& kind) && {
  if (failure_) panic(std::string(kind.writer_words) + ": " + *failure_);
  return bytes_of(out_);
}

std::string RecordWriter::take_buffer() && { return std::move(out_); }

// --- RecordObjectWriter ---------------------------------------------------

RecordObjectWriter::RecordObjectWriter(RecordWriter& writer) : writer_(&writer) { writer_->out_.push_back('{'); }

// Writes the separator, the name and the colon, then returns the buffer so the caller can append
// the value at once. The value must follow before the next key: members a=1 and b=2 come out as
// "a":1,"b":2, the comma being written ahead of the second name. Repeated names are not detected.
std::string& RecordObjectWriter::key(std::string_view name) {
  std::string& out = writer_->out_;
  if (!first_) out.push_back(',');
  first_ = false;
  json::write_string(out, name);
  out.push_back(':');
  return out;
}

void RecordObjectWriter::text(std::string_view name, std::string_view value) { json::write_string(key(name), value); }
void RecordObjectWriter::u64(std::string_view name, std::uint64_t value) { json::write_u64(key(name), value); }
void RecordObjectWriter::i64(std::string_view name, std::int64_t value) { json::write_i64(key(name), value); }
void RecordObjectWriter::boolean(std::string_view name, bool value) { json::write_bool(key(name), value); }
void RecordObjectWriter::null(std::string_view name) { json::write_null(key(name)); }

void RecordObjectWriter::f64(std::string_view name, double value) {
  // The returned buffer is not needed here, since write_f64 appends to the same string and also
  // makes the finite check.
  key(name);
  writer_->write_f64(name, value);
}

void RecordObjectWriter::f32(std::string_view name, float value) {
  key(name);
  writer_->write_f32(name, value);
}

void RecordObjectWriter::dynamic(std::string_view name, const json::Value& value) {
  key(name);
  writer_->write_dynamic(name, value);
}

void RecordObjectWriter::unit_enum(std::string_view name, std::string_view variant) {
  json::write_string(key(name), variant);
}

void RecordObjectWriter::optional_text(std::string_view name, const std::optional<std::string>& value) {
  if (value) text(name, *value);
  else null(name);
}

void RecordObjectWriter::optional_u64(std::string_view name, const std::optional<std::uint64_t>& value) {
  if (value) u64(name, *value);
  else null(name);
}

void RecordObjectWriter::optional_f64(std::string_view name, const std::optional<double>& value) {
  if (value) f64(name, *value);
  else null(name);
}

void RecordObjectWriter::f32_list(std::string_view name, std::span<const float> values) {
  std::string& out = key(name);
  // One bad element fails the whole record, so the scan stops at the first. It covers the list up
  // front because the elements are then written in bulk, without passing through write_f32.
  for (float v : values) {
    if (!std::isfinite(v)) {
      writer_->fail_non_finite(name);
      break;
    }
  }
  out.push_back('[');
  json::append_float_output_list(out, values);
  out.push_back(']');
}

RecordObjectWriter RecordObjectWriter::object(std::string_view name) {
  key(name);
  return RecordObjectWriter(*writer_);
}

// The array writer keeps `name` as a view for its failure messages, so the characters must outlive
// it.
RecordArrayWriter RecordObjectWriter::array(std::string_view name) {
  key(name);
  return RecordArrayWriter(*writer_, name);
}

// Only appends the brace, so it must be called exactly once, also for an object without members,
// which becomes {}.
void RecordObjectWriter::finish() { writer_->out_.push_back('}'); }

// --- RecordArrayWriter ----------------------------------------------------

RecordArrayWriter::RecordArrayWriter(RecordWriter& writer, std::string_view field) : writer_(&writer), field_(field) {
  writer_->out_.push_back('[');
}

std::string& RecordArrayWriter::element() {
  std::string& out = writer_->out_;
  if (!first_) out.push_back(',');
  first_ = false;
  return out;
}

void RecordArrayWriter::text(std::string_view value) { json::write_string(element(), value); }
void RecordArrayWriter::u64(std::uint64_t value) { json::write_u64(element(), value); }

void RecordArrayWriter::f64(double value) {
  element();
  writer_->write_f64(field_, value);
}

void RecordArrayWriter::f32(float value) {
  element();
  writer_->write_f32(field_, value);
}

void RecordArrayWriter::dynamic(const json::Value& value) {
  element();
  writer_->write_dynamic(field_, value);
}

// Failures inside this object are reported under its own member names, not under the array's
// field.
RecordObjectWriter RecordArrayWriter::object() {
  element();
  return RecordObjectWriter(*writer_);
}

// The inner array inherits the field name, so an infinity in [[1],[inf]] under `rows` is reported
// as `rows`.
RecordArrayWriter RecordArrayWriter::array() {
  element();
  return RecordArrayWriter(*writer_, field_);
}

void RecordArrayWriter::finish() { writer_->out_.push_back(']'); }

}  // namespace velmor::engine
