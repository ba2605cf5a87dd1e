#include "storage/table/memory_skiplist.h"

#include <new>

#include "core/panic.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {

MemorySkiplist::MemorySkiplist(MemoryArena& arena) : arena_(arena) {
  head_ = new_node(BytesView(), BytesView(), MemoryRowFields{}, kMaxHeight);
}

SkiplistNode* MemorySkiplist::new_node(BytesView key, BytesView value, const MemoryRowFields& fields, int height) {
  if (key.size() > UINT32_MAX || value.size() > UINT32_MAX) velmor::panic("memory table row exceeds 4 GiB");
  const std::size_t expiry_bytes = fields.expiry != 0 ? sizeof(std::uint64_t) : 0;
  const std::size_t bytes =
      sizeof(SkiplistNode) + sizeof(SkiplistNode::Link) * height + expiry_bytes + key.size() + value.size();
  std::uint8_t* at = arena_.allocate(bytes);
  auto* node = new (at) SkiplistNode();
  node->sequence_ = fields.sequence;
  node->timestamp_ = fields.timestamp;
  node->key_size_ = static_cast<std::uint32_t>(key.size());
  node->value_size_ = static_cast<std::uint32_t>(value.size());
  node->height_ = static_cast<std::uint8_t>(height);
  node->flags_ = static_cast<std::uint8_t>((fields.tombstone ? SkiplistNode::kTombstone : 0) |
                                           (expiry_bytes != 0 ? SkiplistNode::kHasExpiry : 0));
  for (int i = 0; i < height; ++i) new (&node->links()[i]) SkiplistNode::Link(nullptr);
  auto* payload = const_cast<std::uint8_t*>(node->payload());
  if (expiry_bytes != 0) {
    std::memcpy(payload, &fields.expiry, sizeof fields.expiry);
    payload += expiry_bytes;
  }
  if (!key.empty()) std::memcpy(payload, key.data(), key.size());
  if (!value.empty()) std::memcpy(payload + key.size(), value.data(), value.size());
  return node;
}

int MemorySkiplist::random_height() {
  // One level in four goes up: about 1.33 links per node.
  int height = 1;
  while (height < kMaxHeight) {
    random_state_ ^= random_state_ << 13;
    random_state_ ^= random_state_ >> 17;
    random_state_ ^= random_state_ << 5;
    if ((random_state_ & 3) != 0) break;
    ++height;
  }
  return height;
}

SkiplistNode* MemorySkiplist::find_greater_or_equal(BytesView key, SkiplistNode** previous) const {
  SkiplistNode* at = head_;
  int level = current_height() - 1;
  while (true) {
    SkiplistNode* next = at->next(level);
    if (next && compare_bytes(next->key(), key) < 0) {
      at = next;
      continue;
    }
    if (previous) previous[level] = at;
    if (level == 0) return next;
    --level;
  }
}

MemorySkiplist::Insertion MemorySkiplist::insert(BytesView key, BytesView value, const MemoryRowFields& fields) {
  SkiplistNode* previous[kMaxHeight];
  SkiplistNode* found = find_greater_or_equal(key, previous);
  if (found && bytes_equal(found->key(), key)) return Insertion{found, false};
  const int height = random_height();
  const int current = current_height();
  if (height > current) {
    for (int i = current; i < height; ++i) previous[i] = head_;
    // Readers that see the new height before the node find empty links at
    // the new levels and step down, which is harmless.
    height_.store(height, std::memory_order_relaxed);
  }
  SkiplistNode* node = new_node(key, value, fields, height);
  for (int i = 0; i < height; ++i) {
    node->set_next_relaxed(i, previous[i]->next_relaxed(i));
    previous[i]->set_next(i, node);  // publication: the node is whole from here on
  }
  return Insertion{node, true};
}

bool MemorySkiplist::remove(BytesView key) {
  SkiplistNode* previous[kMaxHeight];
  SkiplistNode* found = find_greater_or_equal(key, previous);
  if (!found || !bytes_equal(found->key(), key)) return false;
  for (int i = 0; i < found->height(); ++i) {
    if (previous[i]->next_relaxed(i) == found) previous[i]->set_next(i, found->next_relaxed(i));
  }
  return true;
}

const SkiplistNode* MemorySkiplist::seek(BytesView key) const { return find_greater_or_equal(key, nullptr); }

const SkiplistNode* MemorySkiplist::find(BytesView key) const {
  const SkiplistNode* node = seek(key);
  return node && bytes_equal(node->key(), key) ? node : nullptr;
}

const SkiplistNode* MemorySkiplist::last() const {
  const SkiplistNode* at = head_;
  int level = current_height() - 1;
  while (true) {
    const SkiplistNode* next = at->next(level);
    if (next) {
      at = next;
    } else if (level == 0) {
      return at == head_ ? nullptr : at;
    } else {
      --level;
    }
  }
}

}  // namespace velmor::storage
