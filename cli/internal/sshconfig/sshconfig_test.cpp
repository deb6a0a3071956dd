/*
 * Checks, byte by byte, the ssh client settings that Write, NameVMs, Refresh and Remove leave on
 * disk, and has the real ssh read some of them back. The settings sit in one marked block per
 * account in gorva.conf, which an Include line in config pulls in. The fixture points HOME at a
 * fresh folder before each of its tests, and an empty folder argument then means .ssh below it.
 * Most of these tests call write first, change something, and compare the file with the text from
 * block and withFolder. The last one starts twenty processes on the same folder.
 */
#include "sshconfig.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proc/proc.hpp"

namespace gorva::sshconfig {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that CR LF line ends reach the comparison unchanged. A missing file reads as
// an empty text, so a test that expects content fails there without an exception.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the whole content and makes the parent folders. The temporary stream closes at the end
// of the statement, so the bytes are in the file before the next line of the test runs.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The search goes on behind the inserted text, so "to" may contain "from": turning "\n" into
// "\r\n" steps over both new characters and does not find the same "\n" again. "from" must not be
// empty, as an empty text is found at every position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t i = 0; (i = text.find(from, i)) != std::string::npos; i += to.size()) text.replace(i, from.size(), to);
  return text;
}

// Follows links and keeps only the permission bits, without the file type. If stat fails, the
// check is recorded and the zeroed struct gives mode 0.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A temporary home folder that HOME points to for the test.
class SSHConfig : public ::testing::Test {
 protected:
  // Leaves the .ssh folder unmade on purpose: tests that need it call put or create it, and the
  // others show that Write makes it.
  void SetUp() override {
    std::random_device rd;
    // The temporary folder may itself be reached through a link. Key paths are written with links
    // resolved, so home has to be in resolved form too, or the expected texts would not match.
    home = fs::canonical(fs::temp_directory_path()) / ("gorva-ssh-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(home);
    // Stays unset when there was no HOME, so that TearDown can tell "unset" from "empty" and
    // restore exactly what was there.
    if (const char* h = std::getenv("HOME")) oldHome = h;
    ::setenv("HOME", home.c_str(), 1);
    ssh = home / ".ssh";
    key = (ssh / "id_ed25519").string();
  }
  void TearDown() override {
    if (oldHome)
      ::setenv("HOME", oldHome->c_str(), 1);
    else
      ::unsetenv("HOME");
    // The calls that take an error code do not throw, so a failed cleanup cannot turn a passed
    // test into a failed one. The owner's rights come first because a folder without them could
    // not be emptied.
    std::error_code ec;
    fs::permissions(home, fs::perms::owner_all, ec);
    fs::remove_all(home, ec);
  }

  // The block of the current form for the account, with @S@ for the SSH folder.
  std::string block(const std::string& account, const std::string& hostExtra = "",
                    const std::string& keyPath = "@S@/id_ed25519", const std::string& keyArg = "@S@/id_ed25519") {
    // Only @A@ is filled in here; @S@ stays for withFolder. hostExtra goes straight behind the
    // wildcard and so has to begin with a blank, as in " web1.acme.gorva.cloud". The key comes
    // twice because the two places are quoted differently: IdentityFile has it in double quotes,
    // ProxyCommand as a shell word, which stays bare for a plain path.
    return replaced("# >>> gorva account @A@: gorva login writes this block again\n"
                    "Host *.@A@.gorva.cloud" + hostExtra + "\n"
                    "    User gorva\n"
                    "    IdentityFile \"" + keyPath + "\"\n"
                    "    IdentitiesOnly yes\n"
                    "    UserKnownHostsFile \"@S@/gorva_known_hosts\"\n"
                    "    HostKeyAlias ssh.gorva.cloud\n"
                    "    StrictHostKeyChecking accept-new\n"
                    "    ServerAliveInterval 30\n"
                    "    ProxyCommand ssh -i " + keyArg + " -o IdentitiesOnly=yes -o "
                    "'UserKnownHostsFile=\"@S@/gorva_known_hosts\"' -o StrictHostKeyChecking=accept-new -o "
                    "AddKeysToAgent=yes -o LogLevel=ERROR gorva@ssh.gorva.cloud connect %h\n"
                    "    RemoteForward /tmp/gorva-clipboard.sock \"@S@/gorva_clipboard.sock\"\n"
                    "    PermitLocalCommand yes\n"
                    "    LocalCommand gorva clipboard serve 2>/dev/null\n"
                    "# <<< gorva account @A@\n",
                    "@A@", account);
  }
  std::string withFolder(const std::string& text) { return replaced(text, "@S@", ssh.string()); }

  // Uses the key field as it is at the time of the call, so a test can set another key path first.
  std::expected<std::string, std::string> write(const std::string& account, const Options& opts = {}) {
    return Write(account, "gorva.cloud", "ssh.gorva.cloud", key, "", opts);
  }

  fs::path managed() const { return ssh / "gorva.conf"; }
  fs::path config() const { return ssh / "config"; }

  // Effective settings of ssh for the host, as `ssh -G` prints them (no network).
  std::map<std::string, std::string> effective(const std::string& host) {
    // The config is named with -F because ssh looks for its default one in the home folder of the
    // user database, not in HOME. With -G it prints the settings and exits without connecting.
    proc::Outcome o = proc::Run({"ssh", {"-G", host, "-F", config().string()}, "", true, std::chrono::seconds(20)});
    EXPECT_TRUE(o.ok()) << o.err;
    std::map<std::string, std::string> out;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
      std::size_t blank = line.find(' ');
      // Splits at the first blank only, so a value such as the proxy command keeps its own blanks.
      // emplace keeps the first of several lines with the same keyword, and a keyword without a
      // value is left out.
      if (blank != std::string::npos) out.emplace(line.substr(0, blank), line.substr(blank + 1));
    }
    return out;
  }

