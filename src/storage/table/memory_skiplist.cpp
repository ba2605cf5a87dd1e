#include "storage/table/memory_skiplist.h"

#include <algorithm>
#include <bit>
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
  const std::size_t links_below = sizeof(SkiplistNode::Link) * static_cast<std::size_t>(height - 1);
  const std::size_t bytes =
      links_below + sizeof(SkiplistNode) + key.size() + SkiplistNode::kTailBytes + expiry_bytes + value.size();
  std::uint8_t* at = arena_.allocate(bytes);
  for (int level = height - 1; level > 0; --level) {
    new (at + sizeof(SkiplistNode::Link) * static_cast<std::size_t>(height - 1 - level)) SkiplistNode::Link(nullptr);
  }
  auto* node = new (at + links_below) SkiplistNode();
  node->key_size_ = static_cast<std::uint32_t>(key.size());
  node->value_size_ = static_cast<std::uint32_t>(value.size());
  auto* out = const_cast<std::uint8_t*>(node->key_data());
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  out += key.size();
  std::memcpy(out + SkiplistNode::kSequenceAt, &fields.sequence, sizeof fields.sequence);
  std::memcpy(out + SkiplistNode::kTimestampAt, &fields.timestamp, sizeof fields.timestamp);
  out[SkiplistNode::kHeightAt] = static_cast<std::uint8_t>(height);
  out[SkiplistNode::kFlagsAt] = static_cast<std::uint8_t>((fields.tombstone ? SkiplistNode::kTombstone : 0) |
                                                          (expiry_bytes != 0 ? SkiplistNode::kHasExpiry : 0));
  out += SkiplistNode::kTailBytes;
  if (expiry_bytes != 0) {
    std::memcpy(out, &fields.expiry, sizeof fields.expiry);
    out += expiry_bytes;
  }
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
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

namespace {

// A node's link and sizes, then the rest of a long key.
void prefetch_node(const SkiplistNode* node) {
  if (node == nullptr) return;
  __builtin_prefetch(node);
  __builtin_prefetch(reinterpret_cast<const std::uint8_t*>(node) + 64);
}

// Compares `a` with `key`, both known to agree on their first `from` bytes;
// `common` receives the length of their common prefix. Word at a time: keys
// of one table share a long branch and space prefix, and only the bytes after
// what both search bounds already share with the key need looking at.
int compare_from(BytesView a, BytesView key, std::size_t from, std::size_t& common) {
  const std::size_t n = a.size() < key.size() ? a.size() : key.size();
  std::size_t i = from;
  // Whether the 8 bytes at `at` differ; if so `i` becomes the first that does.
  auto word_differs = [&](std::size_t at) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + at, 8);
    std::memcpy(&y, key.data() + at, 8);
    if (x == y) return false;
    const int bits = std::endian::native == std::endian::little ? std::countr_zero(x ^ y) : std::countl_zero(x ^ y);
    i = at + static_cast<std::size_t>(bits) / 8;
    return true;
  };
  bool differs = false;
  while (!differs && i + 8 <= n) {
    differs = word_differs(i);
    if (!differs) i += 8;
  }
  // The tail as one word ending at byte n; the bytes it repeats are equal.
  if (!differs && i < n && n >= 8) {
    differs = word_differs(n - 8);
    if (!differs) i = n;
  }
  while (!differs && i < n) {
    differs = a[i] != key[i];
    if (!differs) ++i;
  }
  common = i;
  if (differs) return a[i] < key[i] ? -1 : 1;
  if (a.size() == key.size()) return 0;
  return a.size() < key.size() ? -1 : 1;
}

}  // namespace

SkiplistNode* MemorySkiplist::find_greater_or_equal(BytesView key, SkiplistNode** previous) const {
  // The search keeps a lower bound (`at`, below the key) and an upper bound
  // (`upper`, not below it; none is past the end). Every node between them
  // agrees with the key on as many leading bytes as both bounds do, so a
  // compare starts there. A node already known as the upper bound is not
  // compared again on the next level down.
  SkiplistNode* at = head_;
  const SkiplistNode* upper = nullptr;
  std::size_t lower_common = 0;
  std::size_t upper_common = 0;
  int level = current_height() - 1;
  while (true) {
    SkiplistNode* next = at->next(level);
    if (next && next != upper) {
      std::size_t common = 0;
      const int c = compare_from(next->key(), key, std::min(lower_common, upper_common), common);
      if (c < 0) {
        at = next;
        lower_common = common;
        // Once the list outgrows the caches every step is a miss, and the
        // steps chain: each needs the node before it. The node one level
        // down from here is where the search goes as soon as this level
        // ends, so its fetch starts now and overlaps this level's next
        // compare instead of following it.
        if (level > 0) prefetch_node(at->next_relaxed(level - 1));
        continue;
      }
      upper = next;
      upper_common = common;
    }
    if (previous) previous[level] = at;
    if (level == 0) return next;
    --level;
  }
}

