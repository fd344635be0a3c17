// Files may not grow past a size while a FileSizeLimit lives, as on a file
// system that fills up part-way (the signal the limit sends is ignored, so
// the write that passes it fails instead). POSIX only.
#pragma once

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>

namespace vlk::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t ABytes) : FOldHandler(std::signal(SIGXFSZ, SIG_IGN)) {
    FSaved = ::getrlimit(RLIMIT_FSIZE, &FOld) == 0;
    rlimit limit = FOld;
    limit.rlim_cur = ABytes;
    FSet = FSaved && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    if (FSaved) ::setrlimit(RLIMIT_FSIZE, &FOld);
    std::signal(SIGXFSZ, FOldHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Set() const { return FSet; }

 private:
  void (*FOldHandler)(int);
  rlimit FOld{};
  bool FSaved = false;
  bool FSet = false;
};

}  // namespace vlk::test
#endif