  fs::path home, ssh;
  std::string key;
  std::optional<std::string> oldHome;
};

// Plain words stay bare and anything else goes into single quotes. An empty word needs the quotes,
// or the argument would vanish from the command line. A single quote cannot stand inside single
// quotes, so it's becomes 'it', then "'" in double quotes, then 's'.
TEST(Quote, ShellQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"IdentitiesOnly=yes", "IdentitiesOnly=yes"},
      {"gorva@ssh1.gorva.cloud", "gorva@ssh1.gorva.cloud"},
      {"/home/me/.ssh/id_ed25519", "/home/me/.ssh/id_ed25519"},
      {"a+b,c:d%e", "a+b,c:d%e"},
      {"UserKnownHostsFile=\"/h/k\"", "'UserKnownHostsFile=\"/h/k\"'"},
      {"/my keys/id", "'/my keys/id'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

TEST(Quote, WindowsQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"C:\\Users\\me\\id", "C:\\Users\\me\\id"},
      {"C:\\My Keys\\", "\"C:\\My Keys\\\\\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"x\\\"y", "\"x\\\\\\\"y\""},
      {"UserKnownHostsFile=\"C:/Users/me/.ssh/gorva_known_hosts\"",
       "\"UserKnownHostsFile=\\\"C:/Users/me/.ssh/gorva_known_hosts\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsQuote(c.in), c.want) << c.in;
}

// ssh expands percent signs in ProxyCommand, so the one in the key path k%1 is doubled, while %h
// stays for ssh to fill in with the host. The known hosts path is quoted twice: the inner double
// quotes are for ssh's own option parser, which splits at blanks, the outer ones for the shell.
// The last argument selects the Windows quoting.
TEST(Quote, ProxyCommand) {
  EXPECT_EQ(ProxyCommand("/h/.ssh/k%1", "ssh.gorva.cloud", "/h/.ssh/gorva_known_hosts", false),
            "ssh -i /h/.ssh/k%%1 -o IdentitiesOnly=yes -o 'UserKnownHostsFile=\"/h/.ssh/gorva_known_hosts\"' -o "
            "StrictHostKeyChecking=accept-new -o AddKeysToAgent=yes -o LogLevel=ERROR gorva@ssh.gorva.cloud connect %h");
  EXPECT_EQ(ProxyCommand("C:/Users/J Doe/.ssh/id", "gw", "C:/Users/J Doe/.ssh/gorva_known_hosts", true),
            "ssh -i \"C:/Users/J Doe/.ssh/id\" -o IdentitiesOnly=yes -o "
            "\"UserKnownHostsFile=\\\"C:/Users/J Doe/.ssh/gorva_known_hosts\\\"\" -o "
            "StrictHostKeyChecking=accept-new -o AddKeysToAgent=yes -o LogLevel=ERROR gorva@gw connect %h");
}

// The names end up in host lines and in a command line, so blanks, line ends, wildcards, shell
// characters, percent signs and a leading dash must all be refused. The case with a NUL gives its
// length of 3, since the literal would otherwise end after the "a".
TEST(Names, ValidName) {
  for (std::string ok : {"acme", "web-1", "a_b.c", "ssh1.gorva.cloud", "X9"}) EXPECT_TRUE(ValidName(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "-oProxyCommand=x", "a b", "a\tb", "web1\nProxyCommand evil", "a\rb", "a#b", "a*",
                          "a?", "a$b", "a;b", "a|b", "a&b", "a'b", "a\"b", "a\\b", "a`b`", std::string("a\0b", 3),
                          "a\x7f", "caf\xc3\xa9", "a/b", "a:b", "a%h"})
    EXPECT_FALSE(ValidName(bad)) << bad;
}

// The first check makes sure the folder is absent, so the modes seen below come from Write itself:
// 0700 for the folder and 0600 for both new files.
TEST_F(SSHConfig, OneTenantExactBytesAndModes) {
  ASSERT_FALSE(fs::exists(ssh));
  auto path = write("acme");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, managed().string());
  EXPECT_EQ(slurp(managed()), withFolder(block("acme")));
  EXPECT_EQ(slurp(config()), "Include ~/.ssh/gorva.conf\n");
  EXPECT_EQ(modeOf(ssh), 0700u);
  EXPECT_EQ(modeOf(managed()), 0600u);
  EXPECT_EQ(modeOf(config()), 0600u);
  EXPECT_EQ(Accounts(""), std::vector<std::string>{"acme"});
  EXPECT_EQ(Dir(), ssh.string());
}

