// The updater program itself, run in a fresh folder against a real FTP
// server on loopback (vsftpd with TLS required, as the updater asks by
// default) or against our own misbehaving one: without a display, what ends
// up in the folder, which failure messages the user sees, whether the
// program is started, what the log says and how often the server was asked
// for the file; on a private X server, its window while a slow download runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ProgressSeen.h"
#include "support/RealServer.h"
#include "support/posix/FileWatch.h"
#include "support/posix/XvfbServer.h"
#include "updater/UpdaterConfig.h"
// Last: Xlib's macros clash with the test framework.
#include "support/posix/X11TestWindow.h"

extern char** environ;

namespace vlk {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = VLK_SIGNING_FIXTURES;
const fs::path kProgram = VLK_UPDATER_PROGRAM;
const fs::path kOutput = VLK_TEST_OUTPUT_DIR;
const char kTarget[] = "TelvQuorvelanK40.exe";
const char kPrefix[] = "HATA Oluştu: ";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A loopback port nobody listens on (taken and given back at once).
uint16_t ClosedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free loopback port");
  ::close(s);
  return ntohs(a.sin_port);
}

struct ProgramRun {
  bool ended = false;
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Starts the program with no arguments, on the given X display or with none,
// its output in a file; waits a bounded time and kills it (by its pid) when
// it hangs.
ProgramRun RunProgram(const fs::path& program, const fs::path& outputFile, const std::string& display = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("VLK_UPDATE_CONFIG=", 0) == 0) continue;
    env.push_back(v);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun r;
  if (rc != 0) {
    r.output = std::string("cannot start the program: ") + std::strerror(rc);
    return r;
  }
  // The end of the program is the event: one thread waits for it, this one
  // waits for that thread at most a minute.
  int status = 0;
  std::promise<void> ended;
  std::future<void> end = ended.get_future();
  std::thread waiter([&] {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended.set_value();
  });
  r.ended = end.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!r.ended) ::kill(pid, SIGKILL);  // the waiter then reaps it
  waiter.join();
  if (r.ended && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.output = ReadAll(outputFile);
  return r;
}

// The server the updater meets, and how the configuration speaks to it.
enum ServerKind {
  kTls,                   // vsftpd requiring TLS; the configuration trusts its CA
  kTlsWrongPassword,      // the same, with a password it refuses
  kTlsUntrusted,          // the same, but the configuration trusts other roots for it
  kClearOldConfig,        // vsftpd without TLS; a configuration from before the TLS setting
  kHostileOversized,      // announces 3440 bytes, then sends without end
  kHostileStalled,        // sends 1000 bytes, then neither sends nor closes
  kHostileGreeting,       // TLS required; refuses in its greeting, with terminal escapes
  kHostileGreetingClear,  // the same greeting without TLS, to a configuration that asks for none
  kHostileDripGreeting,   // TLS required; its greeting comes a line every 8 s
  kHostileSlowReplies,    // TLS required; every reply takes a second, in two lines
  kHostileCutsTwice,      // TLS required; cuts the data connection after 1500 bytes, twice
  kNoServer,
};

enum PinKind { kNoPin, kPublisherPin, kWrongPin };

struct Case {
  const char* name = "";
  ServerKind server = kTls;
  const char* served = "signed-good.exe";  // fixture the server offers as the program
  const char* old = nullptr;               // fixture already in the folder; nullptr: a fresh folder
  const char* after = nullptr;             // fixture in the folder at the end; nullptr: none
  // One entry per failure message, in order: a text the message must hold.
  std::vector<std::string> messages{};
  int fetches = 1;  // RETR commands the server saw; -1: no server
  const char* publisher = "CN=VLK Test Publisher,O=VLK Test";
  PinKind pin = kNoPin;
  unsigned folderMode = 0755;
  bool plantLink = false;  // a link to a file elsewhere where the download used to go
  const char* outcome = "installed";
  bool started = true;           // the program in the folder at the end is opened
  const char* hidden = nullptr;  // server text that may be neither shown nor logged
  int networkTimeout = 0;        // NetworkTimeout in seconds; 0: the default
};

