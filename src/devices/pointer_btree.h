// An ordered set of pointers kept in a B+tree: the building block of the
// device table's key map and its secondary indexes.
//
// Why a B+tree rather than std::set: a red-black node costs 48 bytes per
// element after malloc; a leaf here holds 64 pointers, so an index costs some
// 10 to 16 bytes per element and a scan walks contiguous arrays.
//
// The elements are not owned. Their order is given by `Traits`:
//   using View = ...;   // a cheap, non-owning ordering key of an element
//   using Key = ...;    // an owned copy of a View, kept as separator
//   static View view(const T* element);
//   static View view(const Key& separator);
//   static Key own(const View& view);
//   static int compare(const View& a, const View& b);  // <0, 0, >0
// No two elements may compare equal. Separators are owned copies, so an
// element may be destroyed as soon as it has been erased.
//
// Traits may also give each element a tag kept in the leaf beside its
// pointer, the first part of the order:
//   using Tag = ...;                        // small, ordered by < (a hash, say)
//   static Tag tag(const View& view);       // views of equal tag compare by the rest
// A search then reads an element only when its tag equals the probe's, so
// finding a place costs no visit to the elements of a leaf (each one a
// cache miss at 100,000 records).
//
// Any insert or erase invalidates every Cursor; replace() does not.
// Not thread-safe: the owner serialises access.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace nas {

namespace detail {
struct NoTags {};
template <typename Traits, typename = void>
struct TagsOf {
  static constexpr bool kTagged = false;
  using Tag = int;
  template <int N>
  using Array = NoTags;
};
template <typename Traits>
struct TagsOf<Traits, std::void_t<typename Traits::Tag>> {
  static constexpr bool kTagged = true;
  using Tag = typename Traits::Tag;
  template <int N>
  using Array = Tag[N];
};
}  // namespace detail

template <typename T, typename Traits>
class PointerBTree {
 public:
  using View = typename Traits::View;
  using Key = typename Traits::Key;
  static constexpr bool kTagged = detail::TagsOf<Traits>::kTagged;
  using Tag = typename detail::TagsOf<Traits>::Tag;

  static constexpr int kLeafCapacity = 64;
  static constexpr int kInnerCapacity = 64;

 private:
  struct Node {
    bool leaf;
    std::uint16_t count = 0;
    explicit Node(bool isLeaf) : leaf(isLeaf) {}
  };
  struct Leaf : Node {
    Leaf() : Node(true) {}
    Leaf* prev = nullptr;
    Leaf* next = nullptr;
    T* items[kLeafCapacity];
    [[no_unique_address]] typename detail::TagsOf<Traits>::template Array<kLeafCapacity> tags;
  };
  struct Inner : Node {
    Inner() : Node(false) {}
    Node* children[kInnerCapacity];
    Key separators[kInnerCapacity];  // [i] bounds child i from below; [0] unused
  };

 public:
  // A position in the tree; end() when leaf is null.
  class Cursor {
   public:
    bool valid() const { return leaf_ != nullptr; }
    T* get() const { return leaf_->items[pos_]; }
    // The element's tag, read from the leaf (tagged trees only).
    Tag tag() const {
      static_assert(kTagged);
      return leaf_->tags[pos_];
    }
    // The element `distance` places ahead (not past the next leaf), or null:
    // for scans that prefetch what they will read.
    T* peekAhead(int distance) const {
      int at = pos_ + distance;
      if (at < leaf_->count) return leaf_->items[at];
      at -= leaf_->count;
      return leaf_->next && at < leaf_->next->count ? leaf_->next->items[at] : nullptr;
    }
    void next() {
      if (++pos_ < leaf_->count) return;
      leaf_ = leaf_->next;
      pos_ = 0;
    }

   private:
    friend class PointerBTree;
    Cursor(Leaf* leaf, int pos) : leaf_(leaf), pos_(pos) {
      if (leaf_ && pos_ >= leaf_->count) {
        leaf_ = leaf_->next;
        pos_ = 0;
      }
    }
    Leaf* leaf_;
    int pos_;
  };