TEST_F(SSHConfig, SeveralTenantsExactBytes) {
  put(managed(), "# my own settings\nHost mine\n    User me\n");
  ASSERT_TRUE(write("acme"));
  ASSERT_TRUE(write("beta"));
  std::string user = "# my own settings\nHost mine\n    User me\n";
  // One empty line parts the user's text from the first block and each block from the next.
  EXPECT_EQ(slurp(managed()), withFolder(user + "\n" + block("acme") + "\n" + block("beta")));
  EXPECT_EQ(Accounts(""), (std::vector<std::string>{"acme", "beta"}));

  // Rewriting acme keeps its VM names and moves it to the end; text between blocks survives.
  ASSERT_FALSE(NameVMs("acme", {"web2", "web1", "web2"}, "").err);
  std::string text = slurp(managed());
  put(managed(), replaced(text, "# <<< gorva account acme\n", "# <<< gorva account acme\n# between\n"));
  ASSERT_TRUE(write("acme"));
  // Write takes the old block out where it stood and appends the new one. The empty line that
  // stood before acme is still there in front of "# between", and beta is now the first block.
  EXPECT_EQ(slurp(managed()),
            withFolder(user + "\n# between\n\n" + block("beta") + "\n" +
                       block("acme", " web1.acme.gorva.cloud web2.acme.gorva.cloud")));
  EXPECT_EQ(Accounts(""), (std::vector<std::string>{"beta", "acme"}));
}

TEST_F(SSHConfig, WindowsBlockHasForwardSlashesAndNoClipboard) {
  fs::path folder = home / "Users\\me\\.ssh";
  // The windows option selects the Windows form on the system the test runs on. There a backslash
  // is an ordinary character in a file name, so the folder is one oddly named entry below home,
  // while the written text shows the same path with forward slashes.
  auto path = Write("acme", "gorva.cloud", "ssh.gorva.cloud", home.string() + "\\My Keys\\id", folder.string(),
                    Options{.windows = true});
  ASSERT_TRUE(path) << path.error();
  std::string h = home.string();
  EXPECT_EQ(slurp(folder / "gorva.conf"),
            "# >>> gorva account acme: gorva login writes this block again\n"
            "Host *.acme.gorva.cloud\n"
            "    User gorva\n"
            "    IdentityFile \"" + h + "/My Keys/id\"\n"
            "    IdentitiesOnly yes\n"
            "    UserKnownHostsFile \"" + h + "/Users/me/.ssh/gorva_known_hosts\"\n"
            "    HostKeyAlias ssh.gorva.cloud\n"
            "    StrictHostKeyChecking accept-new\n"
            "    ServerAliveInterval 30\n"
            "    ProxyCommand ssh -i \"" + h + "/My Keys/id\" -o IdentitiesOnly=yes -o \"UserKnownHostsFile=\\\"" + h +
            "/Users/me/.ssh/gorva_known_hosts\\\"\" -o StrictHostKeyChecking=accept-new -o AddKeysToAgent=yes -o "
            "LogLevel=ERROR gorva@ssh.gorva.cloud connect %h\n"
            "# <<< gorva account acme\n");
  // The Include line names the file below home with forward slashes.
  EXPECT_EQ(slurp(folder / "config"), "Include ~/Users/me/.ssh/gorva.conf\n");
  // Refresh in the same form changes nothing.
  std::string before = slurp(folder / "gorva.conf");
  // Refresh has to understand the Windows quoting it finds, with the blank in "My Keys", and come
  // to the same bytes again.
  ASSERT_TRUE(Refresh(folder.string(), Options{.windows = true}));
  EXPECT_EQ(slurp(folder / "gorva.conf"), before);
}

