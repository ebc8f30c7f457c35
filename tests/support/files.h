#pragma once
// Reading back what the code under test wrote.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

/// The whole file, byte for byte; empty when it cannot be opened.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
