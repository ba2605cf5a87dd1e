#pragma once
// Field definitions the vector command readers share.

#include "executor/command/readers/record_reader.h"

namespace velmor::executor::readers {

// A list of numbers, each taken as a double (integers converted).
inline constexpr auto number_list = &read_list<&read_f64>;

template <class R>
constexpr FieldDef collection_field() {
  return field<&R::collection, &read_text>("collection", Presence::Required);
}
template <class R>
constexpr FieldDef vector_key_field() {
  return field<&R::key, &read_text>("key", Presence::Required);
}
template <class R>
constexpr FieldDef vector_keys_field() {
  return field<&R::keys, text_list>("keys", Presence::Required);
}

// branch, space, collection: the fields every vector command starts with.
template <class R>
constexpr FieldDef kBranchSpaceCollection[] = {branch_field<R>(), space_field<R>(), collection_field<R>()};
// The key field set: branch, space, collection, key.
template <class R>
constexpr FieldDef kBranchSpaceCollectionKey[] = {branch_field<R>(), space_field<R>(), collection_field<R>(),
                                                  vector_key_field<R>()};
// The key-list field set: branch, space, collection, keys.
template <class R>
constexpr FieldDef kBranchSpaceCollectionKeys[] = {branch_field<R>(), space_field<R>(), collection_field<R>(),
                                                   vector_keys_field<R>()};

}  // namespace velmor::executor::readers