// The key is given as a link, and the block has to name the file behind it. Its name holds a
// percent sign, which ssh would take for the start of a token in both settings.
TEST_F(SSHConfig, KeyPathWithPercentAndLinks) {
  fs::create_directories(home / "keys");
  put(home / "keys" / "real%1", "key");
  fs::create_symlink(home / "keys" / "real%1", home / "link");
  key = (home / "link").string();
  ASSERT_TRUE(write("acme"));
  // The file real%1 appears as real%%1 in IdentityFile and in ProxyCommand alike.
  std::string real = (home / "keys").string() + "/real%%1";
  EXPECT_EQ(slurp(managed()), withFolder(block("acme", "", real, real)));
  // The %% reads back as one %, so a refresh keeps the block as it is.
  std::string before = slurp(managed());
  ASSERT_TRUE(Refresh(""));
  EXPECT_EQ(slurp(managed()), before);
}

// The key file k does not exist here, so the path has to become absolute without it. A relative
// one would depend on the folder in which ssh is started later.
TEST_F(SSHConfig, RelativeKeyPathBecomesAbsolute) {
  fs::path old = fs::current_path();
  fs::current_path(home);
  key = "k";
  auto w = write("acme");
  // Goes back before the assertion, because a failed ASSERT leaves the test at once and the
  // working folder is shared with the tests that run after it.
  fs::current_path(old);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(slurp(managed()), withFolder(block("acme", "", home.string() + "/k", home.string() + "/k")));
}

// Each argument is checked before anything is written. The messages show a line end as \n and a
// backslash as two, so a hostile name cannot break the error text into several lines either.
TEST_F(SSHConfig, RefusesWhatWouldBreakTheFile) {
  struct Case {
    std::string account, domain, gateway, key, want;
  } cases[] = {
      {"acme\n    ProxyCommand touch /tmp/pwned", "gorva.cloud", "gw", "/k",
       "not a valid host name: 'acme\\n    ProxyCommand touch /tmp/pwned'"},
      {"-oProxyCommand=x", "gorva.cloud", "gw", "/k", "not a valid host name: '-oProxyCommand=x'"},
      {"acme", "gorva.cloud #", "gw", "/k", "not a valid host name: 'gorva.cloud #'"},
      {"acme", "gorva.cloud", "gw;id", "/k", "not a valid host name: 'gw;id'"},
      {"acme", "gorva.cloud", "", "/k", "not a valid host name: ''"},
      {"acme", "gorva.cloud", "gw", "/my\"key",
       "OpenSSH cannot read the key path '/my\"key' or the SSH folder '@S@' in its settings: it holds a double "
       "quote, a backslash or a control character"},
      {"acme", "gorva.cloud", "gw", "/k\n    ProxyCommand x", "OpenSSH cannot read the key path '/k\\n    ProxyCommand x' "
       "or the SSH folder '@S@' in its settings: it holds a double quote, a backslash or a control character"},
      {"acme", "gorva.cloud", "gw", "/a\\", "OpenSSH cannot read the key path '/a\\\\' or the SSH folder '@S@' in its "
       "settings: it holds a double quote, a backslash or a control character"},
  };
  // The cases share one home, so a file left behind by one of them would also fail the checks of
  // those after it.
  for (const auto& c : cases) {
    auto w = Write(c.account, c.domain, c.gateway, c.key, "");
    ASSERT_FALSE(w) << c.account;
    EXPECT_EQ(w.error(), withFolder(c.want));
    EXPECT_FALSE(fs::exists(managed()));
    EXPECT_FALSE(fs::exists(config()));
  }
}

