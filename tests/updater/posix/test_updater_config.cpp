// The updater's configuration: its text form, round trip through the file
// with the password encrypted, refusal of key, configuration and certificate
// files others can read or change, clear errors for bad files, and the
// companion command that writes it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "updater/UpdaterConfig.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;
// The build must define VLK_SIGNING_FIXTURES as a directory holding root.pem. The tests copy that
// file and name it as the roots, so it has to exist and pass the ownership and permission checks
// made on roots files.
const fs::path kFixtures = VLK_SIGNING_FIXTURES;
const String kRoots = Utf8ToString((kFixtures / "root.pem").string());

// Gives a test its own directory with a configuration path and a key path in it. The files do not
// exist after SetUp: a test creates them with SaveUpdaterConfig or writes them itself, and
// TearDown removes the whole directory.
class UpdaterConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the test name keeps tests within one
    // process apart.
    FDir = fs::temp_directory_path() / ("vlk-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed earlier run may have left a directory under a reused process id. An old
    // updater.key in it would be picked up as the existing key.
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    FConfig = Utf8ToString((FDir / "updater.conf").string());
    // This path is not handed to SaveUpdaterConfig. The tests depend on the key being placed
    // beside the configuration under this name, which the round trip checks through KeyFile.
    FKey = Utf8ToString((FDir / "updater.key").string());
  }
  void TearDown() override { fs::remove_all(FDir); }
  // Binary mode keeps the bytes as stored, so two results can be compared for an unchanged file. A
  // file that cannot be opened yields an empty string, not an error.
  static std::string Read(const String& f) {
    std::ifstream in(StringToUtf8(f), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Truncates in place, so a file saved earlier keeps its 0600 mode and a later refusal comes from
  // the text. The temporary stream closes at the end of the statement, before the caller loads the
  // file.
  void WriteConfig(const std::string& text) { std::ofstream(StringToUtf8(FConfig)) << text; }
  // Uses values that differ from what the parser assumes for an absent setting, such as port 2121
  // instead of 21 and 90 seconds instead of 60. A setting lost in the round trip therefore shows
  // up as a difference.
  TUpdaterConfig Sample() const {
    TUpdaterConfig c;
    c.Host = u"ftp.example.test";
    c.Port = 2121;
    c.Username = u"vlk";
    // Non-ASCII letters, spaces, an equals sign, a semicolon and a hash would expose faulty
    // encoding or parsing. The first word is the marker the tests search for in files and
    // messages.
    c.Password = u"Gizli şifre = ünlü; # not a comment";
    c.Publisher = u"CN=VLK Test Publisher,O=VLK Test";
    c.PublisherPin = Utf8ToString(std::string(64, 'a'));
    // Must name a real file, because saving checks the roots files as well as loading.
    c.CAFile = kRoots;
    c.AllowSHA1 = true;
    // Required by the two server settings below: a TLSCAFile together with "TLS = none" is
    // refused.
    c.Tls = uctRequire;
    c.TLSCAFile = kRoots;
    c.TLSPin = Utf8ToString(std::string(64, 'b'));
    c.Opener = u"/usr/bin/true";
    c.NetworkTimeout = 90;
    return c;
  }
  fs::path FDir;
  String FConfig, FKey;
};

TEST_F(UpdaterConfigTest, RoundTripKeepsThePasswordOutOfTheFile) {
  TUpdaterConfig c = Sample();
  SaveUpdaterConfig(FConfig, c);
  TUpdaterConfig r = LoadUpdaterConfig(FConfig);
  EXPECT_EQ(r.Host, c.Host);
  EXPECT_EQ(r.Port, c.Port);
  EXPECT_EQ(r.Username, c.Username);
  EXPECT_EQ(r.Password, c.Password);
  EXPECT_EQ(r.Publisher, c.Publisher);
  EXPECT_EQ(r.PublisherPin, c.PublisherPin);
  EXPECT_EQ(r.CAFile, c.CAFile);
  EXPECT_EQ(r.AllowSHA1, c.AllowSHA1);
  EXPECT_EQ(r.Tls, c.Tls);
  EXPECT_EQ(r.TLSCAFile, c.TLSCAFile);
  EXPECT_EQ(r.TLSPin, c.TLSPin);
  EXPECT_EQ(r.Opener, c.Opener);
  EXPECT_EQ(r.NetworkTimeout, c.NetworkTimeout);
  // Sample leaves KeyFile unset, so this value was filled in from the configuration's location.
  EXPECT_EQ(r.KeyFile, FKey);

  std::string text = Read(FConfig);
  EXPECT_EQ(text.find("Gizli"), std::string::npos);
  EXPECT_NE(text.find("Password = aes256gcm:"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(StringToUtf8(FKey).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(StringToUtf8(FConfig).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Saving again reuses the key and gives a fresh nonce.
  SaveUpdaterConfig(FConfig, c);
  // Settings and key are the same, so the difference has to come from the encrypted entry.
  // Repeating a nonce under one key would break the protection AES-GCM gives.
  EXPECT_NE(Read(FConfig), text);
  EXPECT_EQ(LoadUpdaterConfig(FConfig).Password, c.Password);
}

TEST_F(UpdaterConfigTest, KeyFileOthersCanReadIsRefused) {
  SaveUpdaterConfig(FConfig, Sample());
  // One group or other bit is enough for refusal, even 0602, which grants others writing but not
  // reading and still gets the "can be read" message. Owner read alone, 0400, suffices for
  // loading.
  struct {
    mode_t mode;
    bool accepted;
  } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0644, false}, {0660, false}, {0602, false}};
  for (const auto& c : cases) {
    // chmod sets the exact mode, whereas a mode given at creation would be reduced by the umask.
    ASSERT_EQ(::chmod(StringToUtf8(FKey).c_str(), c.mode), 0);
    // Both outcomes are checked: returning with a refused mode fails in the try block, and
    // throwing with an accepted one fails in the handler.
    try {
      TUpdaterConfig r = LoadUpdaterConfig(FConfig);
      EXPECT_TRUE(c.accepted) << std::oct << c.mode;
    } catch (const EUpdaterConfigError& e) {
      EXPECT_FALSE(c.accepted) << std::oct << c.mode;
      std::string m = e.what();
      EXPECT_NE(m.find("can be read by other users"), std::string::npos) << m;
      EXPECT_NE(m.find("chmod 600"), std::string::npos) << m;
      EXPECT_NE(m.find(StringToUtf8(FKey)), std::string::npos) << m;
      EXPECT_EQ(m.find("Gizli"), std::string::npos);
    }
  }
}

TEST_F(UpdaterConfigTest, WrongKeyOrDamagedEntryIsReportedWithoutSecrets) {
  SaveUpdaterConfig(FConfig, Sample());
  std::string original = Read(FConfig);
  // Both kinds of damage must end in the same message, so the caller passes a label that tells
  // them apart in a test failure.
  auto expectRefused = [&](const char* what) {
    try {
      LoadUpdaterConfig(FConfig);
      ADD_FAILURE() << what << " was accepted";
    } catch (const EUpdaterConfigError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find("cannot be decrypted"), std::string::npos) << what << ": " << m;
      EXPECT_EQ(m.find("Gizli"), std::string::npos);
    }
  };
  // A flipped character in the cipher text fails the tag.
  std::string damaged = original;
  // The prefix is ten characters long, so this lands ten characters into the encoded data. The
  // prefix stays intact and the entry is still recognised as encrypted.
  size_t at = damaged.find("aes256gcm:") + 20;
  // Choosing between two letters guarantees a change even when the character was already an A.
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  WriteConfig(damaged);
  expectRefused("damaged cipher text");
  // Another key cannot open it.
  WriteConfig(original);
  // The old key has to go first, because CreateKeyFile refuses to replace an existing file. The
  // original text was put back above, so the key is the sole difference.
  fs::remove(StringToUtf8(FKey));
  CreateKeyFile(FKey);
  expectRefused("other key");
}

TEST_F(UpdaterConfigTest, BadFilesGiveClearErrors) {
  // Creates the key and a password entry that really decrypts. The cases below reuse that entry so
  // that they fail for their own fault and not for the password.
  SaveUpdaterConfig(FConfig, Sample());
  std::string good = Read(FConfig);
  std::string pw = good.substr(good.find("Password = "));
  // Cuts the text after the first newline, leaving one complete "Password = ..." line that can be
  // joined with others.
  pw = pw.substr(0, pw.find('\n') + 1);
  const std::string ca = "CAFile = " + StringToUtf8(kRoots) + "\n";
  const std::string dn = "Publisher = CN=p,O=q\n";
  // Lacks just the publisher. Used alone it tests that gap; followed by dn it is complete, and a
  // case then appends the one setting that is wrong.
  const std::string rest = "Host = h\nUsername = u\n" + pw + ca;
  struct {
    std::string text;
    const char* expect;
  } cases[] = {
      {"Host = h\nUsername = u\n" + ca + dn, "\"Password\" is missing"},
      {"Username = u\n" + pw + ca + dn, "\"Host\" is missing"},
      {rest, "Neither \"Publisher\" nor \"PublisherPin\""},
      {"Host = h\nUsername = u\n" + pw + dn, "\"CAFile\" is missing"},
      {rest + "Publisher = VLK Test Publisher\n", "not a whole distinguished name"},
      {rest + dn + "PublisherPin = 1234\n", "publisher pin"},
      {rest + dn + "TLS = require\nTLSPin = xyz\n", "server pin"},
      {rest + dn + "TLS = maybe\n", "must be \"require\" or \"none\""},
      {rest + dn + "TLS = none\nTLSCAFile = " + StringToUtf8(kRoots) + "\n", "need \"TLS = require\""},
      {rest + dn + "AllowSHA1 = true\n", "must be \"yes\" or \"no\""},
      {rest + dn + "Host = i\n", "appears twice"},
      {rest + dn + "Port = 70000\n", "not a number from 1 to 65535"},
      {rest + dn + "Port = 21x\n", "not a number from 1 to 65535"},
      {rest + dn + "NetworkTimeout = 0\n", "not a number of seconds from 1 to 3600"},
      {rest + dn + "NetworkTimeout = 3601\n", "not a number of seconds from 1 to 3600"},
      {rest + dn + "NetworkTimeout = -5\n", "not a number of seconds from 1 to 3600"},
      {rest + dn + "NetworkTimeout = 60s\n", "The network time-out \"60s\""},
      {rest + dn + "NetworkTimeout = \n", "not a number of seconds"},
      {"Host = h\nUser = u\n", "Unknown setting \"User\" in line 2"},
      {"# comment\n\nHost h\n", "Line 3"},
      {rest + dn + "CAFile2 = x\n", "Unknown setting"},
      {"Host = h\nUsername = u\nPassword = plain-text\n" + ca + dn, "cannot be decrypted"},
      {rest + dn + "TLS = require\nTLSCAFile = /nonexistent/ca.pem\n", "cannot be opened"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.text);
    try {
      LoadUpdaterConfig(FConfig);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const EUpdaterConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
  }
  // A missing file is an error too, not a configuration made of defaults.
  EXPECT_THROW(LoadUpdaterConfig(Utf8ToString((FDir / "missing.conf").string())), EUpdaterConfigError);
}

// The text form on its own, without files: what is read and what is written.
TEST_F(UpdaterConfigTest, TextForm) {
  // Receives the password entry still encrypted. Parsing does not decrypt it or open the roots,
  // which is why the made-up entry and /r.pem below are accepted.
  String protectedPassword;
  // Leaves out Port, TLS, AllowSHA1 and NetworkTimeout, so the checks that follow show their
  // defaults.
  const std::string old =
      "Host = ftp.example.test\nUsername = vlk\nPassword = aes256gcm:AAAA\nPublisher = CN=P,O=Q\nCAFile = /r.pem\n";
  TUpdaterConfig c = ParseUpdaterConfig(old, u"old.conf", protectedPassword);
  EXPECT_EQ(c.Tls, uctNone) << "a file from before the TLS setting keeps working in the clear";
  EXPECT_EQ(protectedPassword, u"aes256gcm:AAAA");
  EXPECT_EQ(c.Port, 21);
  EXPECT_FALSE(c.AllowSHA1);
  EXPECT_EQ(c.NetworkTimeout, 60) << "a minute unless the file says otherwise";
  EXPECT_EQ(FormatUpdaterConfig(c, u"x").find("NetworkTimeout"), std::string::npos) << "the default is not written";

  // The encrypted entry is a separate argument. The clear password inside Sample is not written,
  // as the search for its first word confirms.
  const std::string text = FormatUpdaterConfig(Sample(), u"aes256gcm:BBBB");
  EXPECT_NE(text.find("TLS = require\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Port = 2121\n"), std::string::npos) << text;
  EXPECT_NE(text.find("AllowSHA1 = yes\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NetworkTimeout = 90\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Gizli"), std::string::npos);
  TUpdaterConfig back = ParseUpdaterConfig(text, u"new.conf", protectedPassword);
  EXPECT_EQ(protectedPassword, u"aes256gcm:BBBB");
  EXPECT_EQ(back.Tls, uctRequire);
  EXPECT_EQ(back.Publisher, Sample().Publisher);
  EXPECT_EQ(back.TLSPin, Sample().TLSPin);
  EXPECT_EQ(back.NetworkTimeout, 90);

  TUpdaterConfig broken = Sample();
  // Written as it stands, this value would give the line "Host = h" and then a separate Opener
  // line, which a later load would take as a real setting. Formatting has to refuse it.
  broken.Host = u"h\nOpener = /bin/evil";
  EXPECT_THROW(FormatUpdaterConfig(broken, u"x"), EUpdaterConfigError) << "a value cannot add a line";
}

// The configuration decides what runs, and the roots decide what is trusted:
// both are refused when somebody else could have changed them.
TEST_F(UpdaterConfigTest, FilesOthersCanChangeAreRefused) {
  SaveUpdaterConfig(FConfig, Sample());
  const std::string conf = StringToUtf8(FConfig);
  // Looser than the rule for the key: others may read the configuration, since its password is
  // encrypted, but a group or other write bit is refused. So 0644 passes, while 0664 and 0646 do
  // not.
  struct {
    unsigned mode;
    bool accepted;
  } modes[] = {{0600, true}, {0644, true}, {0640, true}, {0664, false}, {0646, false}, {0666, false}};
  for (const auto& m : modes) {
    ASSERT_EQ(::chmod(conf.c_str(), m.mode), 0);
    try {
      LoadUpdaterConfig(FConfig);
      EXPECT_TRUE(m.accepted) << std::oct << m.mode;
    } catch (const EUpdaterConfigError& e) {
      EXPECT_FALSE(m.accepted) << std::oct << m.mode;
      EXPECT_NE(std::string(e.what()).find("can be changed by other users"), std::string::npos) << e.what();
    }
  }
  // The loop ends on 0666. Without this reset the next check would be refused for the mode and
  // would prove nothing about the link.
  ASSERT_EQ(::chmod(conf.c_str(), 0600), 0);

  // Through a symbolic link.
  const fs::path link = FDir / "linked.conf";
  fs::create_symlink(conf, link);
  EXPECT_THROW(LoadUpdaterConfig(Utf8ToString(link.string())), EUpdaterConfigError);

  // A roots file others can change, for code signing and for the server.
  const fs::path roots = FDir / "roots.pem";
  // A copy is loosened, so the shared fixture keeps its permissions for the other tests.
  fs::copy_file(kFixtures / "root.pem", roots);
  fs::permissions(roots, fs::perms(0666));
  // One pass spoils the code signing roots and the other the server roots, while the other field
  // keeps the good file. This shows that both are checked, and already when saving.
  for (bool forServer : {false, true}) {
    TUpdaterConfig c = Sample();
    (forServer ? c.TLSCAFile : c.CAFile) = Utf8ToString(roots.string());
    try {
      SaveUpdaterConfig(FConfig, c);
      ADD_FAILURE() << "a roots file others can change was accepted";
    } catch (const EUpdaterConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(roots.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("can be changed by other users"), std::string::npos) << e.what();
    }
  }
}

// Owned by another user: refused unless that user is root.
TEST_F(UpdaterConfigTest, ConfigurationOfAnotherUserIsRefused) {
  // Changing a file's owner to another user normally needs root, so an ordinary run skips this
  // test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  SaveUpdaterConfig(FConfig, Sample());
  // A group of -1 leaves the group as it is, so the owner is the only thing that changes.
  ASSERT_EQ(::chown(StringToUtf8(FConfig).c_str(), 65534, static_cast<gid_t>(-1)), 0);
  try {
    LoadUpdaterConfig(FConfig);
    ADD_FAILURE() << "accepted";
  } catch (const EUpdaterConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("belongs to another user"), std::string::npos) << e.what();
  }
}

TEST_F(UpdaterConfigTest, KeyFileMustBeAPlainFileHoldingAKey) {
  SaveUpdaterConfig(FConfig, Sample());
  fs::path key = StringToUtf8(FKey);
  fs::path real = FDir / "real.key";
  // The link will lead to a valid key with its 0600 mode kept, so the refusal can come only from
  // the link itself.
  fs::rename(key, real);
  fs::create_symlink(real, key);
  EXPECT_THROW(LoadUpdaterConfig(FConfig), EUpdaterConfigError);
  // Removes the link and not its target. Otherwise the write below would go through the link into
  // real.key.
  fs::remove(key);
  std::ofstream(key) << "not a key\n";
  // A new file gets its mode from the umask, often 0644, and would be refused for that. Setting
  // 0600 lets loading get as far as the contents.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  try {
    LoadUpdaterConfig(FConfig);
    ADD_FAILURE();
  } catch (const EUpdaterConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("does not hold a key"), std::string::npos);
  }
  // The file in place holds no usable key, and even so it is not replaced. Replacing a real key
  // would make passwords encrypted with it unreadable.
  EXPECT_THROW(CreateKeyFile(FKey), EUpdaterConfigError) << "an existing key is never overwritten";
}

