// Message texts of the importer: `format` puts its arguments, in order, where
// the pattern has `{}` (strings as they are, integers in decimal, floating
// point numbers in their shortest form).
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace vexa_codegen::onnx::detail {

inline std::string text_of(std::string_view text) { return std::string(text); }

template <std::integral Integer>
std::string text_of(Integer value) {
  return std::to_string(value);
}

inline std::string text_of(double value) {
  std::array<char, 32> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return error == std::errc() ? std::string(buffer.data(), end) : std::string("?");
}

template <class... Arguments>
std::string format(std::string_view pattern, const Arguments&... arguments) {
  const std::array<std::string, sizeof...(Arguments)> texts{text_of(arguments)...};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < texts.size()) {
      out += texts[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace vexa_codegen::onnx::detail