TEST_F(SSHConfig, RefreshWritesOnlyOnAChange) {
  ASSERT_TRUE(write("acme"));
  struct stat before {}, after {};
  ASSERT_EQ(::stat(managed().c_str(), &before), 0);
  ASSERT_TRUE(Refresh(""));
  ASSERT_EQ(::stat(managed().c_str(), &after), 0);
  // The inode would change if a new file were moved into place, and the time if the old one were
  // written over, so the two together show that Refresh did not write.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Current blocks with CR LF line ends are left alone; a Write makes the line ends LF.
  std::string lf = "user text\n\n" + withFolder(block("acme"));
  put(managed(), replaced(lf, "\n", "\r\n"));
  ASSERT_EQ(::stat(managed().c_str(), &before), 0);
  ASSERT_TRUE(Refresh(""));
  ASSERT_EQ(::stat(managed().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(managed()), replaced(lf, "\n", "\r\n"));
  ASSERT_TRUE(write("acme"));
  // The equal bytes also show that the empty line before the block is not added a second time when
  // Write replaces it.
  EXPECT_EQ(slurp(managed()), lf);

  // A missing file is nothing to do.
  fs::remove(managed());
  EXPECT_TRUE(Refresh(""));
  EXPECT_FALSE(fs::exists(managed()));
}

// Refresh gets no account data, so domain, gateway and key have to come out of the old block
// itself: from the wildcard, HostKeyAlias and IdentityFile. Of the further host names it keeps
// those below the account's domain, sorted, and drops other.example. The settings the old block
// lacked are added.
TEST_F(SSHConfig, RefreshBringsAnOlderBlockToTheCurrentForm) {
  std::string older = withFolder(
      "Host mine\n    User me\n\n"
      "# >>> gorva account acme: gorva login writes this block again\n"
      "Host *.acme.gorva.cloud web1.acme.gorva.cloud db.acme.gorva.cloud other.example\n"
      "    User gorva\n"
      "    IdentityFile \"@S@/id_ed25519\"\n"
      "    HostKeyAlias ssh.gorva.cloud\n"
      "    ProxyCommand ssh -i @S@/id_ed25519 gorva@ssh.gorva.cloud connect %h\n"
      "# <<< gorva account acme\n"
      "# after\n");
  put(managed(), older);
  put(config(), "Include ~/.ssh/gorva.conf\n");
  ASSERT_TRUE(Refresh(""));
  // Unlike Write, Refresh changes the block where it stands, so "# after" still follows it.
  EXPECT_EQ(slurp(managed()),
            withFolder("Host mine\n    User me\n\n" +
                       block("acme", " db.acme.gorva.cloud web1.acme.gorva.cloud") + "# after\n"));
  // put sets no mode of its own, so the file had 0644 before; the 0600 of a newly made file must
  // not replace it.
  EXPECT_EQ(modeOf(managed()), 0644u) << "the file keeps its mode";
  EXPECT_EQ(effective("db.acme.gorva.cloud")["userknownhostsfile"], (ssh / "gorva_known_hosts").string());
}

// The first five are not taken for blocks: no colon after the name, a blank in the name, a host
// line without the account's wildcard, no end marker, and a start marker in the middle of a line.
// The last three have valid markers and a valid host line, but a key or alias that cannot be read
// back.
TEST_F(SSHConfig, TextThatIsNoBlockIsLeftAlone) {
  std::string text = withFolder(
      "# >>> gorva account nocolon gorva login writes this block again\n"
      "Host *.nocolon.d\n    IdentityFile \"/k\"\n    HostKeyAlias g\n# <<< gorva account nocolon\n"
      "# >>> gorva account has blank: x\n"
      "Host *.has blank.d\n    IdentityFile \"/k\"\n    HostKeyAlias g\n# <<< gorva account has blank\n"
      "# >>> gorva account wrong: x\n"
      "Host wrong.d\n    IdentityFile \"/k\"\n    HostKeyAlias g\n# <<< gorva account wrong\n"
      "# >>> gorva account noend: x\n"
      "Host *.noend.d\n    IdentityFile \"/k\"\n    HostKeyAlias g\n"
      "see # >>> gorva account midline: x\n"
      "Host *.midline.d\n    IdentityFile \"/k\"\n    HostKeyAlias g\n# <<< gorva account midline\n"
      // Edited out of shape: kept whole, VM names included.
      "# >>> gorva account unquoted: x\n"
      "Host *.unquoted.d web1.unquoted.d\n    IdentityFile /k\n    HostKeyAlias g\n# <<< gorva account unquoted\n"
      "# >>> gorva account alias: x\n"
      "Host *.alias.d web1.alias.d\n    IdentityFile \"/k\"\n    HostKeyAlias g h\n# <<< gorva account alias\n"
      "# >>> gorva account nokey: x\n"
      "Host *.nokey.d web1.nokey.d\n    HostKeyAlias g\n# <<< gorva account nokey\n");
  put(managed(), text);
  // Markers and host line are enough to be listed here. Rewriting needs the key and the gateway as
  // well, which is why the same three are left untouched below.
  EXPECT_EQ(Accounts(""), (std::vector<std::string>{"unquoted", "alias", "nokey"}));
  ASSERT_TRUE(Refresh(""));
  EXPECT_EQ(slurp(managed()), text);
  for (std::string account : {"unquoted", "alias", "nokey"}) {
    // The empty list would normally drop the VM names. Here the block is reported as found, yet
    // web1 has to stay in it, as the comparison after the loop shows.
    Named n = NameVMs(account, {}, "");
    EXPECT_TRUE(n.found) << account;
    EXPECT_FALSE(n.err);
  }
  EXPECT_EQ(slurp(managed()), text);
}

// Without an end marker there is no telling how far the block went. Only the marker line goes,
// since cutting to the end of the file would take the user's own host with it.
TEST_F(SSHConfig, UnmatchedStartMarkerAloneIsDropped) {
  put(managed(),
      "# >>> gorva account acme: left from a crash\n"
      "Host mine\n    User me\n");
  ASSERT_TRUE(write("acme"));
  EXPECT_EQ(slurp(managed()), withFolder("Host mine\n    User me\n\n" + block("acme")));
}

TEST_F(SSHConfig, NameVMs) {
  ASSERT_TRUE(write("acme"));
  ASSERT_TRUE(write("beta"));
  // Of the six names two are not valid and are skipped without an error, and web2 comes twice,
  // which leaves db, web1 and web2 in sorted order.
  Named n = NameVMs("acme", {"web2", "web1", "web2", "web1\nProxyCommand evil", "-oProxyCommand=evil", "db"}, "");
  EXPECT_TRUE(n.found);
  EXPECT_FALSE(n.err);
  EXPECT_EQ(slurp(managed()),
            withFolder(block("acme", " db.acme.gorva.cloud web1.acme.gorva.cloud web2.acme.gorva.cloud") + "\n" +
                       block("beta")));
  EXPECT_EQ(slurp(managed()).find("evil"), std::string::npos);

  // No block for the account: nothing changes.
  std::string before = slurp(managed());
  n = NameVMs("gamma", {"x"}, "");
  EXPECT_FALSE(n.found);
  EXPECT_EQ(slurp(managed()), before);

  // The last VM went: the host line is the wildcard alone.
  n = NameVMs("acme", {}, "");
  EXPECT_TRUE(n.found);
  EXPECT_EQ(slurp(managed()), withFolder(block("acme") + "\n" + block("beta")));

  // No managed file: not found, no error, nothing made.
  fs::remove(managed());
  n = NameVMs("acme", {"web1"}, "");
  EXPECT_FALSE(n.found);
  EXPECT_FALSE(n.err);
  EXPECT_FALSE(fs::exists(managed()));
}

// The line has to come first: ssh takes the first value it finds for a setting, and an Include
// after a Host line would count for that host only.
TEST_F(SSHConfig, IncludeLine) {
  // Existing content: the line, an empty line, then the old bytes, CR LF kept.
  std::string old = "Host mine\r\n    User me\r\n";
  put(config(), old);
  fs::permissions(config(), fs::perms(0644));
  ASSERT_TRUE(write("acme"));
  EXPECT_EQ(slurp(config()), "Include ~/.ssh/gorva.conf\n\n" + old);
  EXPECT_EQ(modeOf(config()), 0644u);
  // Once only, also when the file holds the full-path form.
  ASSERT_TRUE(write("beta"));
  EXPECT_EQ(slurp(config()), "Include ~/.ssh/gorva.conf\n\n" + old);
  // Indentation, blanks at the end and a CR must not hide a line that is already there, or a
  // second one would be added.
  std::string full = "Host x\n  Include " + managed().string() + "  \r\n";
  put(config(), full);
  ASSERT_TRUE(write("acme"));
  EXPECT_EQ(slurp(config()), full);

  // Removing it gives the earlier bytes back.
  put(config(), "\n" + old);
  ASSERT_TRUE(write("acme"));
  EXPECT_EQ(slurp(config()), "Include ~/.ssh/gorva.conf\n\n\n" + old);
  Removed r = Remove("");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(slurp(config()), "\n" + old);
}

// Writing has to go through the link to the file behind it. Moving a new file onto the link's name
// would cut the user's config off from the folder it is kept in.
TEST_F(SSHConfig, IncludeLineKeepsALinkedConfig) {
  put(home / "dotfiles" / "ssh_config", "Host mine\n");
  fs::create_directories(ssh);
  fs::create_symlink(home / "dotfiles" / "ssh_config", config());
  ASSERT_TRUE(write("acme"));
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_EQ(slurp(home / "dotfiles" / "ssh_config"), "Include ~/.ssh/gorva.conf\n\nHost mine\n");
}

TEST_F(SSHConfig, RemoveTakesOutWhatGorvaAdded) {
  put(config(), "Host mine\r\n    User me\r\n");
  ASSERT_TRUE(write("acme"));
  // Stands in for the file that ssh fills when it first connects, since no connection is made
  // here.
  put(ssh / "gorva_known_hosts", "ssh.gorva.cloud ssh-ed25519 AAAA\n");
  Removed r = Remove("");
  EXPECT_FALSE(r.err);
  // The order counts too: config first, then gorva.conf, then the known hosts file.
  EXPECT_EQ(r.paths, (std::vector<std::string>{config().string(), managed().string(),
                                               (ssh / "gorva_known_hosts").string()}));
  EXPECT_EQ(slurp(config()), "Host mine\r\n    User me\r\n");
  EXPECT_FALSE(fs::exists(managed()));
  EXPECT_FALSE(fs::exists(ssh / "gorva_known_hosts"));

  // Nothing left to remove: no paths, no error.
  r = Remove("");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.paths.empty());
}

