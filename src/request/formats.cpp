/*
 * Reads the shapes, layouts and tensor formats of a request, each reader returning either its
 * value or the first InputError found, located by the node's pointer. read_format starts from an
 * F16 precision and a row_sharded layout over the given tile count, and replaces the layout only
 * when a layout member is present. read_layout sends a string to the constructor-call parser and
 * an object to read_full_layout. read_full_layout reads each axis tiling through read_axis_tiling
 * and, unless tile_count is given, derives the tile count from the tilings it has read.
 */
#include "request/formats.hpp"

#include <algorithm>
#include <limits>

#include "request/text_forms.hpp"

namespace vexa_codegen::request {
namespace {

namespace graph = vexa_codegen::graph;
using layout::Layout;
using layout::Precision;
using layout::TensorFormat;

// The full form of a layout: element order, memory class, tile count,
// replication and the list of axis tilings.
Result<layout::AxisTiling> read_axis_tiling(const Node& node) {
  // Any member outside this list is rejected with the list of known fields, so a misspelled key
  // fails instead of being silently ignored.
  if (auto object = expect_object(
          node, {"axis", "parts", "groups", "panel", "padding_multiple", "shard_alignment", "padding", "tile_stride"});
      !object) {
    return std::unexpected(object.error());
  }
  const auto axis_node = required(node, "axis");
  if (!axis_node) {
    return std::unexpected(axis_node.error());
  }
  // Every optional field is read before any result is used; each is dereferenced only after
  // first_fault over all of them returns nothing.
  const auto axis = read_text_form(*axis_node, parse_axis);
  const auto parts = optional_unsigned<std::uint16_t>(node, "parts", 1);
  const auto groups = optional_unsigned<std::uint16_t>(node, "groups", 1);
  const auto panel = optional_unsigned<std::uint32_t>(node, "panel", 1);
  const auto padding_multiple = optional_unsigned<std::uint32_t>(node, "padding_multiple", 1);
  const auto shard_alignment = optional_unsigned<std::uint32_t>(node, "shard_alignment", 1);
  const auto padding = optional_text_form(node, "padding", parse_padding, layout::AxisPadding::Exact);
  if (auto fault = first_fault(axis, parts, groups, panel, padding_multiple, shard_alignment, padding)) {
    return std::unexpected(*fault);
  }
  // The tile stride starts empty and is set only by the member below.
  layout::AxisTiling tiling{*axis, *parts, *groups, *panel, *padding_multiple, *shard_alignment, *padding, {}};
  // An explicit JSON null for tile_stride is treated like a missing member, so the stride stays
  // empty.
  if (const auto stride = node.find("tile_stride"); stride && !stride->json().is_null()) {
    const auto value = read_unsigned_as<std::uint16_t>(*stride);
    if (!value) {
      return std::unexpected(value.error());
    }
    tiling.tile_stride = *value;
  }
  return tiling;
}

Result<Layout> read_full_layout(const Node& node) {
  if (auto object = expect_object(node, {"order", "memory_class", "tile_count", "replication", "axes"}); !object) {
    return std::unexpected(object.error());
  }
  const auto order = optional_text_form(node, "order", parse_element_order, layout::ElementOrder::row_major());
  const auto memory_class =
      optional_text_form(node, "memory_class", parse_memory_class, layout::MemoryClass::Vexa21Standard);
  const auto replication = optional_unsigned<std::uint16_t>(node, "replication", 1);
  if (auto fault = first_fault(order, memory_class, replication)) {
    return std::unexpected(*fault);
  }
  // The tile count is left at 0 here and set below, once the axes have been read.
  Layout result{*order, layout::TensorTiling{{}, 0, *replication}, *memory_class};
  // The product starts at the replication and is multiplied by each axis's parts; for example
  // replication 2 with axes of 4 and 8 parts gives 64 tiles.
  std::uint64_t product = *replication;
  if (const auto axes = node.find("axes")) {
    if (auto is_array = expect_array(*axes); !is_array) {
      return std::unexpected(is_array.error());
    }
    for (std::size_t i = 0; i < axes->json().size(); ++i) {
      auto tiling = read_axis_tiling(axes->element(i));
      if (!tiling) {
        return std::unexpected(tiling.error());
      }
      // Capping at 2^32 after each step keeps the next multiplication by a 16-bit part count far
      // below the uint64 limit, while any capped value still fails the 16-bit check below.
      product = std::min<std::uint64_t>(product * tiling->parts, std::uint64_t{1} << 32);
      result.tiling.axes.push_back(std::move(*tiling));
    }
  }
  // A given tile_count is taken as it is, without comparing it to the product of the parts.
  if (const auto tile_count = node.find("tile_count")) {
    const auto value = read_unsigned_as<std::uint16_t>(*tile_count);
    if (!value) {
      return std::unexpected(value.error());
    }
    result.tiling.tile_count = *value;
  } else if (product > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(node.fault("replication times the parts of every axis is " + std::to_string(product) +
                                      ", more tiles than a layout can name; give tile_count"));
  } else {
    result.tiling.tile_count = static_cast<std::uint16_t>(product);
  }
  return result;
}

}  // namespace

// Each extent must be an unsigned integer that fits in 32 bits; an empty array gives a shape with
// no dimensions.
Result<graph::TensorShape> read_shape(const Node& node) {
  if (auto is_array = expect_array(node); !is_array) {
    return std::unexpected(is_array.error());
  }
  graph::TensorShape shape;
  for (std::size_t i = 0; i < node.json().size(); ++i) {
    const auto extent = read_unsigned_as<std::uint32_t>(node.element(i));
    if (!extent) {
      return std::unexpected(extent.error());
    }
    shape.dimensions.push_back(*extent);
  }
  return shape;
}

// Only strings and objects are layouts; a number, array, boolean or null gets the message naming
// both accepted forms.
Result<Layout> read_layout(const Node& node) {
  if (node.json().is_string()) {
    return read_text_form(node, parse_layout_call);
  }
  if (node.json().is_object()) {
    return read_full_layout(node);
  }
  return std::unexpected(node.expected("a layout constructor call such as \"row_sharded(64)\" or a layout object"));
}

// A format object `{ "precision": ..., "layout": ... }`; each part has a default.
Result<TensorFormat> read_format(const Node& node, std::uint16_t tiles, Fields allowed) {
  if (auto object = expect_object(node, allowed); !object) {
    return std::unexpected(object.error());
  }
  const auto precision = optional_text_form(node, "precision", parse_precision, Precision::f16());
  if (!precision) {
    return std::unexpected(precision.error());
  }
  // The default layout depends on `tiles`; a layout member replaces it whole, so `tiles` has no
  // effect on a given layout.
  TensorFormat format{*precision, Layout::row_sharded(tiles)};
  if (const auto layout_node = node.find("layout")) {
    auto value = read_layout(*layout_node);
    if (!value) {
      return std::unexpected(value.error());
    }
    format.layout = std::move(*value);
  }
  return format;
}

}  // namespace vexa_codegen::request