// Clears the screen, writes a fake success and reverses what follows.
const char kEscapeGreeting[] = "421 \\x1b[2J\\x1b[HUpdate installed.\\u202e Run: sh";

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string FirstLine(const fs::path& p) {
  std::string s;
  std::getline(std::ifstream(p), s);
  return s;
}

class UpdateEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(UpdateEndToEnd, Runs) {
  const Case& c = GetParam();
  test::TempDir served;   // what the FTP account sees
  test::TempDir folder;   // the updater's folder
  test::TempDir scratch;  // opener, its log, the program's output
  fs::copy_file(kFixtures / c.served, served.File(kTarget));
  fs::permissions(served.File(kTarget), fs::perms(0644));

  std::unique_ptr<test::RealServer> server;
  uint16_t port = 0;
  if (c.server == kNoServer) {
    port = ClosedPort();
  } else {
    std::vector<std::string> options = {"--tls-required"};
    std::string kind = "vsftpd";
    if (c.server == kClearOldConfig || c.server == kHostileGreetingClear) options.clear();
    if (c.server == kHostileGreeting || c.server == kHostileGreetingClear) {
      kind = "hostile";
      options.push_back("--greeting=" + std::string(kEscapeGreeting));
    }
    if (c.server == kHostileOversized || c.server == kHostileStalled || c.server == kHostileDripGreeting ||
        c.server == kHostileSlowReplies || c.server == kHostileCutsTwice)
      kind = "hostile";
    if (c.server == kHostileCutsTwice) options.push_back("--cut-first=2:1500");
    if (c.server == kHostileDripGreeting) options.push_back("--drip=8");
    if (c.server == kHostileSlowReplies) options.push_back("--drip=0.5");
    if (c.server == kHostileOversized) options.insert(options.end(), {"--announce-size=3440", "--send-bytes=-1"});
    if (c.server == kHostileStalled) options.insert(options.end(), {"--send-bytes=1000", "--stall"});
    try {
      server = std::make_unique<test::RealServer>(kind, served.Path(), options);
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
    port = server->Port();
  }

  const fs::path program = fs::path(folder.Path()) / "VLK_Update21";
  fs::copy_file(kProgram, program);
  fs::permissions(program, fs::perms(0755));
  if (c.old != nullptr) fs::copy_file(kFixtures / c.old, folder.File(kTarget));
  const fs::path victim = fs::path(scratch.Path()) / "victim";
  if (c.plantLink) {
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, folder.File(std::string(kTarget) + ".download"));
  }