TEST_F(SSHConfig, RemoveKeepsTheUsersTextInTheManagedFile) {
  put(managed(), "# mine\nHost mine\n    User me\n");
  ASSERT_TRUE(write("acme"));
  ASSERT_TRUE(write("beta"));
  Removed r = Remove("");
  EXPECT_FALSE(r.err);
  // gorva.conf is listed although it still exists, because its blocks were taken out. There is no
  // known hosts file in this test, so no path is given for one.
  EXPECT_EQ(r.paths, (std::vector<std::string>{config().string(), managed().string()}));
  // The empty lines that parted the blocks go with them, so the user's text ends just as it did
  // before.
  EXPECT_EQ(slurp(managed()), "# mine\nHost mine\n    User me\n");
}

TEST_F(SSHConfig, UnreadableFilesAreErrorsAndNotOverwritten) {
  // A folder where the file should be exists but cannot be read as a file.
  fs::create_directories(managed());
  auto w = write("acme");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Is a directory");
  EXPECT_FALSE(fs::exists(config()));
  auto refreshed = Refresh("");
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), "Is a directory");
  EXPECT_EQ(NameVMs("acme", {}, "").err, "Is a directory");
  // Accounts has no way to report an error, so an unreadable file looks the same as one without
  // blocks.
  EXPECT_TRUE(Accounts("").empty());
  EXPECT_TRUE(fs::is_directory(managed()));
  fs::remove(managed());

  fs::create_directories(config());
  // Write makes gorva.conf before it reads config, so this call fails only after gorva.conf has
  // been written. The last check of the test relies on that file being there.
  w = write("acme");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(config()));
  Removed r = Remove("");
  EXPECT_EQ(r.err, "Is a directory");
  EXPECT_TRUE(r.paths.empty());
  EXPECT_TRUE(fs::exists(managed())) << "nothing else is done after the config cannot be read";
}

