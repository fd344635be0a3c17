// Temporary files and folders under fresh names in the system's temporary
// folder, removed with everything in them when the object goes away.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vlk::test {

// A path in the temporary folder that nothing else uses yet.
inline std::filesystem::path FreshTempPath() {
  static std::atomic<unsigned> counter{0};
  const std::string name = "vlk-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(++counter);
  return std::filesystem::temp_directory_path() / name;
}

class TempFile {
 public:
  explicit TempFile(std::string_view AContent) : FPath(FreshTempPath().string()) {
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

// A fresh folder. Readable by the real servers' unprivileged account,
// writable when asked (POSIX permissions; Windows leaves them alone).
class TempDir {
 public:
  explicit TempDir(bool writableByServers = false) : FPath(FreshTempPath().string()) {
    if (!std::filesystem::create_directory(FPath)) throw std::runtime_error("cannot create " + FPath);
    std::error_code ec;
    std::filesystem::permissions(FPath, writableByServers ? std::filesystem::perms::all : std::filesystem::perms(0755),
                                 ec);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return (std::filesystem::path(FPath) / name).string(); }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(File(name), std::ios::binary) << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

 private:
  std::string FPath;
};

}  // namespace vlk::test
