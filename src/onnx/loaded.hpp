// An ONNX model as the pattern matcher reads it: its nodes in file order and
// every tensor with its static shape, element type and, where the import can
// know them, its values. This is the only view of the file past the loader;
// nothing here needs the ONNX library's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa_codegen/onnx/import.hpp"

namespace vexa_codegen::onnx::detail {

/// ONNX element types the importer tells apart (the values of TensorProto.DataType).
enum ElementType : std::int32_t {
  Undefined = 0,
  Float = 1,
  Uint8 = 2,
  Int8 = 3,
  Uint16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Float16 = 10,
  Double = 11,
  Uint32 = 12,
  Uint64 = 13,
  Bfloat16 = 16,
};

/// `value` as an integer: truncated toward zero, NaN as 0, and held within
/// ±2^62 so that it converts, and sums and products of a few stay in range,
/// whatever a file holds (what is out of range is then refused where it is
/// used, as an axis, extent or index that does not fit).
[[nodiscard]] std::int64_t to_integer(double value) noexcept;

/// `left` × `right`, or nothing when it does not fit in 64 bits.
[[nodiscard]] std::optional<std::int64_t> checked_product(std::int64_t left, std::int64_t right) noexcept;

/// Whether `type` is one of the floating-point element types.
[[nodiscard]] bool is_float(std::int32_t type) noexcept;

/// The values of a tensor known at import, in row-major order, as doubles
/// (exact for every float type and for integers up to 2^53).
struct Values {
  std::vector<std::int64_t> dims;
  std::vector<double> data;
};

/// One tensor of the model.
struct Tensor {
  std::optional<std::vector<std::int64_t>> shape;  ///< static extents; absent when unknown
  std::int32_t element_type = Undefined;
  std::optional<Values> values;  ///< an initializer's or a folded constant's values
  bool initializer = false;      ///< an initializer (a weight) or a folded constant
  bool graph_input = false;      ///< an input of the graph that is no initializer
  bool graph_output = false;
};

/// One attribute of a node, in the forms the matcher reads.
struct Attribute {
  std::optional<std::int64_t> integer;
  std::optional<double> number;
  std::vector<std::int64_t> integers;
  std::string text;
  std::optional<Values> tensor;  ///< a `value` tensor (of a Constant node)
};

struct Node {
  std::string name;
  std::string op_type;
  std::string domain;
  std::vector<std::string> inputs;  ///< "" for an omitted optional input
  std::vector<std::string> outputs;
  std::map<std::string, Attribute, std::less<>> attributes;
};

/// The model after loading: checked, its symbolic dimensions set, shapes
/// inferred and constants folded.
struct Loaded {
  std::int64_t opset = 0;
  std::vector<Node> nodes;  ///< file order, which is a topological order
  std::map<std::string, Tensor, std::less<>> tensors;
  std::vector<std::string> inputs;                         ///< graph inputs that are no initializers, in file order
  std::vector<std::string> outputs;                        ///< graph outputs, in file order
  std::vector<bool> folded;                                ///< per node: computes only constants, now known
  std::map<std::string, std::uint32_t, std::less<>> dims;  ///< the symbolic dimensions set, of those given
};

/// Parses, checks and prepares the model in `bytes` (see `Loaded`).
[[nodiscard]] std::expected<Loaded, ImportError> load(std::span<const std::byte> bytes, const ImportOptions& options,
                                                      const std::filesystem::path& folder);

/// `axis` counted from the end when negative, or nothing outside a tensor of `rank`.
[[nodiscard]] std::optional<std::size_t> normal_axis(std::int64_t axis, std::size_t rank) noexcept;

/// Row-major strides of a tensor of extents `dims` (in elements).
[[nodiscard]] std::vector<std::size_t> strides_of(std::span<const std::int64_t> dims);

/// The integer attribute `name` of `node`, or `fallback` when it has none.
[[nodiscard]] std::int64_t integer_attribute(const Node& node, std::string_view name, std::int64_t fallback);

/// `[1, 16, 64]`; `?` for an unknown shape.
[[nodiscard]] std::string shape_text(const std::optional<std::vector<std::int64_t>>& shape);

}  // namespace vexa_codegen::onnx::detail