// A plain file has the folder's name, so the folder can neither be made nor used, and the system's
// own error text comes back.
TEST_F(SSHConfig, WriteFailsWhereTheFolderCannotBeMade) {
  put(ssh, "a file in the way");
  auto w = write("acme");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Not a directory");
}

// The other tests compare text; this one shows that ssh understands the quoting and finds the
// blocks through the Include line.
TEST_F(SSHConfig, SshReadsTheSettings) {
  put(config(), "Host mine\n    HostName mine.example\n");
  ASSERT_TRUE(write("acme"));
  ASSERT_TRUE(Write("beta", "gorva.cloud", "ssh2.gorva.cloud", key, ""));
  ASSERT_FALSE(NameVMs("acme", {"web1"}, "").err);
  std::string s = ssh.string();
  // ssh prints the proxy command with %h still in it. In gorva@@G@ the first @ belongs to the
  // login name and @G@ is replaced by the gateway.
  std::string proxy = "ssh -i " + s + "/id_ed25519 -o IdentitiesOnly=yes -o 'UserKnownHostsFile=\"" + s +
                      "/gorva_known_hosts\"' -o StrictHostKeyChecking=accept-new -o AddKeysToAgent=yes -o "
                      "LogLevel=ERROR gorva@@G@ connect %h";
  struct Case {
    std::string host, gateway;
  } cases[] = {{"web1.acme.gorva.cloud", "ssh.gorva.cloud"},
               {"any.acme.gorva.cloud", "ssh.gorva.cloud"},
               {"db.beta.gorva.cloud", "ssh2.gorva.cloud"}};
  for (const auto& c : cases) {
    auto got = effective(c.host);
    EXPECT_EQ(got["hostname"], c.host);
    EXPECT_EQ(got["user"], "gorva");
    EXPECT_EQ(got["proxycommand"], replaced(proxy, "@G@", c.gateway)) << c.host;
    EXPECT_EQ(got["identityfile"], s + "/id_ed25519");
    EXPECT_EQ(got["userknownhostsfile"], s + "/gorva_known_hosts");
    EXPECT_EQ(got["hostkeyalias"], c.gateway);
  }
  // The user's own hosts are untouched by the blocks.
  auto mine = effective("mine");
  EXPECT_EQ(mine["hostname"], "mine.example");
  EXPECT_EQ(mine.count("proxycommand"), 0u);
}