  PointerBTree() = default;
  ~PointerBTree() { destroy(root_); }
  PointerBTree(const PointerBTree&) = delete;
  PointerBTree& operator=(const PointerBTree&) = delete;
  PointerBTree(PointerBTree&& other) noexcept { swap(other); }
  PointerBTree& operator=(PointerBTree&& other) noexcept {
    PointerBTree moved(std::move(other));
    swap(moved);
    return *this;
  }
  void swap(PointerBTree& other) noexcept {
    std::swap(root_, other.root_);
    std::swap(size_, other.size_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Cursor begin() const {
    if (!root_) return Cursor(nullptr, 0);
    Node* node = root_;
    while (!node->leaf) node = static_cast<Inner*>(node)->children[0];
    return Cursor(static_cast<Leaf*>(node), 0);
  }

  // First element not less than `probe`.
  Cursor lowerBound(const View& probe) const { return seek(probe, false); }
  // First element greater than `probe`.
  Cursor upperBound(const View& probe) const { return seek(probe, true); }

  // The element that compares equal to `probe`, or null.
  T* find(const View& probe) const {
    Cursor at = lowerBound(probe);
    if (!at.valid() || Traits::compare(Traits::view(at.get()), probe) != 0) return nullptr;
    return at.get();
  }

  // Inserts `element`; false (and nothing changed) when an equal one is held.
  bool insert(T* element) {
    const View probe = Traits::view(element);
    if (!root_) root_ = new Leaf();
    Path path;
    Leaf* leaf = descend(probe, path);
    int pos = leafLowerBound(leaf, probe);
    if (pos < leaf->count && compareAt(leaf, pos, probe) == 0) return false;
    if (leaf->count == kLeafCapacity) {
      // Appending at a leaf's end (the common case for rising keys) leaves
      // the full leaf full instead of two half-empty ones.
      int keep = pos == kLeafCapacity ? kLeafCapacity : kLeafCapacity / 2;
      Leaf* right = new Leaf();
      right->count = static_cast<std::uint16_t>(leaf->count - keep);
      moveItems(right, 0, leaf, keep, right->count);
      leaf->count = static_cast<std::uint16_t>(keep);
      right->next = leaf->next;
      right->prev = leaf;
      if (leaf->next) leaf->next->prev = right;
      leaf->next = right;
      if (pos >= keep) {
        pos -= keep;
        leaf = right;
      }
      insertIntoLeaf(leaf, pos, element, probe);
      insertSeparator(path, Traits::own(Traits::view(right->items[0])), right);
    } else {
      insertIntoLeaf(leaf, pos, element, probe);
    }
    ++size_;
    return true;
  }

  // Erases `element` (compared by pointer); false when it is not held.
  bool erase(T* element) {
    if (!root_) return false;
    const View probe = Traits::view(element);
    Path path;
    Leaf* leaf = descend(probe, path);
    int pos = leafLowerBound(leaf, probe);
    if (pos >= leaf->count || leaf->items[pos] != element) return false;
    moveItems(leaf, pos, leaf, pos + 1, leaf->count - pos - 1);
    --leaf->count;
    --size_;
    rebalanceAfterErase(path, leaf);
    return true;
  }

  // Puts `replacement` where `element` is; both must compare equal.
  bool replace(T* element, T* replacement) {
    if (!root_) return false;
    const View probe = Traits::view(element);
    Path path;
    Leaf* leaf = descend(probe, path);
    int pos = leafLowerBound(leaf, probe);
    if (pos >= leaf->count || leaf->items[pos] != element) return false;
    leaf->items[pos] = replacement;
    return true;
  }

  void clear() {
    destroy(root_);
    root_ = nullptr;
    size_ = 0;
  }

  // Bytes held by the tree's nodes (not by the elements), for measurements.
  std::size_t nodeBytes() const { return nodeBytes(root_); }

 private:
  static constexpr int kMaxDepth = 16;  // 64^16 elements: never reached
  struct Path {
    Inner* nodes[kMaxDepth];
    int childIndex[kMaxDepth];
    int depth = 0;
  };

  // Index of the child whose range holds `probe`: the last separator <= it.
  static int childFor(const Inner* inner, const View& probe) {
    int lo = 1, hi = inner->count;  // answer in [lo-1, hi-1]
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (Traits::compare(Traits::view(inner->separators[mid]), probe) <= 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo - 1;
  }

  // The element at `pos` against `probe`, reading the element only when
  // the tags do not already decide.
  static int compareAt(const Leaf* leaf, int pos, const View& probe) {
    if constexpr (kTagged) {
      const Tag probeTag = Traits::tag(probe);
      if (leaf->tags[pos] < probeTag) return -1;
      if (probeTag < leaf->tags[pos]) return 1;
    }
    return Traits::compare(Traits::view(leaf->items[pos]), probe);
  }

  static int leafLowerBound(const Leaf* leaf, const View& probe) {
    int lo = 0, hi = leaf->count;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (compareAt(leaf, mid, probe) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  static int leafUpperBound(const Leaf* leaf, const View& probe) {
    int lo = 0, hi = leaf->count;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (compareAt(leaf, mid, probe) <= 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  Leaf* descend(const View& probe, Path& path) const {
    Node* node = root_;
    path.depth = 0;
    while (!node->leaf) {
      Inner* inner = static_cast<Inner*>(node);
      int child = childFor(inner, probe);
      path.nodes[path.depth] = inner;
      path.childIndex[path.depth] = child;
      ++path.depth;
      node = inner->children[child];
    }
    return static_cast<Leaf*>(node);
  }

  Cursor seek(const View& probe, bool after) const {
    if (!root_) return Cursor(nullptr, 0);
    Path path;
    Leaf* leaf = descend(probe, path);
    return Cursor(leaf, after ? leafUpperBound(leaf, probe) : leafLowerBound(leaf, probe));
  }

  // Moves `count` items (and their tags) from `from`[fromPos] to `to`[toPos];
  // the ranges may overlap.
  static void moveItems(Leaf* to, int toPos, const Leaf* from, int fromPos, int count) {
    std::memmove(to->items + toPos, from->items + fromPos, sizeof(T*) * count);
    if constexpr (kTagged)
      std::memmove(to->tags + toPos, from->tags + fromPos, sizeof(Tag) * count);
  }

  static void insertIntoLeaf(Leaf* leaf, int pos, T* element, const View& view) {
    moveItems(leaf, pos + 1, leaf, pos, leaf->count - pos);
    leaf->items[pos] = element;
    if constexpr (kTagged) leaf->tags[pos] = Traits::tag(view);
    ++leaf->count;
  }

  // Links `right`, the new right neighbour of the node at the path's end,
  // into the parents, splitting them as they fill.
  void insertSeparator(Path& path, Key separator, Node* right) {
    for (int level = path.depth - 1; level >= 0; --level) {
      Inner* inner = path.nodes[level];
      int pos = path.childIndex[level] + 1;
      if (inner->count < kInnerCapacity) {
        insertIntoInner(inner, pos, std::move(separator), right);
        return;
      }
      int keep = pos == kInnerCapacity ? kInnerCapacity : kInnerCapacity / 2;
      Inner* sibling = new Inner();
      int moved = inner->count - keep;
      for (int i = 0; i < moved; ++i) {
        sibling->children[i] = inner->children[keep + i];
        sibling->separators[i] = std::move(inner->separators[keep + i]);
      }
      sibling->count = static_cast<std::uint16_t>(moved);
      inner->count = static_cast<std::uint16_t>(keep);
      if (pos >= keep) {
        insertIntoInner(sibling, pos - keep, std::move(separator), right);
      } else {
        insertIntoInner(inner, pos, std::move(separator), right);
      }
      // sibling's first separator becomes the one its parent keeps
      separator = std::move(sibling->separators[0]);
      sibling->separators[0] = Key();
      right = sibling;
    }
    Inner* root = new Inner();
    root->children[0] = root_;
    root->children[1] = right;
    root->separators[1] = std::move(separator);
    root->count = 2;
    root_ = root;
  }

  static void insertIntoInner(Inner* inner, int pos, Key separator, Node* child) {
    for (int i = inner->count; i > pos; --i) {
      inner->children[i] = inner->children[i - 1];
      inner->separators[i] = std::move(inner->separators[i - 1]);
    }
    inner->children[pos] = child;
    inner->separators[pos] = std::move(separator);
    ++inner->count;
  }

  static void removeFromInner(Inner* inner, int pos) {
    for (int i = pos; i + 1 < inner->count; ++i) {
      inner->children[i] = inner->children[i + 1];
      inner->separators[i] = std::move(inner->separators[i + 1]);
    }
    --inner->count;
    inner->separators[inner->count] = Key();
  }

  static void unlinkLeaf(Leaf* leaf) {
    if (leaf->prev) leaf->prev->next = leaf->next;
    if (leaf->next) leaf->next->prev = leaf->prev;
  }

  // Empty nodes leave their parent; a node under a quarter full merges with
  // a neighbour under the same parent when both fit in one. Separators left
  // behind are still valid lower bounds, so none is rewritten.
  void rebalanceAfterErase(Path& path, Leaf* leaf) {
    Node* node = leaf;
    for (int level = path.depth - 1; level >= 0; --level) {
      Inner* parent = path.nodes[level];
      int index = path.childIndex[level];
      if (node->count == 0) {
        if (node->leaf) unlinkLeaf(static_cast<Leaf*>(node));
        freeNode(node);
        removeFromInner(parent, index);
      } else if (node->count < (node->leaf ? kLeafCapacity : kInnerCapacity) / 4) {
        mergeWithNeighbour(parent, index);
      } else {
        break;
      }
      node = parent;
    }
    while (!root_->leaf && root_->count <= 1) {
      Inner* old = static_cast<Inner*>(root_);
      if (old->count == 0) {
        root_ = nullptr;
        delete old;
        return;
      }
      root_ = old->children[0];
      old->count = 0;
      delete old;
    }
    if (root_->leaf && root_->count == 0) {
      delete static_cast<Leaf*>(root_);
      root_ = nullptr;
    }
  }

  // Merges child `index` of `parent` with its right (else left) neighbour
  // when they fit in one node.
  static void mergeWithNeighbour(Inner* parent, int index) {
    int left = index, right = index + 1;
    if (right >= parent->count) {
      if (index == 0) return;
      left = index - 1;
      right = index;
    }
    Node* a = parent->children[left];
    Node* b = parent->children[right];
    int capacity = a->leaf ? kLeafCapacity : kInnerCapacity;
    if (a->count + b->count > capacity) return;
    if (a->leaf) {
      Leaf* la = static_cast<Leaf*>(a);
      Leaf* lb = static_cast<Leaf*>(b);
      moveItems(la, la->count, lb, 0, lb->count);
      la->count = static_cast<std::uint16_t>(la->count + lb->count);
      lb->count = 0;
      unlinkLeaf(lb);
      delete lb;
    } else {
      Inner* ia = static_cast<Inner*>(a);
      Inner* ib = static_cast<Inner*>(b);
      for (int i = 0; i < ib->count; ++i) {
        ia->children[ia->count + i] = ib->children[i];
        ia->separators[ia->count + i] =
            i == 0 ? std::move(parent->separators[right]) : std::move(ib->separators[i]);
      }
      ia->count = static_cast<std::uint16_t>(ia->count + ib->count);
      ib->count = 0;
      delete ib;
    }
    removeFromInner(parent, right);
  }

  static void freeNode(Node* node) {
    if (node->leaf)
      delete static_cast<Leaf*>(node);
    else
      delete static_cast<Inner*>(node);
  }

  static void destroy(Node* node) {
    if (!node) return;
    if (!node->leaf) {
      Inner* inner = static_cast<Inner*>(node);
      for (int i = 0; i < inner->count; ++i) destroy(inner->children[i]);
    }
    freeNode(node);
  }

  static std::size_t nodeBytes(const Node* node) {
    if (!node) return 0;
    if (node->leaf) return sizeof(Leaf);
    const Inner* inner = static_cast<const Inner*>(node);
    std::size_t bytes = sizeof(Inner);
    for (int i = 0; i < inner->count; ++i) bytes += nodeBytes(inner->children[i]);
    return bytes;
  }

  Node* root_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace nas
