#pragma once
// The errors of a dataset clone: the clone's own, the bundle import's and the
// origin record's. Each keeps its data and builds its text on demand.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmor::hub::clone {

struct BundleImportError {
  enum class Kind : std::uint8_t { TargetNotEmpty, MissingObjects, HashMismatch, Malformed, StagedDatabase, Io };
  Kind kind = Kind::Malformed;
  std::string path;                 // TargetNotEmpty
  std::vector<std::string> hashes;  // MissingObjects
  std::string hash;                 // HashMismatch
  std::string code;                 // StagedDatabase (carried, not shown)
  std::string message;              // Malformed, StagedDatabase, Io

  static BundleImportError malformed(std::string message) { return {Kind::Malformed, {}, {}, {}, {}, std::move(message)}; }
  static BundleImportError io(std::string message) { return {Kind::Io, {}, {}, {}, {}, std::move(message)}; }
  std::string text() const;
};

struct OriginRecordError {
  enum class Kind : std::uint8_t { DatabaseOperation, NoDatabase };
  Kind kind = Kind::DatabaseOperation;
  std::string value;  // the engine error's code, or the destination path
  std::string text() const;
};

struct CloneError {
  // TooLarge: the bundle cannot be held in the memory this host can give.
  enum class Kind : std::uint8_t { EngineMismatch, Transport, Reconstitution, OriginRecording, TooLarge };
  Kind kind = Kind::Transport;
  std::uint64_t bundle_bytes = 0, memory_bytes = 0;  // TooLarge
  std::string required, actual;  // EngineMismatch
  std::string transport_message;  // Transport
  BundleImportError import;      // Reconstitution
  OriginRecordError origin;      // OriginRecording

  static CloneError transport(std::string text) {
    CloneError e;
    e.kind = Kind::Transport;
    e.transport_message = std::move(text);
    return e;
  }
  static CloneError reconstitution(BundleImportError error) {
    CloneError e;
    e.kind = Kind::Reconstitution;
    e.import = std::move(error);
    return e;
  }
  static CloneError origin_recording(OriginRecordError error) {
    CloneError e;
    e.kind = Kind::OriginRecording;
    e.origin = std::move(error);
    return e;
  }
  std::string text() const;
};

}  // namespace velmor::hub::clone
