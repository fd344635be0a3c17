/*
 * Starts a server through a shell script and stops it through another. The constructor waits for
 * the start script to end and picks port, pid and state from the line it prints; the destructor
 * hands that state to the stop script.
 */
#include "support/RealServer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace vlk::test {

namespace {
// Inside single quotes the shell takes every character literally, so a quote itself has to close
// the string, add an escaped one and reopen: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

std::string ScriptsDir() { return std::string(VLK_SOURCE_DIR) + "/scripts/servers"; }

// The value ends at the next space: for the key pid, "port=2121 pid=77" gives 77. A missing key
// gives an empty string.
std::string Field(const std::string& line, const std::string& key) {
  const std::string k = key + "=";
  size_t p = line.find(k);
  if (p == std::string::npos) return std::string();
  p += k.size();
  size_t e = line.find(' ', p);
  return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}
}  // namespace

RealServer::RealServer(const std::string& kind, const std::string& root, const std::vector<std::string>& options)
    : FKind(kind) {
  std::string cmd = Quote(ScriptsDir() + "/start") + " " + Quote(kind) + " " + Quote(root);
  for (const auto& o : options) cmd += " " + Quote(o);
  // Error output joins the pipe so that it ends up in the exception text.
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run the server start script");
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  std::string line;
  std::istringstream lines(out);
  // The last line starting with port= wins, so the script may print other lines around it.
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("port=", 0) == 0) line = l;
  if (status != 0 || line.empty()) throw std::runtime_error(kind + " did not start: " + out);
  FPort = static_cast<uint16_t>(std::stoi(Field(line, "port")));
  FPid = std::stoi(Field(line, "pid"));
  FState = Field(line, "state");
}

RealServer::~RealServer() {
  if (FState.empty()) return;
  const std::string cmd = Quote(ScriptsDir() + "/stop") + " " + Quote(FState) + " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  (void)rc;
}

const char* RealServer::User() {
  const char* u = std::getenv("VLK_FTP_USER");
  return u ? u : "vlkftp";
}

const char* RealServer::Password() {
  const char* p = std::getenv("VLK_FTP_PASS");
  return p ? p : "vlk-test-pass";
}

std::string RealServer::CaFile() {
  const char* r = std::getenv("VLK_SERVER_ROOT");
  return std::string(r ? r : "/opt/vlk-ftp-servers") + "/pki/ca.pem";
}

}  // namespace vlk::test
