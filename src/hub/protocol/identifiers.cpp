/*
 * Checks names and paths and returns an owned copy of the accepted text, unchanged, or an error
 * that holds the details for its message. validate_slug is the shared base: a dataset name is one
 * slug, and a branch name is split at "/" with each segment checked as a slug. Object paths have
 * their own, looser rule. The order of the checks decides which error a text with several mistakes
 * gets, so moving a check changes the reported error.
 */
#include "hub/protocol/identifiers.h"

namespace velmor::hub::protocol {

namespace {

bool slug_byte(unsigned char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // The high bits of the lead byte give the length: 0xC3 & 0xE0 is 0xC0, so 2 bytes. A
  // continuation byte such as 0xA9 matches no pattern and counts as 1.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

DatasetNameError slug_error(DatasetNameError::Kind kind, std::size_t length = 0) {
  DatasetNameError e;
  e.kind = kind;
  e.length = length;
  return e;
}

BranchNameError branch_error(BranchNameError::Kind kind, std::size_t length = 0) {
  BranchNameError e;
  e.kind = kind;
  e.length = length;
  return e;
}

ObjectPathError path_error(ObjectPathError::Kind kind, std::size_t length = 0, std::size_t offset = 0) {
  ObjectPathError e;
  e.kind = kind;
  e.length = length;
  e.offset = offset;
  return e;
}

}  // namespace

std::string DatasetNameError::message() const {
  switch (kind) {
    case Kind::Empty: return "dataset name is empty";
    case Kind::TooLong: return "dataset name is " + std::to_string(length) + " characters; max is 64";
    case Kind::InvalidCharacter:
      return "dataset name contains invalid character `" + character + "` at byte offset " + std::to_string(offset);
    case Kind::LeadingHyphen: return "dataset name must not start with `-`";
    case Kind::TrailingHyphen: return "dataset name must not end with `-`";
    case Kind::DoubleHyphen: return "dataset name must not contain `--`";
  }
  return {};
}

std::string BranchNameError::message() const {
  switch (kind) {
    case Kind::Empty: return "branch name is empty";
    case Kind::TooLong: return "branch name is " + std::to_string(length) + " bytes; max is 255";
    case Kind::LeadingSlash: return "branch name must not start with `/`";
    case Kind::TrailingSlash: return "branch name must not end with `/`";
    case Kind::EmptySegment: return "branch name must not contain `//` (empty segment)";
    // The slug's own message is appended, so it speaks of a dataset name, and its byte offset
    // counts from the start of the segment.
    case Kind::InvalidSegment: return "invalid segment `" + segment + "`: " + segment_error.message();
  }
  return {};
}

std::string ObjectPathError::message() const {
  switch (kind) {
    case Kind::Empty: return "object path is empty";
    case Kind::TooLong: return "object path is " + std::to_string(length) + " bytes; max is 4096";
    case Kind::LeadingSlash: return "object path must not start with `/`";
    case Kind::Backslash: return "object path must not contain backslash (use forward slash)";
    case Kind::ParentSegment: return "object path must not contain `..` segment (directory traversal)";
    case Kind::EmptySegment: return "object path contains empty segment (`//`)";
    case Kind::NulByte: return "object path contains NUL byte at offset " + std::to_string(offset);
  }
  return {};
}

std::expected<void, DatasetNameError> validate_slug(std::string_view text) {
  using K = DatasetNameError::Kind;
  if (text.empty()) return std::unexpected(slug_error(K::Empty));
  if (text.size() > kMaxDatasetNameBytes) return std::unexpected(slug_error(K::TooLong, text.size()));
  // Tested ahead of the character scan, in which "-" is a valid byte; "-" alone is reported as a
  // leading hyphen.
  if (text.front() == '-') return std::unexpected(slug_error(K::LeadingHyphen));
  if (text.back() == '-') return std::unexpected(slug_error(K::TrailingHyphen));
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!slug_byte(c)) {
      // Takes the whole UTF-8 character for the message, cut at the end of the text if the
      // sequence is incomplete. For "café" the byte 0xC3 at offset 3 gives length 2, so the error
      // names "é" and not half of it.
      const std::size_t len = std::min(sequence_length(c), text.size() - i);
      DatasetNameError error = slug_error(K::InvalidCharacter);
      error.character = std::string(text.substr(i, len));
      error.offset = i;
      return std::unexpected(std::move(error));
    }
    ++i;
  }
  // Comes after the scan, so "a--B" is reported as an invalid "B" and not as a double hyphen.
  if (text.find("--") != std::string_view::npos) return std::unexpected(slug_error(K::DoubleHyphen));
  return {};
}

std::expected<std::string, DatasetNameError> parse_dataset_name(std::string_view text) {
  if (auto ok = validate_slug(text); !ok) return std::unexpected(std::move(ok.error()));
  return std::string(text);
}

std::expected<std::string, BranchNameError> parse_hub_branch_name(std::string_view text) {
  using K = BranchNameError::Kind;
  if (text.empty()) return std::unexpected(branch_error(K::Empty));
  if (text.size() > kMaxHubBranchNameBytes) return std::unexpected(branch_error(K::TooLong, text.size()));
  if (text.front() == '/') return std::unexpected(branch_error(K::LeadingSlash));
  // Without this check the loop would report "main/" as an empty segment instead.
  if (text.back() == '/') return std::unexpected(branch_error(K::TrailingSlash));
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    const std::string_view segment = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    // Tested before validate_slug, which would turn "a//b" into an invalid segment with an empty
    // name.
    if (segment.empty()) return std::unexpected(branch_error(K::EmptySegment));
    // A segment is held to the 64-byte slug limit as well as to the 255 bytes of the full name.
    if (auto ok = validate_slug(segment); !ok) {
      BranchNameError error = branch_error(K::InvalidSegment);
      error.segment = std::string(segment);
      error.segment_error = std::move(ok.error());
      return std::unexpected(std::move(error));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(text);
}

std::expected<std::string, ObjectPathError> parse_object_path(std::string_view text) {
  using K = ObjectPathError::Kind;
  if (text.empty()) return std::unexpected(path_error(K::Empty));
  if (text.size() > kMaxObjectPathBytes) return std::unexpected(path_error(K::TooLong, text.size()));
  if (text.front() == '/') return std::unexpected(path_error(K::LeadingSlash));
  // Backslashes are refused, not converted, so "/" stays the one separator the loop has to know.
  if (text.find('\\') != std::string_view::npos) return std::unexpected(path_error(K::Backslash));
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(path_error(K::NulByte, 0, nul));
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    const std::string_view segment = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    // Only a segment that is exactly ".." is refused here; "a..b" passes. A trailing slash, as in
    // "a/", leaves an empty last segment and fails the test for empty ones.
    if (segment == "..") return std::unexpected(path_error(K::ParentSegment));
    if (segment.empty()) return std::unexpected(path_error(K::EmptySegment));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(text);
}

}  // namespace velmor::hub::protocol
