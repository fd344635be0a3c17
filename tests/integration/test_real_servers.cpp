// The real servers start, serve a file to the account, and stop cleanly.
// (Our FTP client's own interoperability tests build on this fixture.)
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "support/RealServer.h"

using vlk::test::RealServer;
using vlk::test::TempDir;

namespace {
// Runs curl through the shell and returns what it printed. Its exit status isn't looked at, so a
// failed transfer shows only as missing text, and the 20-second limit ends one that hangs.
std::string CurlGet(uint16_t port, const std::string& name) {
  const std::string cmd = "curl -s --max-time 20 -u " + std::string(RealServer::User()) + ":" + RealServer::Password() +
                          " ftp://127.0.0.1:" + std::to_string(port) + "/" + name;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}
}  // namespace

class RealServers : public ::testing::TestWithParam<const char*> {};

TEST_P(RealServers, StartServeAndStop) {
  TempDir dir;
  dir.Write("hello.txt", "hello from the server\n");
  // Declared outside the block so that it outlives the server object, whose destruction at the
  // closing brace is the stop under test.
  int pid = 0;
  {
    RealServer server(GetParam(), dir.Path());
    pid = server.Pid();
    EXPECT_EQ(CurlGet(server.Port(), "hello.txt"), "hello from the server\n");
  }
  // Signal 0 delivers nothing and only asks whether the process exists; an exited child not yet
  // waited for still counts.
  EXPECT_NE(kill(pid, 0), 0) << "server still running after stop";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealServers, ::testing::Values("vsftpd", "pure-ftpd", "proftpd", "pyftpdlib"),
                         [](const auto& info) {
                           // GoogleTest suffixes can't hold a hyphen, so "pure-ftpd" becomes
                           // "pure_ftpd" in this copy, while GetParam() keeps the original.
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });
