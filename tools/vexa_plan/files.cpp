/*
 * Writes files whole by putting the text in a temporary file in the destination's directory,
 * flushing it and renaming it over the destination, and runs Graphviz's dot through such temporary
 * files. TemporaryFile owns both the name and the descriptor, and its calls go in order: next_to,
 * write, finish, then rename_to. Destroying one that was never renamed closes and unlinks it.
 * write_atomically and run_dot both follow that order; run_dot hands back dot's output so
 * render_svg can rename it into place, or render_svg_text can read it and let it be deleted. The
 * file also checks that a path can be written, searches PATH for programs and asks a terminal for
 * its width.
 */
#include "files.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace vexa_plan {
namespace {

namespace fs = std::filesystem;

// A bare name such as "a.txt" has an empty parent, so "." is used, and temporary files and checks
// then land in the current directory.
std::string directory_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string system_error(int error) { return std::strerror(error); }

// A file created under a fresh temporary name next to `path`; removed again
// unless it was renamed into place.
class TemporaryFile {
 public:
  static std::expected<TemporaryFile, std::string> next_to(const std::string& path) {
    // For "out/plan.svg" this gives "out/.plan.svg.XXXXXX". The file sits in the same directory so
    // the later rename stays on one filesystem.
    std::string name = directory_of(path) + "/." + fs::path(path).filename().string() + ".XXXXXX";
    // mkstemp replaces the six X's in place, so it needs a writable, NUL-terminated buffer.
    // Afterwards buffer.data() holds the real name.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int descriptor = mkstemp(buffer.data());
    if (descriptor < 0) {
      return std::unexpected(system_error(errno));
    }
    // mkstemp creates the file readable by its owner only; give it the mode
    // any newly created file gets.
    const mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(descriptor, static_cast<mode_t>(0666 & ~mask));
    return TemporaryFile(buffer.data(), descriptor);
  }

