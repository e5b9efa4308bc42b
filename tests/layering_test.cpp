// The layering of the code base: every `#include "..."` of every folder with
// code (the library, the programs and the examples) goes to a module of the
// same layer or a lower one, as the layer table cmake/layers.txt says (the
// table the build makes its libraries from), a program includes no other
// program's files, README.md shows the same table, and every library source
// is built.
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
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace vexa_codegen::testing {
namespace {

namespace fs = std::filesystem;

/// The layer table: each module's layer, and the modules that are programs
/// (the rows whose library is `-`), each standing alone.
struct LayerTable {
  std::map<std::string, int> layers;
  std::set<std::string> programs;

  friend bool operator==(const LayerTable&, const LayerTable&) = default;
};

/// The table of cmake/layers.txt: rows `<layer> <library> <module>...`,
/// blank lines and `#` comments skipped.
LayerTable parse_layer_file(const std::string& text) {
  LayerTable table;
  for (const std::string& line : lines_of(text)) {
    std::istringstream fields(line);
    int layer = 0;
    std::string library;
    if (line.empty() || line.starts_with('#') || !(fields >> layer >> library)) {
      continue;
    }
    for (std::string module; fields >> module;) {
      table.layers.emplace(module, layer);
      if (library == "-") {
        table.programs.insert(module);
      }
    }
  }
  return table;
}

/// The modules of the rows of `readme`'s layer table (rows `| <layer> | ... |`
/// after the line `<!-- layer table -->`, each module written in backticks in
/// the row's last cell), with their layers.
std::map<std::string, int> parse_readme_table(const std::string& readme) {
  std::map<std::string, int> table;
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
  for (const auto& [module, layer] : table.layers) {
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

/// The folders with code whose includes the layering covers (the tests are
/// left out: they exercise every layer).
constexpr std::string_view code_folders[] = {"include", "src", "tools", "examples", "python", "fuzz", "bench"};

/// The source and header files under `folders` of `root`, relative to it.
std::vector<fs::path> files_under(const fs::path& root, std::span<const std::string_view> folders) {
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

/// Every breach of the layering in the folders with code under `root`, one
/// message each naming the file and the line: an include of a higher layer,
/// an include of another program's file, a file or an included header that no
/// module holds, and an include that names no file.
std::vector<std::string> layering_breaches(const fs::path& root, const LayerTable& table) {
  std::vector<std::string> breaches;
  static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  for (const fs::path& file : files_under(root, code_folders)) {
    const auto module = module_of(file, table);
    if (!module) {
      breaches.push_back(file.generic_string() + ": no module of the layer table holds this file");
      continue;
    }
    const int layer = table.layers.at(*module);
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
        continue;
      }
      const int target_layer = table.layers.at(*target_module);
      if (target_layer > layer) {
        breaches.push_back(place + *module + " (layer " + std::to_string(layer) + ") includes " +
                           target->generic_string() + " of " + *target_module + " (layer " +
                           std::to_string(target_layer) + ")");
      } else if (*target_module != *module && table.programs.contains(*module) &&
                 table.programs.contains(*target_module)) {
        breaches.push_back(place + "the program " + *module + " includes " + target->generic_string() +
                           " of the program " + *target_module);
      }
    }
  }
  return breaches;
}

/// `lines`, one a line, for a failure message.
std::string one_a_line(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + '\n';
  }
  return text;
}

const std::string fixture_table =
    "# layer  library  modules\n"
    "1 support   support\n"
    "\n"
    "2 middle    mid/layout mid\n"
    "3 top       mid/search\n"
    "4 demo      examples/problem\n"
    "5 -         tools examples python fuzz bench\n";

TEST(LayerTable, ParsesTheModulesOfEveryRowAndThePrograms) {
  const LayerTable expected{
      .layers = {{"support", 1},
                 {"mid/layout", 2},
                 {"mid", 2},
                 {"mid/search", 3},
                 {"examples/problem", 4},
                 {"tools", 5},
                 {"examples", 5},
                 {"python", 5},
                 {"fuzz", 5},
                 {"bench", 5}},
      .programs = {"tools", "examples", "python", "fuzz", "bench"},
  };
  EXPECT_EQ(parse_layer_file(fixture_table), expected);
}

TEST(LayerTable, AFileBelongsToTheLongestModuleAboveIt) {
  const LayerTable table = parse_layer_file(fixture_table);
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
      {"examples/problem.cpp", "examples/problem"},
      {"examples/driver.cpp", "examples"},
      {"src/storage.cpp", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(module_of(c.file, table), c.module) << c.file;
  }
}

/// Writes `text` to `path`, making the folders above it.
void write_tree_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
}

/// A small tree that keeps the layering: one file in every folder with code.
void write_layered_tree(const fs::path& root) {
  write_tree_file(root / "include/vexa_codegen/support/hash.hpp", "#pragma once\n#include <vector>\n");
  write_tree_file(root / "include/vexa_codegen/mid/search/search.hpp",
             "#pragma once\n#include \"vexa_codegen/mid/layout.hpp\"\n");
  write_tree_file(root / "include/vexa_codegen/mid/layout.hpp", "#pragma once\n#include \"vexa_codegen/support/hash.hpp\"\n");
  write_tree_file(root / "src/mid/layout/detail.hpp", "#pragma once\n");
  write_tree_file(root / "src/mid/layout/layout.cpp",
             "#include \"vexa_codegen/mid/layout.hpp\"\n#include \"mid/layout/detail.hpp\"\n");
  write_tree_file(root / "examples/problem.hpp", "#pragma once\n#include \"vexa_codegen/mid/search/search.hpp\"\n");
  write_tree_file(root / "examples/driver.cpp", "#include \"examples/problem.hpp\"\n");
  write_tree_file(root / "tools/plan/main.cpp", "#include \"options.hpp\"\n#include \"examples/problem.hpp\"\n");
  write_tree_file(root / "tools/plan/options.hpp", "#pragma once\n");
  write_tree_file(root / "python/bindings/module.cpp", "#include \"vexa_codegen/mid/search/search.hpp\"\n");
  write_tree_file(root / "fuzz/support.hpp", "#pragma once\n");
  write_tree_file(root / "fuzz/layout_fuzz.cpp", "#include \"support.hpp\"\n#include \"vexa_codegen/mid/layout.hpp\"\n");
  write_tree_file(root / "bench/graphs.hpp", "#pragma once\n#include \"examples/problem.hpp\"\n");
  write_tree_file(root / "bench/search_bench.cpp", "#include \"graphs.hpp\"\n");
}

TEST(LayerTable, ATreeThatKeepsTheLayeringHasNoBreach) {
  ScratchDirectory root("layering");
  write_layered_tree(root.path());
  EXPECT_EQ(layering_breaches(root.path(), parse_layer_file(fixture_table)), std::vector<std::string>{});
}

TEST(LayerTable, NamesAnIncludePlantedInAnyFolderThatBreaksTheLayering) {
  const struct {
    std::string file;     // the file the include is planted in
    std::string include;  // what it includes
    std::string breach;   // the breach reported
  } cases[] = {
      {"include/vexa_codegen/support/hash.hpp", "vexa_codegen/mid/layout.hpp",
       "include/vexa_codegen/support/hash.hpp:3: support (layer 1) includes include/vexa_codegen/mid/layout.hpp of "
       "mid/layout (layer 2)"},
      {"src/mid/layout/layout.cpp", "vexa_codegen/mid/search/search.hpp",
       "src/mid/layout/layout.cpp:3: mid/layout (layer 2) includes include/vexa_codegen/mid/search/search.hpp of "
       "mid/search (layer 3)"},
      {"src/mid/layout/layout.cpp", "missing.hpp",
       "src/mid/layout/layout.cpp:3: includes \"missing.hpp\", which is no file of the repository"},
      {"examples/problem.hpp", "tools/plan/options.hpp",
       "examples/problem.hpp:3: examples/problem (layer 4) includes tools/plan/options.hpp of tools (layer 5)"},
      {"examples/driver.cpp", "fuzz/support.hpp",
       "examples/driver.cpp:2: the program examples includes fuzz/support.hpp of the program fuzz"},
      {"tools/plan/main.cpp", "python/bindings/module.cpp",
       "tools/plan/main.cpp:3: the program tools includes python/bindings/module.cpp of the program python"},
      {"python/bindings/module.cpp", "tools/plan/options.hpp",
       "python/bindings/module.cpp:2: the program python includes tools/plan/options.hpp of the program tools"},
      {"fuzz/layout_fuzz.cpp", "bench/graphs.hpp",
       "fuzz/layout_fuzz.cpp:3: the program fuzz includes bench/graphs.hpp of the program bench"},
      {"bench/search_bench.cpp", "fuzz/support.hpp",
       "bench/search_bench.cpp:2: the program bench includes fuzz/support.hpp of the program fuzz"},
      {"bench/search_bench.cpp", "README.md",
       "bench/search_bench.cpp:2: includes README.md, which no module of the layer table holds"},
  };
  for (const auto& c : cases) {
    ScratchDirectory root("layering");
    write_layered_tree(root.path());
    write_file(root.path() / "README.md", "# A project\n");
    write_file(root.path() / c.file, read_file(root.path() / c.file) + "#include \"" + c.include + "\"\n");
    EXPECT_EQ(layering_breaches(root.path(), parse_layer_file(fixture_table)), std::vector<std::string>{c.breach})
        << c.file << " including " << c.include;
  }
}

TEST(LayerTable, NamesAFileThatNoModuleHolds) {
  ScratchDirectory root("layering");
  write_layered_tree(root.path());
  write_tree_file(root.path() / "src/other.cpp", "\n");
  EXPECT_EQ(layering_breaches(root.path(), parse_layer_file(fixture_table)),
            std::vector<std::string>{"src/other.cpp: no module of the layer table holds this file"});
}

/// The layer table of the build.
LayerTable build_layer_table() {
  return parse_layer_file(read_file(fs::path(VEXA_CODEGEN_SOURCE_DIR) / "cmake/layers.txt"));
}

TEST(Layering, NoModuleIncludesAHigherLayerOrAnotherProgram) {
  const LayerTable table = build_layer_table();
  ASSERT_FALSE(table.layers.empty()) << "cmake/layers.txt has no layer";
  EXPECT_EQ(one_a_line(layering_breaches(VEXA_CODEGEN_SOURCE_DIR, table)), "");
}

TEST(Layering, TheReadmeShowsTheTableOfTheBuild) {
  const std::map<std::string, int> shown = parse_readme_table(read_file(fs::path(VEXA_CODEGEN_SOURCE_DIR) / "README.md"));
  EXPECT_EQ(shown, build_layer_table().layers);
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
  constexpr std::string_view library_folders[] = {"src"};
  for (const fs::path& file : files_under(root, library_folders)) {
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
