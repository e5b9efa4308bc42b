// The process's peak resident memory, which the search benchmarks report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace vexa_codegen::bench {

/// The process's peak resident memory in bytes since the last
/// `reset_peak_memory` (Linux: VmHWM), or 0 where the system does not say.
inline std::uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

/// Restarts the peak that `peak_memory` reads from the current resident size.
inline void reset_peak_memory() {
  if (std::FILE* file = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", file);
    std::fclose(file);
  }
}

}  // namespace vexa_codegen::bench
