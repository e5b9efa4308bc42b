// A sequence with value semantics whose elements are shared between copies.
//
// `SharedVector<T>` reads like a `std::vector<T>` of immutable elements: each
// element is held once, behind a reference count, by every copy of the
// sequence that contains it, so copying a sequence copies pointers and never
// an element, and full blocks of elements are shared as a whole. Appending to a copy leaves the original alone.
// Equality compares the elements (an element shared by both sides is equal without a look). Elements are changed
// through `set` or `edit`, which touch this sequence only.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "vexa_codegen/support/hash.hpp"

namespace vexa_codegen::support {

template <class T>
class SharedVector {
  using Element = std::shared_ptr<const T>;
  // Elements are grouped in immutable blocks of `block_size`, shared as a
  // whole, and a tail of fewer; copying a sequence touches a reference count
  // per block and per tail element, not one per element.
  static constexpr std::size_t block_size = 16;
  struct Block {
    std::array<Element, block_size> elements;
  };

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const T&;
  using const_reference = const T&;

  /// A random-access iterator over the elements, read-only.
  class const_iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const SharedVector* sequence, std::size_t index) : sequence_(sequence), index_(index) {}

    reference operator*() const { return (*sequence_)[index_]; }
    pointer operator->() const { return &(*sequence_)[index_]; }
    reference operator[](difference_type n) const { return (*sequence_)[index_ + static_cast<std::size_t>(n)]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(sequence_, index_++); }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(sequence_, index_--); }
    const_iterator& operator+=(difference_type n) {
      index_ += static_cast<std::size_t>(n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      index_ -= static_cast<std::size_t>(n);
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend std::strong_ordering operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    const SharedVector* sequence_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  SharedVector() = default;
  SharedVector(std::initializer_list<T> elements) {
    for (const T& element : elements) {
      push_back(element);
    }
  }
  explicit SharedVector(std::vector<T> elements) {
    for (T& element : elements) {
      push_back(std::move(element));
    }
  }

  [[nodiscard]] size_type size() const noexcept { return blocks_.size() * block_size + tail_.size(); }
  [[nodiscard]] bool empty() const noexcept { return blocks_.empty() && tail_.empty(); }
  [[nodiscard]] const T& operator[](size_type index) const { return *element(index); }
  [[nodiscard]] const T& front() const { return (*this)[0]; }
  [[nodiscard]] const T& back() const { return (*this)[size() - 1]; }
  [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(this, 0); }
  [[nodiscard]] const_iterator end() const noexcept { return const_iterator(this, size()); }

  void reserve(size_type count) { blocks_.reserve(count / block_size); }
  void clear() noexcept {
    blocks_.clear();
    tail_.clear();
  }
  void pop_back() {
    if (tail_.empty()) {
      const Block& last = *blocks_.back();
      tail_.assign(last.elements.begin(), last.elements.end());
      blocks_.pop_back();
    }
    tail_.pop_back();
  }
  void push_back(T element) { append(std::make_shared<const T>(std::move(element))); }
  template <class... Args>
  const T& emplace_back(Args&&... args) {
    append(std::make_shared<const T>(T{std::forward<Args>(args)...}));
    return back();
  }
  /// Replaces the element at `index` in this sequence only.
  void set(size_type index, T element) { slot(index) = std::make_shared<const T>(std::move(element)); }
  /// The element at `index`, to change in this sequence only: an element that
  /// other sequences share is copied first.
  [[nodiscard]] T& edit(size_type index) {
    Element& held = slot(index);
    if (held.use_count() > 1) {
      held = std::make_shared<const T>(*held);
    }
    return const_cast<T&>(*held);
  }

  /// The elements as a plain vector (copies of them).
  [[nodiscard]] std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  friend bool operator==(const SharedVector& left, const SharedVector& right) {
    if (left.blocks_.size() != right.blocks_.size() || left.tail_.size() != right.tail_.size()) {
      return false;
    }
    const auto same = [](const Element& a, const Element& b) { return a == b || *a == *b; };
    for (std::size_t b = 0; b < left.blocks_.size(); ++b) {
      if (left.blocks_[b] != right.blocks_[b] &&
          !std::ranges::equal(left.blocks_[b]->elements, right.blocks_[b]->elements, same)) {
        return false;
      }
    }
    return std::ranges::equal(left.tail_, right.tail_, same);
  }

 private:
  [[nodiscard]] const Element& element(size_type index) const {
    const std::size_t block = index / block_size;
    return block < blocks_.size() ? blocks_[block]->elements[index % block_size]
                                  : tail_[index - blocks_.size() * block_size];
  }

  // The slot of `index` in this sequence alone: a shared block is copied first.
  Element& slot(size_type index) {
    const std::size_t block = index / block_size;
    if (block >= blocks_.size()) {
      return tail_[index - blocks_.size() * block_size];
    }
    if (blocks_[block].use_count() > 1) {
      blocks_[block] = std::make_shared<const Block>(*blocks_[block]);
    }
    return const_cast<Block&>(*blocks_[block]).elements[index % block_size];
  }

  void append(Element element) {
    tail_.push_back(std::move(element));
    if (tail_.size() == block_size) {
      auto block = std::make_shared<Block>();
      std::ranges::move(tail_, block->elements.begin());
      blocks_.push_back(std::move(block));
      tail_.clear();
    }
  }

  std::vector<std::shared_ptr<const Block>> blocks_;
  std::vector<Element> tail_;
};

}  // namespace vexa_codegen::support

/// Hashes as a `std::vector` of the same elements does.
template <class T>
struct std::hash<vexa_codegen::support::SharedVector<T>> {
  std::size_t operator()(const vexa_codegen::support::SharedVector<T>& value) const noexcept {
    std::size_t seed = value.size();
    for (const T& element : value) {
      vexa_codegen::support::hash_combine(seed, element);
    }
    return seed;
  }
};