// Runs the companion with the given arguments and standard input.
int RunTool(const std::string& args, const std::string& input, std::string& output) {
  // The arguments reach the shell as written, so callers must quote paths and names themselves.
  // Error output is merged in because popen returns a single stream, and the tests look for
  // messages in it.
  std::string cmd = std::string("'") + VLK_UPDATE_CONFIG_TOOL + "' " + args + " 2>&1";
  fs::path in = fs::temp_directory_path() / ("vlk-tool-in-" + std::to_string(::getpid()));
  // popen opened for reading offers no way to write to the child, so standard input comes from a
  // file.
  std::ofstream(in) << input;
  cmd += " < '" + in.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  // Exit codes run from 0 to 255, so -1 cannot be confused with one.
  if (p == nullptr) return -1;
  char buf[512];
  output.clear();
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  // Called after reading to the end of the output. Closing earlier could cut off a tool that is
  // still writing.
  int st = ::pclose(p);
  fs::remove(in);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The host list: every form a server may be named in, and every entry that
// cannot name one refused with the entry and the file in the message.
TEST(HostListTest, FormsAndRefusals) {
  // The second argument of ParseHostList fills in a port where an entry has none:
  // "a.test:21,b.test" gives 21 and 2121. Spaces around entries are dropped, and IPv6 addresses
  // lose their brackets.
  const std::pair<String, std::vector<TUpdaterServer>> good[] = {
      {u"ftp.example.test", {{u"ftp.example.test", 2121}}},
      {u"a.test:21,b.test", {{u"a.test", 21}, {u"b.test", 2121}}},
      {u" a.test:990 , 192.0.2.7:65535 ", {{u"a.test", 990}, {u"192.0.2.7", 65535}}},
      {u"[::1],[2001:db8::7]:2121,[::ffff:192.0.2.1]:1",
       {{u"::1", 2121}, {u"2001:db8::7", 2121}, {u"::ffff:192.0.2.1", 1}}},
  };
  for (const auto& [text, servers] : good)
    EXPECT_EQ(ParseHostList(text, 2121, u"c.conf"), servers) << StringToUtf8(text);
  // The reverse direction puts the brackets back, since the address contains colons itself. The
  // port is written even when it equals the default used above.
  EXPECT_EQ(ServerText({u"::1", 21}), u"[::1]:21");
  EXPECT_EQ(ServerText({u"a.test", 2121}), u"a.test:2121");

  // An empty text counts as one empty entry, not as no servers, and a trailing comma adds an empty
  // entry 2. Ports 0 and 65536 lie just outside the range, and a plus sign is refused although
  // many number parsers accept it.
  const std::pair<String, std::string> bad[] = {
      {u"", "Entry 1 of the host list \"\" in \"c.conf\" is empty."},
      {u"a.test,,b.test", "Entry 2 of the host list"},
      {u"a.test,", "Entry 2 of the host list"},
      {u"a.test, ", "Entry 2 of the host list"},
      {u"a.test:", "The host \"a.test:\" in \"c.conf\" has no port after its colon."},
      {u"a.test:0", "has a port that is not a number from 1 to 65535"},
      {u"a.test:65536", "has a port that is not a number from 1 to 65535"},
      {u"a.test:+21", "has a port that is not a number"},
      {u"a.test:21x", "has a port that is not a number"},
      {u"::1", "write it in brackets"},
      {u"[::1", "opens a bracket it does not close"},
      {u"[a.test]:21", "is not an IPv6 address in brackets"},
      {u"[::1]21", "has something other than \":PORT\""},
      {u"a test", "is not a host name or IPv4 address"},
      {u"-a.test", "is not a host name or IPv4 address"},
      {u"a.test;rm", "is not a host name or IPv4 address"},
      {u"ftp.örnek.test", "is not a host name or IPv4 address"},
  };
  for (const auto& [text, message] : bad) {
    try {
      ParseHostList(text, 2121, u"c.conf");
      ADD_FAILURE() << "accepted: " << StringToUtf8(text);
    } catch (const EUpdaterConfigError& e) {
      EXPECT_NE(StringToUtf8(e.Message()).find(message), std::string::npos) << StringToUtf8(e.Message());
    }
  }
}

// The steps share one configuration file and build on each other: a refused run is checked against
// what the last successful run left there, so their order matters.
TEST_F(UpdaterConfigTest, CompanionWritesAConfigurationTheUpdaterReads) {
  std::string out;
  const std::string where = "--config '" + StringToUtf8(FConfig) + "'";
  const std::string ca = " --ca-file '" + StringToUtf8(kRoots) + "'";
  const std::string dn = " --publisher 'CN=VLK Test Publisher,O=VLK Test'";
  // The password arrives on standard input. Its line ending is removed, but the space inside it
  // must survive.
  ASSERT_EQ(RunTool(where + " --host 127.0.0.1 --port 2121 --user vlk" + dn + ca, "s3cret pass\n", out), 0) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_EQ(out.find("clear text"), std::string::npos) << out;
  TUpdaterConfig r = LoadUpdaterConfig(FConfig);
  EXPECT_EQ(r.Host, u"127.0.0.1");
  EXPECT_EQ(r.Port, 2121);
  EXPECT_EQ(r.Password, u"s3cret pass");
  EXPECT_EQ(r.Publisher, u"CN=VLK Test Publisher,O=VLK Test");
  EXPECT_EQ(r.Tls, uctRequire) << "TLS unless asked otherwise";

  ASSERT_EQ(RunTool(where + " --check", "", out), 0) << out;
  EXPECT_NE(out.find("Host: 127.0.0.1"), std::string::npos);
  EXPECT_NE(out.find("Server: 127.0.0.1:2121"), std::string::npos) << out;
  // The default is shown here although it is not written to the file.
  EXPECT_NE(out.find("NetworkTimeout: 60 s"), std::string::npos) << out;
  EXPECT_NE(out.find("TLS: require"), std::string::npos) << out;
  EXPECT_NE(out.find("Log: " + (FDir / "updater.log").string()), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos);

  // Without TLS the output says what that means for the password.
  const std::string pin = std::string(64, 'c');
  ASSERT_EQ(RunTool(where + " --host h --user u --no-tls --allow-sha1 --publisher-pin " + pin + ca, "pw\n", out), 0)
      << out;
  EXPECT_NE(out.find("sends the FTP password in clear text"), std::string::npos) << out;
  r = LoadUpdaterConfig(FConfig);
  EXPECT_EQ(r.Tls, uctNone);
  EXPECT_TRUE(r.AllowSHA1);
  EXPECT_EQ(r.PublisherPin, Utf8ToString(pin));
  // The publisher stored by the first run is gone: a new run replaces the configuration and does
  // not merge into it.
  EXPECT_TRUE(r.Publisher.empty());

  // The network time-out, given and checked.
  ASSERT_EQ(RunTool(where + " --host h --user u --network-timeout 15" + dn + ca, "pw\n", out), 0) << out;
  EXPECT_EQ(LoadUpdaterConfig(FConfig).NetworkTimeout, 15);
  ASSERT_EQ(RunTool(where + " --check", "", out), 0) << out;
  EXPECT_NE(out.find("NetworkTimeout: 15 s"), std::string::npos) << out;
  // Exit code 2 stands for arguments refused as such, like this range or a missing --ca-file. Code
  // 1 stands for values or files that fail the configuration checks.
  EXPECT_EQ(RunTool(where + " --host h --user u --network-timeout 0" + dn + ca, "pw\n", out), 2) << out;
  EXPECT_NE(out.find("from 1 to 3600"), std::string::npos) << out;
  EXPECT_EQ(LoadUpdaterConfig(FConfig).NetworkTimeout, 15) << "a refused value leaves the file alone";

  // Several servers, each listed by the check; a malformed list is refused
  // before the password is asked for, and the file stays as it was.
  ASSERT_EQ(RunTool(where + " --host 'a.test:2121,[::1]' --port 990 --user u" + dn + ca, "pw\n", out), 0) << out;
  ASSERT_EQ(RunTool(where + " --check", "", out), 0) << out;
  // --port serves entries without a port of their own, so a.test keeps 2121 and [::1] gets 990.
  EXPECT_NE(out.find("Server: a.test:2121\nServer: [::1]:990\n"), std::string::npos) << out;
  const std::string listed = Read(FConfig);
  EXPECT_EQ(RunTool(where + " --host 'a.test,,b.test' --user u" + dn + ca, "pw\n", out), 1) << out;
  // The parser names the source it was given, here the option instead of a file.
  EXPECT_NE(out.find("Entry 2 of the host list \"a.test,,b.test\" in \"--host\" is empty."), std::string::npos) << out;
  EXPECT_EQ(Read(FConfig), listed);

  // No roots, a bare common name, a password on the command line: refused outright.
  EXPECT_EQ(RunTool(where + " --host h --user u" + dn, "pw\n", out), 2) << out;
  EXPECT_EQ(RunTool(where + " --host h --user u --publisher 'VLK Test Publisher'" + ca, "pw\n", out), 1) << out;
  EXPECT_NE(out.find("not a whole distinguished name"), std::string::npos) << out;
  // Command lines can be seen by other users in process listings, so the option is not accepted as
  // a way to pass the password.
  EXPECT_EQ(RunTool(where + " --host h --user u --publisher p --password=s3cret", "", out), 2);
  // So is a key file others can read; the configuration stays as it was.
  std::string before = Read(FConfig);
  ASSERT_EQ(::chmod(StringToUtf8(FKey).c_str(), 0644), 0);
  // Writing needs the key to encrypt the password, so the key's mode has to be checked before the
  // configuration is touched.
  EXPECT_EQ(RunTool(where + " --host other --user u" + dn + ca, "pw\n", out), 1);
  EXPECT_NE(out.find("can be read by other users"), std::string::npos) << out;
  EXPECT_EQ(Read(FConfig), before);
}

}  // namespace
}  // namespace vlk