namespace {
constexpr int kFingerReach = 2;
}  // namespace

bool MemorySkiplist::find_from_finger(BytesView key, SkiplistNode** previous, SkiplistNode*& found) const {
  if (!finger_valid_) return false;
  // Every finger node is at or below finger_[0]; the key must lie above it.
  if (finger_[0] != head_ && compare_bytes(finger_[0]->key(), key) >= 0) return false;
  // A level holds when its finger node's successor there is past the end or
  // not below the key. Where a level's finger node is the one of the level
  // below, its successor is at or past that level's, so it holds too.
  const int height = current_height();
  int top = -1;  // the highest level that does not hold
  bool below_holds = false;
  for (int level = 0; level < height; ++level) {
    const bool same = level > 0 && finger_[level] == finger_[level - 1];
    bool holds = same && below_holds;
    if (!holds) {
      const SkiplistNode* next = finger_[level]->next_relaxed(level);
      holds = next == nullptr || compare_bytes(next->key(), key) >= 0;
    }
    if (!holds) {
      // The key lies beyond many nodes after the finger (about 4 per level):
      // a search from the head costs no more, so a random key pays only
      // these few compares for trying the finger.
      if (level >= kFingerReach) return false;
      top = level;
    }
    below_holds = holds;
  }
  for (int level = height - 1; level > top; --level) previous[level] = finger_[level];
  if (top < 0) {
    found = finger_[0]->next_relaxed(0);
    return true;
  }
  // Walk on from the finger at the highest level that does not hold, as a
  // search from the head would below it.
  SkiplistNode* at = finger_[top];
  for (int level = top;; --level) {
    SkiplistNode* next = at->next_relaxed(level);
    while (next && compare_bytes(next->key(), key) < 0) {
      at = next;
      next = at->next_relaxed(level);
    }
    previous[level] = at;
    if (level == 0) {
      found = next;
      return true;
    }
  }
}

MemorySkiplist::Insertion MemorySkiplist::insert(BytesView key, BytesView value, const MemoryRowFields& fields) {
  SkiplistNode* previous[kMaxHeight];
  SkiplistNode* found = nullptr;
  if (!find_from_finger(key, previous, found)) found = find_greater_or_equal(key, previous);
  if (found && bytes_equal(found->key(), key)) return Insertion{found, false};
  return link_new_node(previous, key, value, fields);
}

MemorySkiplist::Insertion MemorySkiplist::link_new_node(SkiplistNode** previous, BytesView key, BytesView value,
                                                        const MemoryRowFields& fields) {
  const int height = random_height();
  const int current = current_height();
  if (height > current) {
    for (int i = current; i < height; ++i) previous[i] = head_;
    // Readers that see the new height before the node find empty links at
    // the new levels and step down, which is harmless.
    height_.store(height, std::memory_order_relaxed);
  }
  SkiplistNode* node = new_node(key, value, fields, height);
  if (height > linked_since_plan_) linked_since_plan_ = height;
  ++nodes_;
  for (int i = 0; i < height; ++i) {
    node->set_next_relaxed(i, previous[i]->next_relaxed(i));
    previous[i]->set_next(i, node);  // publication: the node is whole from here on
  }
  // The next insert in ascending order starts here: the new node at its own
  // levels, its predecessors above them, the head where the list is lower.
  const int now = current_height();
  for (int i = 0; i < kMaxHeight; ++i) finger_[i] = i < height ? node : (i < now ? previous[i] : head_);
  finger_valid_ = true;
  return Insertion{node, true};
}

bool MemorySkiplist::remove(BytesView key) {
  SkiplistNode* previous[kMaxHeight];
  SkiplistNode* found = find_greater_or_equal(key, previous);
  if (!found || !bytes_equal(found->key(), key)) return false;
  finger_valid_ = false;
  --nodes_;
  for (int i = 0; i < found->height(); ++i) {
    if (previous[i]->next_relaxed(i) == found) previous[i]->set_next(i, found->next_relaxed(i));
  }
  return true;
}