  // The moved-from object keeps no descriptor and has keep_ set, so its destructor neither closes
  // nor unlinks the file this one now owns.
  TemporaryFile(TemporaryFile&& other) noexcept
      : name_(std::move(other.name_)), descriptor_(other.descriptor_), keep_(other.keep_) {
    other.descriptor_ = -1;
    other.keep_ = true;
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  TemporaryFile& operator=(TemporaryFile&&) = delete;

  ~TemporaryFile() {
    close();
    if (!keep_) {
      (void)unlink(name_.c_str());
    }
  }

  [[nodiscard]] const std::string& name() const { return name_; }

  // Loops because write may take fewer bytes than asked, and retries calls interrupted by a
  // signal. Empty text writes nothing.
  std::expected<void, std::string> write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t written = ::write(descriptor_, text.data(), text.size());
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(system_error(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  // Flushes and closes the file; it stays on disk until renamed or destroyed.
  std::expected<void, std::string> finish() {
    // fsync comes before close so the data is on disk before a rename can make the file visible.
    // The descriptor is dropped even when close fails, because close is not retried.
    if (fsync(descriptor_) != 0) {
      return std::unexpected(system_error(errno));
    }
    const int result = ::close(descriptor_);
    descriptor_ = -1;
    if (result != 0) {
      return std::unexpected(system_error(errno));
    }
    return {};
  }

  // On failure keep_ stays false, so the destructor deletes the temporary file and any earlier
  // file at `path` stays intact.
  std::expected<void, std::string> rename_to(const std::string& path) {
    if (std::rename(name_.c_str(), path.c_str()) != 0) {
      return std::unexpected(system_error(errno));
    }
    keep_ = true;
    return {};
  }

 private:
  TemporaryFile(std::string name, int descriptor) : name_(std::move(name)), descriptor_(descriptor) {}

  void close() {
    if (descriptor_ >= 0) {
      (void)::close(descriptor_);
      descriptor_ = -1;
    }
  }

  std::string name_;
  int descriptor_ = -1;
  bool keep_ = false;
};

// stat follows symbolic links, so a link to an executable regular file counts.
bool executable_file(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::expected<void, std::string> check_writable(const std::string& path) {
  if (path.empty()) {
    return std::unexpected(std::string("the path is empty"));
  }
  std::error_code error;
  // Errors from is_directory go into `error` and read as false. Only the directory's write
  // permission is checked, not an existing file's.
  if (fs::is_directory(path, error)) {
    return std::unexpected(std::string("it is a directory"));
  }
  const std::string directory = directory_of(path);
  if (!fs::is_directory(directory, error)) {
    return std::unexpected("the directory " + directory + " does not exist");
  }
  if (access(directory.c_str(), W_OK) != 0) {
    return std::unexpected("the directory " + directory + " is not writable: " + system_error(errno));
  }
  return {};
}

std::expected<void, std::string> write_atomically(const std::string& path, std::string_view text) {
  auto file = TemporaryFile::next_to(path);
  if (!file) {
    return std::unexpected(file.error());
  }
  if (auto written = file->write(text); !written) {
    return written;
  }
  if (auto finished = file->finish(); !finished) {
    return finished;
  }
  return file->rename_to(path);
}

std::optional<std::string> find_program(std::string_view name) {
  // A name with a slash is checked as given, without searching PATH.
  if (name.find('/') != std::string_view::npos) {
    return executable_file(std::string(name)) ? std::optional<std::string>(name) : std::nullopt;
  }
  const char* search_path = std::getenv("PATH");
  if (search_path == nullptr) {
    return std::nullopt;
  }
  std::string_view rest(search_path);
  // An empty PATH entry means the current directory. With PATH "/bin:" this tries "/bin/name",
  // then "./name", then returns nothing.
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    const std::string candidate =
        (directory.empty() ? std::string(".") : std::string(directory)) + "/" + std::string(name);
    if (executable_file(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
  }
}

namespace {

// Runs Graphviz's dot on `dot_text` and leaves the SVG in a temporary file
// next to `near`.
std::expected<TemporaryFile, std::string> run_dot(const std::string& dot_program, std::string_view dot_text,
                                                  const std::string& near) {
  auto input = TemporaryFile::next_to(near);
  if (!input) {
    return std::unexpected(input.error());
  }
  if (auto written = input->write(dot_text); !written) {
    return std::unexpected(written.error());
  }
  if (auto finished = input->finish(); !finished) {
    return std::unexpected(finished.error());
  }
  auto output = TemporaryFile::next_to(near);
  if (!output) {
    return std::unexpected(output.error());
  }
  // dot writes into the output temporary through -o. The input temporary is removed when this
  // function returns.
  std::vector<std::string> arguments{"dot", "-Tsvg", "-o", output->name(), input->name()};
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn returns its error number instead of setting errno.
  if (const int error = posix_spawn(&child, dot_program.c_str(), nullptr, nullptr, argv.data(), environ); error != 0) {
    return std::unexpected("cannot run " + dot_program + ": " + system_error(error));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected("cannot wait for " + dot_program + ": " + system_error(errno));
    }
  }
  // A nonzero exit or a child ended by a signal is an error; the output temporary is then
  // destroyed and unlinked.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(dot_program + " failed" +
                           (WIFEXITED(status) ? " with exit status " + std::to_string(WEXITSTATUS(status))
                                              : std::string(" (stopped by a signal)")));
  }
  if (auto finished = output->finish(); !finished) {
    return std::unexpected(finished.error());
  }
  return output;
}

}  // namespace

std::expected<void, std::string> render_svg(const std::string& dot_program, std::string_view dot_text,
                                            const std::string& path) {
  auto output = run_dot(dot_program, dot_text, path);
  if (!output) {
    return std::unexpected(output.error());
  }
  return output->rename_to(path);
}

std::expected<std::string, std::string> render_svg_text(const std::string& dot_program, std::string_view dot_text,
                                                        const std::string& near) {
  auto output = run_dot(dot_program, dot_text, near);
  if (!output) {
    return std::unexpected(output.error());
  }
  // If the file cannot be opened, the stream is already failed and the check below reports it.
  std::ifstream file(output->name(), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) {
    return std::unexpected("cannot read what " + dot_program + " wrote");
  }
  return text.str();
}

std::size_t terminal_columns(int descriptor) {
  winsize size{};
  // Fails, and so gives 0, when the descriptor is no terminal.
  if (ioctl(descriptor, TIOCGWINSZ, &size) != 0) {
    return 0;
  }
  return size.ws_col;
}

}  // namespace vexa_plan