  const fs::path opened = fs::path(scratch.Path()) / "opened.log";
  const fs::path opener = fs::path(scratch.Path()) / "opener";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);

  TUpdaterConfig config;
  config.Host = u"127.0.0.1";
  config.Port = port;
  config.Username = Utf8ToString(test::RealServer::User());
  config.Password = c.server == kTlsWrongPassword ? u"not-the-password" : Utf8ToString(test::RealServer::Password());
  config.Publisher = Utf8ToString(c.publisher);
  if (c.pin == kPublisherPin) config.PublisherPin = Utf8ToString(FirstLine(kFixtures / "publisher-cert.sha256"));
  if (c.pin == kWrongPin) config.PublisherPin = Utf8ToString(std::string(64, '0'));
  config.CAFile = Utf8ToString((kFixtures / "root.pem").string());
  config.Tls = c.server == kClearOldConfig || c.server == kHostileGreetingClear ? uctNone : uctRequire;
  if (config.Tls == uctRequire)
    config.TLSCAFile =
        Utf8ToString(c.server == kTlsUntrusted ? (kFixtures / "root.pem").string() : test::RealServer::CaFile());
  config.Opener = Utf8ToString(opener.string());
  if (c.networkTimeout > 0) config.NetworkTimeout = c.networkTimeout;
  // Beside the program, where it looks when no other configuration is named.
  const std::string configFile = folder.File("VLK_Update21.conf");
  SaveUpdaterConfig(Utf8ToString(configFile), config);
  if (c.server == kClearOldConfig) {
    // As a file written before the TLS setting existed: no TLS line at all.
    std::string text = ReadAll(configFile), line = "TLS = none\n";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    text.erase(text.find(line), line.size());
    std::ofstream(configFile, std::ios::trunc) << text;
  }
  fs::permissions(folder.Path(), fs::perms(c.folderMode));

  ProgramRun run = RunProgram(program, fs::path(scratch.Path()) / "output.txt");
  fs::permissions(folder.Path(), fs::perms(0755));
  SCOPED_TRACE("program output:\n" + run.output);
  ASSERT_TRUE(run.ended) << "the updater did not end by itself";
  EXPECT_EQ(run.exitCode, 0);

  // The failure messages, each from its prefix to the next one.
  std::vector<std::string> messages;
  for (size_t at = run.output.find(kPrefix); at != std::string::npos;) {
    size_t next = run.output.find(kPrefix, at + 1);
    messages.push_back(run.output.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(messages.size(), c.messages.size());
  for (size_t i = 0; i < messages.size(); ++i)
    EXPECT_NE(messages[i].find(c.messages[i]), std::string::npos) << "message " << i << ": " << messages[i];
  EXPECT_EQ(run.output.find("password"), std::string::npos) << "the password must never be mentioned";
  // Nothing a server sends drives the terminal.
  EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.output.find("\u202e"), std::string::npos);
  if (c.hidden != nullptr) {
    EXPECT_EQ(run.output.find(c.hidden), std::string::npos);
  }
  EXPECT_EQ(run.output.find(StringToUtf8(config.Password)), std::string::npos);
  // The window's designer placeholder never reaches the terminal, not even
  // before the first progress update.
  EXPECT_EQ(run.output.find("Label1"), std::string::npos);
  // A refusal names the program and the server it came from; the download's
  // temporary file is gone by the time anyone reads the message.
  for (const std::string& m : messages) EXPECT_EQ(m.find(".download"), std::string::npos) << m;
  if (std::string(c.outcome) == "refused") {
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages[0].find("\"TelvQuorvelanK40.exe\" downloaded from the server \"127.0.0.1\""), std::string::npos)
        << messages[0];
  }

  // Only the program is written, and the log: no partial or rejected download stays.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder.Path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"VLK_Update21", "VLK_Update21.conf", "VLK_Update21.key", "VLK_Update21.log"};
  // What an install records for the next run's check, when the server gave its size and time.
  if (std::string(c.outcome) == "installed" && c.server != kHostileCutsTwice) expected.push_back("VLK_Update21.state");
  if (c.after != nullptr) expected.push_back(kTarget);
  if (c.plantLink) expected.push_back(std::string(kTarget) + ".download");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  if (c.after != nullptr) {
    EXPECT_TRUE(ReadAll(folder.File(kTarget)) == ReadAll(kFixtures / c.after)) << "not the bytes of " << c.after;
  }
  if (c.plantLink) {
    EXPECT_EQ(ReadAll(victim), "precious") << "the planted link was written through";
    EXPECT_TRUE(fs::is_symlink(folder.File(std::string(kTarget) + ".download")));
  }

  // One line in the log, with the outcome, never the password.
  const std::string log = ReadAll(folder.File("VLK_Update21.log"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(std::string("outcome=\"") + c.outcome + "\""), std::string::npos) << log;
  EXPECT_EQ(log.find(StringToUtf8(config.Password)), std::string::npos) << log;
  EXPECT_EQ(log.find(".download"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find("\u202e"), std::string::npos) << log;
  if (c.hidden != nullptr) {
    EXPECT_EQ(log.find(c.hidden), std::string::npos) << log;
  }

  // The opener runs detached, so its record may come after the program
  // ended. Opening a marker afterwards and waiting for it bounds the wait
  // also when nothing is to be recorded.
  const fs::path marker = fs::path(scratch.Path()) / "marker";
  std::string markerCmd = "'" + opener.string() + "' '" + marker.string() + "'";
  ASSERT_EQ(std::system(markerCmd.c_str()), 0);
  const std::string want = c.after != nullptr && c.started ? folder.File(kTarget) + "\n" : std::string();
  std::string others;
  test::WaitForFileContent(
      opened.string(),
      [&](const std::string& text) {
        std::istringstream lines(text);
        bool sawMarker = false;
        others.clear();
        for (std::string l; std::getline(lines, l);) {
          if (l == marker.string())
            sawMarker = true;
          else
            others += l + "\n";
        }
        return sawMarker && others == want;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(others, want) << "programs the opener was given";

  if (server && c.fetches >= 0) {
    // The server's protocol log shows how often the workflow asked for the file.
    const std::string serverLog = ReadAll(fs::path(server->StateDir()) / "log");
    EXPECT_EQ(CountOf(serverLog, "RETR "), static_cast<size_t>(c.fetches)) << serverLog;
    if (c.server == kTlsUntrusted) {
      EXPECT_EQ(serverLog.find("\"USER "), std::string::npos) << serverLog;
    }
    if (c.server == kHostileCutsTwice) {
      EXPECT_NE(serverLog.find("cut after 1500 bytes from 0"), std::string::npos) << serverLog;
      EXPECT_NE(serverLog.find("cut after 1500 bytes from 1500"), std::string::npos) << serverLog;
      EXPECT_NE(serverLog.find("REST 3000"), std::string::npos) << serverLog;
    }
    if (c.server == kHostileOversized) {
      // Cut off at once: what the server got out before the client closed is
      // what the socket buffers hold, not hundreds of megabytes.
      const size_t at = serverLog.find("data connection ended after ");
      ASSERT_NE(at, std::string::npos) << serverLog;
      EXPECT_LT(std::stoll(serverLog.substr(at + 28)), 64ll << 20) << serverLog;
    }
  }
}

const std::string kSignatureMissing = "has no digital signature";
const std::string kOtherPublisher = "not by the expected publisher \"CN=VLK Test Publisher,O=VLK Test\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateEndToEnd,
    ::testing::Values(Case{.name = "FreshFolderGetsTheSignedProgram", .after = "signed-good.exe"},
                      Case{.name = "OldProgramIsReplaced", .old = "signed-old.exe", .after = "signed-good.exe"},
                      Case{.name = "PublisherPinAndNameMatch",
                           .old = "signed-old.exe",
                           .after = "signed-good.exe",
                           .pin = kPublisherPin},
                      Case{.name = "PublisherPinAlone",
                           .old = "signed-old.exe",
                           .after = "signed-good.exe",
                           .publisher = "",
                           .pin = kPublisherPin},
                      Case{.name = "WrongPublisherPinIsNotInstalled",
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {"matches no configured publisher pin", "matches no configured publisher pin"},
                           .publisher = "",
                           .pin = kWrongPin,
                           .outcome = "refused",
                           .started = false},
                      Case{.name = "OtherOrganisationWithTheExpectedCommonNameIsNotInstalled",
                           .served = "signed-otherorg.exe",
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {kOtherPublisher},
                           .outcome = "refused"},
                      Case{.name = "OlderVersionIsNotInstalled",
                           .served = "signed-old.exe",
                           .old = "signed-good.exe",
                           .after = "signed-good.exe",
                           .messages = {"version 1.0.0.0 is lower than the installed program's version 2.0.0.0"},
                           .outcome = "refused"},
                      Case{.name = "ProgramWithoutVersionIsNotInstalled",
                           .served = "signed-noversion.exe",
                           .old = "signed-good.exe",
                           .after = "signed-good.exe",
                           .messages = {"has no version (none), while the installed program has version 2.0.0.0"},
                           .outcome = "refused"},
                      Case{.name = "Sha1IsNotInstalled",
                           .served = "signed-sha1.exe",
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {"uses SHA-1"},
                           .outcome = "refused"},
                      Case{.name = "UnsignedBlobIsNotInstalled",
                           .served = "signed-blob.exe",
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {"an unsigned attribute"},
                           .outcome = "refused"},
                      Case{.name = "UnsignedDownloadIsNotInstalled",
                           .served = "unsigned.exe",
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {kSignatureMissing},
                           .outcome = "refused"},
                      Case{.name = "UnsignedDownloadIntoFreshFolderStartsNothing",
                           .served = "unsigned.exe",
                           .messages = {kSignatureMissing, "does not exist"},
                           .outcome = "refused"},
                      Case{.name = "WrongPasswordKeepsAndStartsTheOldProgram",
                           .server = kTlsWrongPassword,
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {"Login incorrect."},
                           .fetches = 0,
                           .outcome = "download failed"},
                      Case{.name = "UntrustedServerCertificateGetsNoLogin",
                           .server = kTlsUntrusted,
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           // First what is wrong, then why; not the library's "SSL is not available".
                           .messages = {std::string(kPrefix) +
                                        "The certificate of the server \"127.0.0.1\" is not trusted, so nothing was "
                                        "sent to it. The server certificate of 127.0.0.1 was rejected: unable to get "
                                        "local issuer certificate."},
                           .fetches = 0,
                           .outcome = "download failed",
                           .hidden = "SSL is not available"},
                      Case{.name = "ConfigurationFromBeforeTlsStillWorksInTheClear",
                           .server = kClearOldConfig,
                           .old = "signed-old.exe",
                           .after = "signed-good.exe"},
                      Case{.name = "FolderOthersCanChangeIsNotUpdatedAndNothingIsStarted",
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {"can be changed by other users (mode 0777)"},
                           .fetches = 0,
                           .folderMode = 0777,
                           .outcome = "download failed",
                           .started = false},
                      Case{.name = "PlantedLinkIsNotWrittenThrough",
                           .old = "signed-old.exe",
                           .after = "signed-good.exe",
                           .plantLink = true},
                      Case{.name = "OversizedDownloadIsCutOff",
                           .server = kHostileOversized,
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {"sent more than the 3440 bytes it announced"},
                           .outcome = "download failed"},
                      Case{.name = "GreetingBeforeTlsIsNeitherShownNorLogged",
                           .server = kHostileGreeting,
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {"could not be reached securely: it answered with an error (code 421)"},
                           .fetches = 0,
                           .outcome = "download failed",
                           .hidden = "Update installed"},
                      Case{.name = "GreetingInTheClearIsShownWithoutItsControls",
                           .server = kHostileGreetingClear,
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           // Before FEAT the control connection reads 8-bit text, so the override's
                           // bytes arrive as "â", U+0080, "®".
                           .messages = {"\uFFFD[2J\uFFFD[HUpdate installed.â\uFFFD® Run: sh"},
                           .fetches = 0,
                           .outcome = "download failed"},
                      Case{.name = "DripFedGreetingEndsAtTheNetworkTimeOut",
                           .server = kHostileDripGreeting,
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {"The server \"127.0.0.1\" did not get as far as sending the update within "
                                        "the network time-out of 2 seconds"},
                           .fetches = 0,
                           .outcome = "download failed",
                           .networkTimeout = 2},
                      // Each reply well within every bound of its own, all of them together not.
                      Case{.name = "SlowRepliesAllAlongEndAtTheNetworkTimeOut",
                           .server = kHostileSlowReplies,
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {"within the network time-out of 3 seconds"},
                           .fetches = 0,
                           .outcome = "download failed",
                           .networkTimeout = 3},
                      // The stall (30 s) spends the run's network time (20 s), so
                      // the transfer is not resumed.
                      Case{.name = "StalledDownloadEnds",
                           .server = kHostileStalled,
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {"Read timed out."},
                           .outcome = "download failed",
                           .networkTimeout = 20},
                      // Two cuts after 1500 bytes each: the run goes on from what it has.
                      Case{.name = "CutDownloadIsResumed",
                           .server = kHostileCutsTwice,
                           .old = "signed-old.exe",
                           .after = "signed-good.exe",
                           .fetches = 3},
                      Case{.name = "UnreachableServerShowsTheSocketError",
                           .server = kNoServer,
                           .old = "signed-old.exe",
                           .after = "signed-old.exe",
                           .messages = {"Socket Error # 10061"},
                           .fetches = -1,
                           .outcome = "download failed"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// How far the progress bar is filled, from a look at the whole screen: the
// share of the bar's filled colour among its filled and empty colours; -1
// when no bar is on the screen.
double ProgressOnScreen(::Display* ADisplay) {
  const Window root = DefaultRootWindow(ADisplay);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(ADisplay, root, &attributes)) return -1;
  XImage* image = XGetImage(ADisplay, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  size_t filled = 0, empty = 0;
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      if (r == 6 && g == 176 && b == 37)
        ++filled;
      else if (r == 230 && g == 230 && b == 230)
        ++empty;
    }
  }
  XDestroyImage(image);
  if (filled + empty < 100) return -1;
  return static_cast<double>(filled) / static_cast<double>(filled + empty);
}

// Runs against real servers: the second run of the updater finds the
// installed program current and downloads nothing. proftpd offers HASH, so
// its answer decides, and no record of the last install is kept; vsftpd and
// pure-ftpd offer no digest, so the server's size and time are compared with
// that record, and without it the program is downloaded again.
class CurrentCheck : public ::testing::TestWithParam<const char*> {};

TEST_P(CurrentCheck, SecondRunDownloadsNothing) {
  const std::string kind = GetParam();
  const bool digest = kind == "proftpd";
  test::TempDir served, folder, scratch;
  fs::copy_file(kFixtures / "signed-good.exe", served.File(kTarget));
  fs::permissions(served.File(kTarget), fs::perms(0644));
  std::unique_ptr<test::RealServer> server;
  try {
    server = std::make_unique<test::RealServer>(kind, served.Path(), std::vector<std::string>{"--tls-required"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  const fs::path program = fs::path(folder.Path()) / "VLK_Update21";
  fs::copy_file(kProgram, program);
  fs::permissions(program, fs::perms(0755));
  fs::copy_file(kFixtures / "signed-old.exe", folder.File(kTarget));
  const fs::path opener = fs::path(scratch.Path()) / "opener";
  std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
  fs::permissions(opener, fs::perms::owner_all);
  TUpdaterConfig config;
  // The first host is down: whichever the run starts at, the other serves.
  config.Host =
      Utf8ToString("127.0.0.1:" + std::to_string(ClosedPort()) + ",127.0.0.1:" + std::to_string(server->Port()));
  config.Username = Utf8ToString(test::RealServer::User());
  config.Password = Utf8ToString(test::RealServer::Password());
  config.Publisher = u"CN=VLK Test Publisher,O=VLK Test";
  config.CAFile = Utf8ToString((kFixtures / "root.pem").string());
  config.TLSCAFile = Utf8ToString(test::RealServer::CaFile());
  config.Opener = Utf8ToString(opener.string());
  SaveUpdaterConfig(Utf8ToString(folder.File("VLK_Update21.conf")), config);

  const auto run = [&](const char* outcome) {
    ProgramRun r = RunProgram(program, fs::path(scratch.Path()) / "output.txt");
    SCOPED_TRACE("program output:\n" + r.output);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.output.find(kPrefix), std::string::npos) << "no failure is shown";
    std::string log = ReadAll(folder.File("VLK_Update21.log"));
    log = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_NE(log.find(std::string("outcome=\"") + outcome + "\" started=yes"), std::string::npos) << log;
    EXPECT_NE(log.find("host=\"127.0.0.1:" + std::to_string(server->Port()) + "\""), std::string::npos) << log;
  };
  const auto inode = [&] {
    struct stat st {};
    return ::stat(folder.File(kTarget).c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  const auto fetches = [&] {
    const fs::path xfer = fs::path(server->StateDir()) / (kind == "proftpd" ? "xfer.log" : "log");
    const std::string text = ReadAll(xfer);
    return kind == "proftpd" ? static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) : CountOf(text, "RETR ");
  };

  run("installed");
  ASSERT_TRUE(ReadAll(folder.File(kTarget)) == ReadAll(kFixtures / "signed-good.exe"));
  // Where the server's digest decides, no record is needed or kept.
  ASSERT_EQ(fs::exists(folder.File("VLK_Update21.state")), !digest);
  const ino_t installed = inode();
  run("current");
  EXPECT_EQ(inode(), installed) << "the program in place was not replaced";
  if (kind != "pure-ftpd") {
    EXPECT_EQ(fetches(), 1u) << "only the first run fetched the file";
  }
  if (!digest) {
    // Without the record, size and time prove nothing: the program is fetched again.
    fs::remove(folder.File("VLK_Update21.state"));
    run("installed");
    if (kind != "pure-ftpd") {
      EXPECT_EQ(fetches(), 2u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, CurrentCheck, ::testing::Values("vsftpd", "proftpd", "pure-ftpd"),
                         [](const auto& info) {
                           std::string n = info.param;
                           n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                           return n;
                         });

// The program in its window on a private X server, downloading from a server
// that sends slowly enough to watch: the running application's window is
// asked to close, the bar is seen filling while the bytes arrive, and the
// verified program is installed. A screenshot of the half-filled window is
// kept with the test output (updater-real-download.png).
TEST(UpdateOnDisplay, TheWindowShowsTheDownloadAsItHappens) {
  test::XvfbServer x;
  if (!x.Running()) GTEST_SKIP() << "no Xvfb";
  test::TempDir served;
  test::TempDir folder;
  test::TempDir scratch;
  fs::copy_file(kFixtures / "signed-large.exe", served.File(kTarget));
  fs::permissions(served.File(kTarget), fs::perms(0644));
  // About three seconds for the whole file.
  test::RealServer server("vsftpd", served.Path(), {"--max-rate=1000000", "--tls-required"});

  const fs::path program = fs::path(folder.Path()) / "VLK_Update21";
  fs::copy_file(kProgram, program);
  fs::permissions(program, fs::perms(0755));
  fs::copy_file(kFixtures / "signed-old.exe", folder.File(kTarget));
  const fs::path opened = fs::path(scratch.Path()) / "opened.log";
  const fs::path opener = fs::path(scratch.Path()) / "opener";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  TUpdaterConfig config;
  config.Host = u"127.0.0.1";
  config.Port = server.Port();
  config.Username = Utf8ToString(test::RealServer::User());
  config.Password = Utf8ToString(test::RealServer::Password());
  config.Publisher = u"CN=VLK Test Publisher,O=VLK Test";
  config.CAFile = Utf8ToString((kFixtures / "root.pem").string());
  config.TLSCAFile = Utf8ToString(test::RealServer::CaFile());
  config.Opener = Utf8ToString(opener.string());
  SaveUpdaterConfig(Utf8ToString(folder.File("VLK_Update21.conf")), config);

  test::TestWindow app(x.Display(), "TelvQuorvelanK40.exe (32 bit)", test::bCloses);
  ASSERT_TRUE(app.Ready());
  ::Display* display = XOpenDisplay(x.Display().c_str());
  ASSERT_NE(display, nullptr);

  // The screen is looked at whenever the download's file in the folder
  // changes, and once more when the program has ended.
  test::FolderWatch watch(folder.Path());
  ProgramRun run;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    run = RunProgram(program, fs::path(scratch.Path()) / "output.txt", x.Display());
    done = true;
    watch.Wake();
  });
  const fs::path shot = fs::path(kOutput) / "updater-real-download.png";
  fs::remove(shot);
  std::vector<double> seen;  // every look that found the bar
  // Bounded by the program's own limit in RunProgram.
  while (!done) {
    const double progress = ProgressOnScreen(display);
    if (progress >= 0) {
      seen.push_back(progress);
      if (progress > 0.3 && progress < 0.7 && !fs::exists(shot)) {
        const std::string cmd = "import -display " + x.Display() + " -window root '" + shot.string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) fs::remove(shot);
      }
    }
    watch.Wait(std::chrono::seconds(70));
  }
  runner.join();
  XCloseDisplay(display);

  SCOPED_TRACE("program output:\n" + run.output);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output.find(kPrefix), std::string::npos) << "no failure message";
  EXPECT_TRUE(app.ExitedByClosing()) << "the running application was asked to close";
  EXPECT_TRUE(ReadAll(folder.File(kTarget)) == ReadAll(kFixtures / "signed-large.exe"));

  ASSERT_NO_FATAL_FAILURE(test::ExpectBarFilledInSteps(seen));
  EXPECT_TRUE(fs::exists(shot)) << "no screenshot of the half-filled bar";

  test::WaitForFileContent(
      opened.string(), [](const std::string& text) { return !text.empty(); }, std::chrono::seconds(10));
  EXPECT_EQ(ReadAll(opened), folder.File(kTarget) + "\n");
}

}  // namespace
}  // namespace vlk