TEST_F(SSHConfig, HostileNamesNeverReachSsh) {
  ASSERT_TRUE(write("acme"));
  EXPECT_FALSE(Write("acme\nHost *\n    ProxyCommand touch " + (home / "pwned").string(), "gorva.cloud", "gw", key, ""));
  EXPECT_FALSE(Write("acme", "gorva.cloud", "-oProxyCommand=touch", key, ""));
  // The two bad names are skipped without an error, so the valid web1 in the same list is still
  // written.
  ASSERT_FALSE(NameVMs("acme", {"web1\nProxyCommand touch /tmp/pwned", "-oProxyCommand=touch", "web1"}, "").err);
  // other.example belongs to no account, so it would show a "Host *" that had slipped into the
  // file.
  for (std::string host : {"web1.acme.gorva.cloud", "other.example"}) {
    auto got = effective(host);
    std::string proxy = got.count("proxycommand") ? got["proxycommand"] : "";
    EXPECT_EQ(proxy.find("touch"), std::string::npos) << host;
  }
  for (const fs::path& p : {managed(), config()}) EXPECT_EQ(slurp(p).find("touch"), std::string::npos) << p;
}

// Uses separate processes, not just threads, because different runs of the program can meet on the
// same files. They share five accounts: runs 2, 7, 12 and 17 all write t2, so both different
// blocks and the same block are contended.
TEST_F(SSHConfig, TwentyProcessesAtOnce) {
  std::string user = "Host mine\n    User me\n";
  put(config(), user);
  std::vector<proc::Outcome> outcomes(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own element of a vector that already has its full size, so no
      // lock is needed. i is captured by value because the loop goes on changing it.
      outcomes[i] = proc::Run({SSHCONFIG_RACE, {home.string(), "t" + std::to_string(i % 5), key}, "", true,
                               std::chrono::seconds(60)});
    });
  for (auto& t : threads) t.join();
  for (const auto& o : outcomes) EXPECT_TRUE(o.ok()) << o.err << (o.timedOut ? " (timed out)" : "");

  EXPECT_EQ(slurp(config()), "Include ~/.ssh/gorva.conf\n\n" + user);
  std::string text = slurp(managed());
  std::vector<std::string> accounts = Accounts("");
  ASSERT_FALSE(accounts.empty());
  std::size_t starts = 0, ends = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Counts the markers in the raw text. A torn or doubled block would make these numbers differ
    // from the accounts that Accounts can read.
    starts += line.starts_with("# >>> gorva account ");
    ends += line.starts_with("# <<< gorva account ");
  }
  EXPECT_EQ(starts, accounts.size()) << text;
  EXPECT_EQ(ends, accounts.size()) << text;
  std::set<std::string> unique(accounts.begin(), accounts.end());
  EXPECT_EQ(unique.size(), accounts.size()) << text;
  ASSERT_TRUE(Refresh(""));
  EXPECT_EQ(slurp(managed()), text) << "every block is in the current form";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(ssh)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"config", "gorva.conf"})) << "no temporary file is left";
}

}  // namespace
}  // namespace gorva::sshconfig
