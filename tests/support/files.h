#pragma once
// The whole of a file as bytes, for tests that look at what was written.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vt::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vt::test