void MemorySkiplist::plan(std::span<const BytesView> keys, std::span<Plan> plans) {
  const std::size_t n = keys.size() < plans.size() ? keys.size() : plans.size();
  linked_since_plan_ = 0;
  // A list that fits the caches gains nothing from overlapped searches, and
  // an ascending run that ends close after the last insert is found faster
  // from the finger: those inserts go the plain way.
  bool ascending = n > 0;
  for (std::size_t i = 1; i < n && ascending; ++i) ascending = compare_bytes(keys[i - 1], keys[i]) < 0;
  SkiplistNode* previous[kMaxHeight];
  SkiplistNode* found = nullptr;
  if (n == 0 || nodes_ < kPlanFromNodes || (ascending && find_from_finger(keys[n - 1], previous, found))) {
    for (std::size_t i = 0; i < n; ++i) plans[i].height = 0;
    return;
  }
  // One cursor per key, all stepping in turn. A step compares the key with
  // the node its cursor fetched on its previous turn (by now in cache) and
  // then fetches the node it will compare next; between the two, the other
  // cursors' steps run while that fetch is under way.
  struct Cursor {
    SkiplistNode* at;
    SkiplistNode* next;  // the node compared on the next turn (nullptr: past the end)
    const SkiplistNode* upper;
    std::size_t lower_common;
    std::size_t upper_common;
    int level;
  };
  const int height = current_height();
  Cursor cursors[kGroupSize];
  std::size_t pending[kGroupSize];
  for (std::size_t start = 0; start < n; start += kGroupSize) {
    const std::size_t count = n - start < kGroupSize ? n - start : kGroupSize;
    std::size_t live = 0;
    for (std::size_t i = 0; i < count; ++i) {
      SkiplistNode* next = head_->next_relaxed(height - 1);
      cursors[i] = Cursor{head_, next, nullptr, 0, 0, height - 1};
      plans[start + i].height = height;
      pending[live++] = i;
    }
    while (live > 0) {
      std::size_t kept = 0;
      for (std::size_t p = 0; p < live; ++p) {
        const std::size_t i = pending[p];
        Cursor& c = cursors[i];
        const BytesView key = keys[start + i];
        Plan& out = plans[start + i];
        bool finished = false;
        while (true) {
          SkiplistNode* next = c.next;
          if (next != nullptr && next != c.upper) {
            std::size_t common = 0;
            const int order = compare_from(next->key(), key, std::min(c.lower_common, c.upper_common), common);
            if (order < 0) {
              c.at = next;
              c.lower_common = common;
              c.next = next->next_relaxed(c.level);
              break;  // fetch the new successor, compare it next turn
            }
            c.upper = next;
            c.upper_common = common;
          }
          out.previous[c.level] = c.at;
          if (c.level == 0) {
            finished = true;
            break;
          }
          --c.level;
          c.next = c.at->next_relaxed(c.level);
          if (c.next != c.upper) break;  // a node not yet compared: fetch it
        }
        if (finished) continue;
        if (c.next != nullptr) {
          // Its link and sizes, then the rest of a long key.
          __builtin_prefetch(c.next);
          __builtin_prefetch(reinterpret_cast<const std::uint8_t*>(c.next) + 64);
        }
        pending[kept++] = i;
      }
      live = kept;
    }
  }
}

MemorySkiplist::Insertion MemorySkiplist::insert_planned(const Plan& plan, BytesView key, BytesView value,
                                                         const MemoryRowFields& fields) {
  // The planned predecessors are still below the key: nodes are only added
  // since planning. Nodes added after them and still below the key were
  // inserted by this group and are walked past; levels the list grew by
  // since start from the head.
  if (plan.height == 0) return insert(key, value, fields);
  SkiplistNode* previous[kMaxHeight];
  const int current = current_height();
  for (int level = current - 1; level >= 0; --level) {
    SkiplistNode* at = level < plan.height ? plan.previous[level] : head_;
    // Levels no insert since planning reached are as they were planned.
    if (level < linked_since_plan_ || level >= plan.height) {
      SkiplistNode* next = at->next_relaxed(level);
      while (next && compare_bytes(next->key(), key) < 0) {
        at = next;
        next = at->next_relaxed(level);
      }
    }
    previous[level] = at;
  }
  SkiplistNode* found = previous[0]->next_relaxed(0);
  if (found && bytes_equal(found->key(), key)) return Insertion{found, false};
  return link_new_node(previous, key, value, fields);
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
