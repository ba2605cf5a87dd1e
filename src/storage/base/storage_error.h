#pragma once
// The common face of every storage error family. Each family is a concrete
// value type (a tagged union of its variants) deriving from StorageError, so
// that a lower error can be held as the type-erased, shared source of the
// error that wraps it and still be recognised again by its type.
//
// message() is the display text (one sentence, no final full stop; it never
// contains a shared source). debug_string() is the variant name and its
// fields by name in declaration order. source() is the standard error chain.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace velmor::storage {

class StorageError {
 public:
  virtual ~StorageError() = default;

  virtual std::string message() const = 0;
  virtual std::string debug_string() const = 0;
  // The lower error this one wraps, or nullptr.
  virtual const StorageError* source() const { return nullptr; }
  // The older accessor; the same as source().
  const StorageError* cause() const { return source(); }

 protected:
  StorageError() = default;
  StorageError(const StorageError&) = default;
  StorageError(StorageError&&) = default;
  StorageError& operator=(const StorageError&) = default;
  StorageError& operator=(StorageError&&) = default;
};

// A shared, reference-counted, type-erased lower error; empty when absent.
using SharedError = std::shared_ptr<const StorageError>;

// Moves a concrete error into a new shared holder.
template <class E>
  requires std::is_base_of_v<StorageError, std::decay_t<E>>
SharedError share_error(E&& error) {
  return std::make_shared<const std::decay_t<E>>(std::forward<E>(error));
}

// Recognises an error in a chain by its concrete type.
template <class E>
const E* error_as(const StorageError* error) {
  return dynamic_cast<const E*>(error);
}

// Appends the display texts along the chain, joined with "; caused by: ".
std::string error_chain_text(const StorageError& error);

}  // namespace velmor::storage
