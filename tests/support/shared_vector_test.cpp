/*
 * Checks SharedVector<std::string> against a std::vector holding the same elements: reading,
 * iteration, hashing, dumping and comparison must agree, and copies must stay independent after
 * edits. Both helpers build the same contents, element i being the decimal text of i, so each test
 * can compare the two side by side.
 */
#include "vexa_codegen/support/shared_vector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vexa_codegen/support/dump.hpp"

namespace vexa_codegen::support {
namespace {

// Lengths on both sides of the block boundaries the sequence groups elements by.
const std::vector<std::size_t> lengths{0, 1, 15, 16, 17, 31, 32, 33, 50};

// Built by push_back alone, so every element passes through the sequence's own growth path;
// numbered(3) holds "0", "1", "2".
SharedVector<std::string> numbered(std::size_t count) {
  SharedVector<std::string> sequence;
  for (std::size_t i = 0; i < count; ++i) {
    sequence.push_back(std::to_string(i));
  }
  return sequence;
}

std::vector<std::string> numbered_vector(std::size_t count) {
  std::vector<std::string> elements;
  for (std::size_t i = 0; i < count; ++i) {
    elements.push_back(std::to_string(i));
  }
  return elements;
}

TEST(SharedVector, ReadsLikeTheVectorOfItsElements) {
  for (const std::size_t length : lengths) {
    const SharedVector<std::string> sequence = numbered(length);
    const std::vector<std::string> expected = numbered_vector(length);
    ASSERT_EQ(sequence.size(), length);
    EXPECT_EQ(sequence.to_vector(), expected) << length;
    EXPECT_TRUE(std::ranges::equal(sequence, expected)) << length;
    // The sequence must hash like hash_value of the plain vector with the same elements.
    EXPECT_EQ(std::hash<SharedVector<std::string>>{}(sequence), hash_value(expected)) << length;
    EXPECT_EQ(dump_value(sequence), dump_value(expected)) << length;
    EXPECT_EQ(SharedVector<std::string>(expected), sequence) << length;
    for (std::size_t i = 0; i < length; ++i) {
      EXPECT_EQ(sequence[i], expected[i]);
      // Indexing through the iterator checks random access apart from operator[].
      EXPECT_EQ(sequence.begin()[static_cast<std::ptrdiff_t>(i)], expected[i]);
    }
    if (length > 0) {
      EXPECT_EQ(sequence.back(), expected.back());
      // Iterator difference must give the last element's position, 49 for length 50.
      EXPECT_EQ(std::ranges::find(sequence, expected.back()) - sequence.begin(),
                static_cast<std::ptrdiff_t>(length - 1));
    }
  }
}

// A copy is a value of its own: whatever one side does afterwards, the other
// keeps what it had, whether the element sits in a shared block or the tail.
TEST(SharedVector, CopiesAreIndependentValues) {
  for (const std::size_t length : lengths) {
    // Zero length is skipped because edit, set and pop_back each need an element.
    if (length == 0) {
      continue;
    }
    const SharedVector<std::string> original = numbered(length);
    // For length 1 all three positions are 0, so that index is simply checked three times.
    for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
      SharedVector<std::string> edited = original;
      edited.edit(at) += "!";
      SharedVector<std::string> replaced = original;
      replaced.set(at, "x");
      SharedVector<std::string> grown = original;
      grown.push_back("more");
      SharedVector<std::string> shrunk = original;
      shrunk.pop_back();

      // Compared with a freshly built sequence rather than a copy, so sharing with the edited
      // copies cannot hide a change.
      EXPECT_EQ(original, numbered(length)) << length << " at " << at;
      EXPECT_EQ(edited[at], std::to_string(at) + "!");
      EXPECT_EQ(replaced[at], "x");
      EXPECT_NE(edited, original);
      EXPECT_NE(replaced, original);
      EXPECT_EQ(grown.size(), length + 1);
      EXPECT_EQ(grown.back(), "more");
      EXPECT_EQ(shrunk, numbered(length - 1));
      // Growing the copy back gives an equal sequence built another way.
      shrunk.push_back(std::to_string(length - 1));
      EXPECT_EQ(shrunk, original);
    }
  }
}

TEST(SharedVector, EqualityComparesElementsNotSharing) {
  EXPECT_EQ(numbered(33), numbered(33));
  EXPECT_NE(numbered(33), numbered(32));
  // Differences near the end and near the start must both break equality.
  SharedVector<std::string> late_difference = numbered(33);
  late_difference.set(20, "y");
  EXPECT_NE(late_difference, numbered(33));
  SharedVector<std::string> early_difference = numbered(33);
  early_difference.set(3, "y");
  EXPECT_NE(early_difference, numbered(33));
}

}  // namespace
}  // namespace vexa_codegen::support
