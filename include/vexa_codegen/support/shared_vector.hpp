// A sequence with value semantics whose elements are shared between copies.
//
// `SharedVector<T>` reads like a `std::vector<T>` of immutable elements: each
// element is held once, behind a reference count, by every copy of the
// sequence that contains it, so copying a sequence copies pointers and never
// an element. Appending to a copy leaves the original alone. Equality compares
// the elements (an element shared by both sides is equal without a look).
// Elements are changed through `set` or `edit`, which touch this sequence only.
#pragma once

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
  using Items = std::vector<std::shared_ptr<const T>>;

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
    explicit const_iterator(typename Items::const_iterator at) : at_(at) {}

    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend std::strong_ordering operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    typename Items::const_iterator at_{};
  };
  using iterator = const_iterator;

  SharedVector() = default;
  SharedVector(std::initializer_list<T> elements) {
    items_.reserve(elements.size());
    for (const T& element : elements) {
      push_back(element);
    }
  }
  explicit SharedVector(std::vector<T> elements) {
    items_.reserve(elements.size());
    for (T& element : elements) {
      push_back(std::move(element));
    }
  }

  [[nodiscard]] size_type size() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] const T& operator[](size_type index) const { return *items_[index]; }
  [[nodiscard]] const T& front() const { return *items_.front(); }
  [[nodiscard]] const T& back() const { return *items_.back(); }
  [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(items_.begin()); }
  [[nodiscard]] const_iterator end() const noexcept { return const_iterator(items_.end()); }

  void reserve(size_type count) { items_.reserve(count); }
  void clear() noexcept { items_.clear(); }
  void pop_back() { items_.pop_back(); }
  void push_back(T element) { items_.push_back(std::make_shared<const T>(std::move(element))); }
  template <class... Args>
  const T& emplace_back(Args&&... args) {
    items_.push_back(std::make_shared<const T>(T{std::forward<Args>(args)...}));
    return *items_.back();
  }
  /// Replaces the element at `index` in this sequence only.
  void set(size_type index, T element) { items_[index] = std::make_shared<const T>(std::move(element)); }
  /// The element at `index`, to change in this sequence only: an element that
  /// other sequences share is copied first.
  [[nodiscard]] T& edit(size_type index) {
    if (items_[index].use_count() > 1) {
      items_[index] = std::make_shared<const T>(*items_[index]);
    }
    return const_cast<T&>(*items_[index]);
  }

  /// The elements as a plain vector (copies of them).
  [[nodiscard]] std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  friend bool operator==(const SharedVector& left, const SharedVector& right) {
    if (left.items_.size() != right.items_.size()) {
      return false;
    }
    for (std::size_t i = 0; i < left.items_.size(); ++i) {
      if (left.items_[i] != right.items_[i] && !(*left.items_[i] == *right.items_[i])) {
        return false;
      }
    }
    return true;
  }

 private:
  Items items_;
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
