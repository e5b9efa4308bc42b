// The layering of the code base: every `#include "..."` of the library, the
// tools and the examples goes to a module of the same layer or a lower one, as
// the layer table in README.md says, and every library source is built.
//
// A file belongs to the module whose path is the longest one in the table that
// is the file's own path (without `include/vexa_codegen/`, `src/` and the
// extension) or a folder above it: `src/mid/candidates/detail/regrid.cpp` is
// part of `mid/candidates`.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace vexa_codegen::testing {
namespace {

namespace fs = std::filesystem;

using LayerTable = std::map<std::string, int>;

/// The modules of the rows of `readme`'s layer table (rows `| <layer> | ... |`
/// after the line `<!-- layer table -->`, each module written in backticks in
/// the row's last cell), with their layers.
LayerTable parse_layer_table(const std::string& readme) {
  LayerTable table;
  bool in_table = false;
  static const std::regex row(R"(^\|\s*(\d+)\s*\|.*\|([^|]*)\|\s*$)");
  static const std::regex module("`([^`]+)`");
  for (const std::string& line : lines_of(readme)) {
    if (line == "<!-- layer table -->") {
      in_table = true;
      continue;
    }
    if (!in_table) {
      continue;
    }
    if (!line.starts_with('|')) {
      if (!table.empty()) {
        break;
      }
      continue;
    }
    std::smatch match;
    if (!std::regex_match(line, match, row)) {
      continue;  // the header row and its rule
    }
    const int layer = std::stoi(match[1].str());
    const std::string modules = match[2].str();
    for (std::sregex_iterator it(modules.begin(), modules.end(), module), end; it != end; ++it) {
      table.emplace((*it)[1].str(), layer);
    }
  }
  return table;
}

/// The path by which `file` (relative to the repository) is named in the
/// table: without `include/vexa_codegen/` or `src/` and without the extension.
std::string table_path(const fs::path& file) {
  std::string path = file.generic_string();
  for (const std::string_view root : {"include/vexa_codegen/", "src/"}) {
    if (path.starts_with(root)) {
      path.erase(0, root.size());
      break;
    }
  }
  return path.substr(0, path.rfind('.'));
}

/// The module of `file` (relative to the repository), or nothing when no
/// module of the table holds it.
std::optional<std::string> module_of(const fs::path& file, const LayerTable& table) {
  const std::string path = table_path(file);
  std::optional<std::string> best;
  for (const auto& [module, layer] : table) {
    const bool holds = path == module || (path.starts_with(module) && path[module.size()] == '/');
    if (holds && (!best || module.size() > best->size())) {
      best = module;
    }
  }
  return best;
}

/// The repository file an `#include "name"` of `from` refers to: beside the
/// including file, else under include/, else under src/, else from the top of
/// the repository; nothing for a header that is not in the repository.
std::optional<fs::path> resolve_include(const fs::path& root, const fs::path& from, const std::string& name) {
  for (const fs::path& base : {from.parent_path(), fs::path("include"), fs::path("src"), fs::path()}) {
    const fs::path candidate = (base / name).lexically_normal();
    if (fs::is_regular_file(root / candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

/// The source and header files under `folders` of `root`, relative to it.
std::vector<fs::path> files_under(const fs::path& root, std::initializer_list<std::string_view> folders) {
  std::vector<fs::path> files;
  for (const std::string_view folder : folders) {
    if (!fs::is_directory(root / folder)) {
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const fs::path extension = entry.path().extension();
      if (entry.is_regular_file() && (extension == ".cpp" || extension == ".hpp")) {
        files.push_back(fs::relative(entry.path(), root));
      }
    }
  }
  std::ranges::sort(files);
  return files;
}

/// Every breach of the layering in the library, the tools and the examples
/// under `root`, one message each naming the file and the line: an include of
/// a higher layer, a file or an included header that no module holds, and an
/// include that names no file.
std::vector<std::string> layering_breaches(const fs::path& root, const LayerTable& table) {
  std::vector<std::string> breaches;
  static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  for (const fs::path& file : files_under(root, {"include", "src", "tools", "examples"})) {
    const auto module = module_of(file, table);
    if (!module) {
      breaches.push_back(file.generic_string() + ": no module of the layer table holds this file");
      continue;
    }
    const int layer = table.at(*module);
    const std::vector<std::string> lines = lines_of(read_file(root / file));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch match;
      if (!std::regex_search(lines[i], match, include_line)) {
        continue;
      }
      const std::string place = file.generic_string() + ":" + std::to_string(i + 1) + ": ";
      const auto target = resolve_include(root, file, match[1].str());
      if (!target) {
        breaches.push_back(place + "includes \"" + match[1].str() + "\", which is no file of the repository");
        continue;
      }
      const auto target_module = module_of(*target, table);
      if (!target_module) {
        breaches.push_back(place + "includes " + target->generic_string() + ", which no module of the layer table holds");
      } else if (table.at(*target_module) > layer) {
        breaches.push_back(place + *module + " (layer " + std::to_string(layer) + ") includes " +
                           target->generic_string() + " of " + *target_module + " (layer " +
                           std::to_string(table.at(*target_module)) + ")");
      }
    }
  }
  return breaches;
}

const std::string fixture_readme =
    "# A project\n"
    "<!-- layer table -->\n"
    "| layer | holds | modules |\n"
    "|---|---|---|\n"
    "| 1 | helpers | `support` |\n"
    "| 2 | the middle | `mid/layout`, `mid` |\n"
    "| 3 | the top | `mid/search`, `tools` |\n"
    "\n"
    "| 7 | not a layer row: after the table | `late` |\n";

TEST(LayerTable, ParsesTheModulesOfEveryRow) {
  const LayerTable expected{{"support", 1}, {"mid/layout", 2}, {"mid", 2}, {"mid/search", 3}, {"tools", 3}};
  EXPECT_EQ(parse_layer_table(fixture_readme), expected);
}

TEST(LayerTable, AFileBelongsToTheLongestModuleAboveIt) {
  const LayerTable table = parse_layer_table(fixture_readme);
  const struct {
    std::string file;
    std::optional<std::string> module;
  } cases[] = {
      {"include/vexa_codegen/support/hash.hpp", "support"},
      {"src/mid/layout.cpp", "mid/layout"},
      {"src/mid/layout/fp8.cpp", "mid/layout"},
      {"src/mid/program.cpp", "mid"},
      {"src/mid/search/detail/state.hpp", "mid/search"},
      {"src/mid/layouts.cpp", "mid"},  // a name that merely starts like a module
      {"tools/plan/main.cpp", "tools"},
      {"src/storage.cpp", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(module_of(c.file, table), c.module) << c.file;
  }
}

TEST(LayerTable, NamesEveryUpwardOrUnknownIncludeWithItsLine) {
  ScratchDirectory root("layering");
  fs::create_directories(root.path() / "include/vexa_codegen/mid/search");
  fs::create_directories(root.path() / "src/mid/layout");
  fs::create_directories(root.path() / "tools");
  write_file(root.path() / "README.md", fixture_readme);
  write_file(root.path() / "include/vexa_codegen/mid/search/search.hpp", "#pragma once\n");
  write_file(root.path() / "include/vexa_codegen/mid/layout.hpp", "#pragma once\n#include <vector>\n");
  write_file(root.path() / "src/mid/layout/detail.hpp", "#pragma once\n");
  write_file(root.path() / "src/mid/layout/layout.cpp",
             "#include \"vexa_codegen/mid/layout.hpp\"\n"
             "#include \"mid/layout/detail.hpp\"\n"
             "  #  include \"vexa_codegen/mid/search/search.hpp\"\n"
             "#include \"missing.hpp\"\n");
  write_file(root.path() / "src/other.cpp", "\n");
  write_file(root.path() / "tools/main.cpp", "#include \"vexa_codegen/mid/search/search.hpp\"\n");
  const std::vector<std::string> expected{
      "src/mid/layout/layout.cpp:3: mid/layout (layer 2) includes include/vexa_codegen/mid/search/search.hpp of "
      "mid/search (layer 3)",
      "src/mid/layout/layout.cpp:4: includes \"missing.hpp\", which is no file of the repository",
      "src/other.cpp: no module of the layer table holds this file",
  };
  EXPECT_EQ(layering_breaches(root.path(), parse_layer_table(fixture_readme)), expected);
}

TEST(Layering, NoModuleIncludesAHigherLayer) {
  const fs::path root = VEXA_CODEGEN_SOURCE_DIR;
  const LayerTable table = parse_layer_table(read_file(root / "README.md"));
  ASSERT_FALSE(table.empty()) << "README.md has no layer table";
  const std::vector<std::string> breaches = layering_breaches(root, table);
  EXPECT_TRUE(breaches.empty()) << [&] {
    std::string text;
    for (const std::string& breach : breaches) {
      text += breach + '\n';
    }
    return text;
  }();
}

TEST(Layering, EveryLibrarySourceIsListedInTheBuild) {
  const fs::path root = VEXA_CODEGEN_SOURCE_DIR;
  std::set<std::string> listed;
  static const std::regex source(R"(^\s*([A-Za-z0-9_/]+\.[ch]pp)\)?\s*$)");
  for (const std::string& line : lines_of(read_file(root / "src/CMakeLists.txt"))) {
    std::smatch match;
    if (std::regex_match(line, match, source)) {
      listed.insert(match[1].str());
    }
  }
  for (const fs::path& file : files_under(root, {"src"})) {
    const std::string path = file.lexically_relative("src").generic_string();
    EXPECT_TRUE(listed.contains(path)) << path << " is not listed in src/CMakeLists.txt";
    listed.erase(path);
  }
  for (const std::string& path : listed) {
    ADD_FAILURE() << "src/CMakeLists.txt lists " << path << ", which does not exist";
  }
}

}  // namespace
}  // namespace vexa_codegen::testing
