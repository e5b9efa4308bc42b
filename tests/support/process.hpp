// Runs a built program as a process and captures what it says: the
// end-to-end tests of the tools and of the demonstration driver use it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace vexa_codegen::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

/// The lines of `text`, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

/// A fresh directory under the system's temporary directory, removed with all
/// it holds when the object goes. A directory that cannot be made fails the
/// calling test (the path is then empty).
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::string_view prefix) {
    std::string name = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a scratch directory: " << std::strerror(errno);
      return;
    }
    path_ = name;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

/// How a process ended and what it wrote.
struct Outcome {
  int status = -1;  ///< the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

/// Runs `program` with `arguments`, `input` on standard input and, when given,
/// `path` as the search path and `working_directory` as its working directory;
/// standard output and error are captured through files in `scratch`, which
/// are removed afterwards. A program that cannot be started fails the calling
/// test.
inline Outcome run_program(const std::filesystem::path& scratch, const std::string& program,
                           const std::vector<std::string>& arguments, std::string_view input = {},
                           const std::optional<std::string>& path = std::nullopt,
                           const std::filesystem::path& working_directory = {}) {
  const auto in = scratch / ".stdin";
  const auto out = scratch / ".stdout";
  const auto err = scratch / ".stderr";
  write_file(in, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  }

  std::vector<std::string> argument_texts{program};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argument_texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!path || !std::string_view(*entry).starts_with("PATH=")) {
      environment.emplace_back(*entry);
    }
  }
  if (path) {
    environment.push_back("PATH=" + *path);
  }
  std::vector<char*> envp;
  for (auto& text : environment) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  Outcome outcome;
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << std::strerror(spawned);
  if (spawned != 0) {
    return outcome;
  }
  int status = 0;
  waitpid(child, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = read_file(out);
  outcome.err = read_file(err);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return outcome;
}

}  // namespace vexa_codegen::testing
