// Demonstration driver: plans the demonstration problem (demonstration.hpp: a
// layer normalisation feeding two matrix products on a 64-tile VEXA21 pipeline
// restricted to 8-bit matrix-product plans), prints a summary of the search
// report, and writes the DOT rendering of the best candidate to the path given
// as the first argument (if any).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <iostream>
#include <string>
#include <string_view>

#include "examples/demonstration.hpp"
#include "vexa_codegen/vexa_codegen.hpp"

namespace {

using namespace vexa_codegen;
namespace optimistic = mid::optimistic;

// A failed write of the DOT file. Dump: `FileError { path: "...", reason: "..." }`.
struct FileError {
  std::string path;
  std::string reason;
};

std::string dump(const FileError& error) {
  return support::RecordDump("FileError").field("path", error.path).field("reason", error.reason).str();
}

template <class Error>
int fail(const Error& error) {
  std::cerr << "Error: " << dump(error) << '\n';
  return 1;
}

std::expected<void, FileError> write_file(const char* path, std::string_view text) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    return std::unexpected(FileError{path, std::strerror(errno)});
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int saved = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    return std::unexpected(FileError{path, std::strerror(written ? errno : saved)});
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const auto report = examples::plan_demonstration();
  if (!report) {
    return fail(report.error());
  }

  std::cout << optimistic::report::summary(*report);
  std::cout.flush();

  if (argc > 1) {
    if (const auto written = write_file(argv[1], optimistic::report::to_dot(report->candidates.front())); !written) {
      return fail(written.error());
    }
  }
  return 0;
}
