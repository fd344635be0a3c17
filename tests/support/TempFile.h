// A file with given content under a fresh name in the system's temporary
// folder, removed when the object goes away.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace vlk::test {

class TempFile {
 public:
  explicit TempFile(std::string_view AContent) {
    static std::atomic<unsigned> counter{0};
    const std::string name = "vlk-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(++counter);
    FPath = (std::filesystem::temp_directory_path() / name).string();
    std::ofstream(FPath, std::ios::binary).write(AContent.data(), static_cast<std::streamsize>(AContent.size()));
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(FPath, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

}  // namespace vlk::test
