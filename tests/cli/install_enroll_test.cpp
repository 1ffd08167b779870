// install against an in-process enrollment server: what it refuses in the server's reply.
#include <absl/strings/ascii.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/commands.h"
#include "cli/install.h"
#include "platform/fs.h"
#include "support/fake_write_server.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "util/json.h"

namespace ivra::cli {
namespace {

using testing::FakeWriteServer;
using testing::Reply;

// An enrollment peer with the test PKI's server certificate that names itself IVRA Kestle 3.2.1
// and refuses every enrollment with "denied" until a test answers otherwise.
struct EnrollPeer {
  EnrollPeer() {
    server.reply("GET", "/api/identity",
                 Reply::json(R"({"product":"ivra-kestle","version":"3.2.1"})"));
    server.reply("POST", "/api/enroll", Reply::json(R"({"ok":false,"error":"denied"})"));
  }
  // Not below /tmp: the service is refused a data directory below a folder others may write.
  testing::TempDir tmp{testing::kRootOnlyParent};
  testing::TestPki pki = testing::TestPki::create(tmp.path());
  FakeWriteServer server{FakeWriteServer::Options{pki.serverCert, pki.serverKey, "", false}};
};

TEST(InstallEnrollment, RefusesAWriteServerReachedOverPlainHttp) {
  EnrollPeer peer;
  auto& [tmp, pki, server] = peer;
  const std::string cert = testing::readText(pki.clientCert);
  const std::string ca = testing::readText(pki.caCert);
  for (const char* repo : {"rest:http://127.0.0.1:9/c-1/", "rest:ftp://127.0.0.1/c-1/", "rest:"}) {
    SCOPED_TRACE(repo);
    json::Value body = json::Value::object();
    body["ok"] = true;
    body["clientId"] = "c-1";
    body["certPem"] = cert;
    body["caPem"] = ca;
    body["repoUrl"] = repo;
    server.reply("POST", "/api/enroll", Reply::json(json::encode(body)));

    const std::string programData = tmp.path() + "/pd";
    testing::ScopedEnv env("ProgramData", programData);
    std::istringstream in;
    std::ostringstream out, err;
    Console console{in, out, err};
    Status st = cmdInstall({"--server", server.baseURL(), "--yes", "--username", "admin",
                            "--password", "pw", "--no-service"},
                           console);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("enrollment reply refused: write-server URL"),
              std::string::npos)
        << st.error().message();
    // The withdrawal would have to go the same way: the error names what stays on the server.
    EXPECT_TRUE(st.error().message().ends_with("; client c-1 stays registered on the server " +
                                               server.baseURL() + ": remove it there"))
        << st.error().message();
    EXPECT_FALSE(std::filesystem::exists(programData + "/Ivra")) << "nothing is written";
  }
}

// A reply within the enrollment's own limit can still make an agent.json beyond the limit the
// agent loads back (the repository URL is kept twice): install refuses it before writing
// anything, instead of reporting an enrollment every later command would call "not enrolled",
// and withdraws it; here the withdrawal fails too (the reply's certificate is not for this
// machine's key) and the warning names the client left registered.
TEST(InstallEnrollment, NeverSavesAnAgentJsonItCannotLoadBack) {
  EnrollPeer peer;
  auto& [tmp, pki, server] = peer;
  json::Value body = json::Value::object();
  body["ok"] = true;
  body["clientId"] = "c-1";
  body["certPem"] = testing::readText(pki.clientCert);
  body["caPem"] = testing::readText(pki.caCert);
  body["repoUrl"] = "rest:https://127.0.0.1:9/" + std::string(600 << 10, 'a');
  const std::string reply = json::encode(body);
  ASSERT_LT(reply.size(), std::size_t{1} << 20);
  server.reply("POST", "/api/enroll", Reply::json(reply));

  const std::string programData = tmp.path() + "/pd";
  testing::ScopedEnv env("ProgramData", programData);
  std::istringstream in;
  std::ostringstream out, err;
  Console console{in, out, err};
  Status st = cmdInstall({"--server", server.baseURL(), "--yes", "--username", "admin",
                          "--password", "pw", "--no-service"},
                         console);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("the enrollment reply would make an agent.json of "))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(" bytes, more than the 1048576 the agent reads back"))
      << st.error().message();
  EXPECT_NE(out.str().find("Install failed: withdrawing the enrollment\u2026\n"),
            std::string::npos);
  EXPECT_TRUE(
      err.str().ends_with("warning: server deregistration failed: load client cert/key: "
                          "private key does not match public key; client c-1 stays "
                          "registered on the server " +
                          server.baseURL() + ": remove it there\n"))
      << err.str();
  EXPECT_FALSE(std::filesystem::exists(programData + "/Ivra")) << "nothing is written";
}

// Standard input and password files are read with a bound: input without end (/dev/zero) or an
// answer beyond 64 KiB ends install with an error saying so, before the server hears of the
// machine, instead of filling the memory.
TEST(InstallInput, IsReadWithABound) {
  EnrollPeer peer;
  auto& [tmp, pki, server] = peer;
  testing::ScopedEnv programData("ProgramData", tmp.path() + "/pd");
  const std::string longLine(70000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // "/dev/zero": that device
    std::string error;
  } cases[] = {
      {"a password file without end",
       {"--server", server.baseURL(), "--yes", "--password-file", "/dev/zero"},
       "",
       "cannot read the password file: read /dev/zero: file larger than 65536 bytes"},
      {"a password on standard input beyond the bound",
       {"--server", server.baseURL(), "--yes", "--password-file", "-"},
       "admin\n" + longLine,
       "password file - (standard input): more than 65536 bytes"},
      {"a password on standard input in many lines",
       {"--server", server.baseURL(), "--yes", "--password-file", "-"},
       "admin\n" + std::string(40000, '\n') + std::string(40000, '\n'),
       "password file - (standard input): more than 65536 bytes"},
      {"an answer from /dev/zero",
       {},
       "/dev/zero",
       "standard input: an answer longer than 65536 bytes"},
      {"a trust answer beyond the bound",
       {"--server", server.baseURL()},
       longLine + "\n",
       "standard input: an answer longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ifstream zero("/dev/zero", std::ios::binary);
    std::istringstream text(c.input);
    std::istream& in = c.input == "/dev/zero" ? static_cast<std::istream&>(zero) : text;
    std::ostringstream out, err;
    Console console{in, out, err};
    const std::size_t before = server.requestCount();
    std::vector<std::string> args = c.args;
    args.push_back("--no-service");  // the test binary is no program to register
    Status st = cmdInstall(args, console);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    const auto reqs = server.requests();
    for (std::size_t i = before; i < reqs.size(); ++i) EXPECT_NE(reqs[i].path, "/api/enroll");
  }
}

// The administrator's password given ahead of its question, each way: the one given reaches the
// enrollment request as it was written (a file or standard input loses one line end), --password
// alone warns that other users see it, and a second way, a file that cannot be read or holds
// nothing fail with the file's name before anything is sent.
TEST(InstallPassword, EachWayReachesTheServerAndOnlyOneIsTaken) {
  EnrollPeer peer;
  auto& [tmp, pki, server] = peer;
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(tmp.file(name), std::ios::binary) << text;
    std::filesystem::permissions(
        tmp.file(name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return tmp.file(name);
  };
  const std::string plain = file("plain", "s3cret\n");
  const std::string crlf = file("crlf", " s3 cret \r\n");
  const std::string twoEnds = file("two-ends", "line1\n\n");
  const std::string empty = file("empty", "");
  const std::string lineEnd = file("line-end", "\r\n");
  const std::string missing = tmp.file("missing");
  const char* kRejected = "enroll rejected: denied";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* env;        // IVRA_ADMIN_PASSWORD; nullptr: unset
    std::string moreInput;  // standard input after the user name's answer
    std::string sent;       // the password the server got; "" when nothing was sent
    std::string error;
    bool warned;
  } cases[] = {
      {"flag", {"--password", "pw 1"}, nullptr, "", "pw 1", kRejected, true},
      {"file", {"--password-file", plain}, nullptr, "", "s3cret", kRejected, false},
      {"file with CRLF, blanks kept",
       {"--password-file=" + crlf},
       nullptr,
       "",
       " s3 cret ",
       kRejected,
       false},
      {"one line end dropped",
       {"--password-file", twoEnds},
       nullptr,
       "",
       "line1\n",
       kRejected,
       false},
      {"standard input after the answers",
       {"--password-file", "-"},
       nullptr,
       "s3cret\n",
       "s3cret",
       kRejected,
       false},
      {"variable", {}, "s3cret", "", "s3cret", kRejected, false},
      {"empty values count as not given",
       {"--password=", "--password-file", plain},
       "",
       "",
       "s3cret",
       kRejected,
       false},
      {"flag and variable",
       {"--password", "a"},
       "b",
       "",
       "",
       "the admin password was given 2 ways (--password, IVRA_ADMIN_PASSWORD); give it one way "
       "only",
       false},
      {"all three",
       {"--password", "a", "--password-file", plain},
       "b",
       "",
       "",
       "the admin password was given 3 ways (--password, --password-file, IVRA_ADMIN_PASSWORD); "
       "give it one way only",
       false},
      {"missing file",
       {"--password-file", missing},
       nullptr,
       "",
       "",
       "cannot read the password file: open " + missing + ": no such file or directory",
       false},
      {"empty file",
       {"--password-file", empty},
       nullptr,
       "",
       "",
       "password file " + empty + " is empty",
       false},
      {"a line end alone",
       {"--password-file", lineEnd},
       nullptr,
       "",
       "",
       "password file " + lineEnd + " is empty",
       false},
      {"nothing on standard input",
       {"--password-file", "-"},
       nullptr,
       "",
       "",
       "password file - (standard input) is empty",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env(kPasswordEnv, c.env);
    testing::ScopedEnv programData("ProgramData", tmp.path() + "/pd");
    std::vector<std::string> args{"--server", server.baseURL(), "--yes", "--no-service"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::istringstream in("admin\n" + c.moreInput);
    std::ostringstream out, err;
    Console console{in, out, err};
    const std::size_t before = server.requestCount();

    Status st = cmdInstall(args, console);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(err.str(), c.warned ? kPasswordFlagWarning : "");
    if (c.env != nullptr && !c.sent.empty() && c.sent == c.env) {
      EXPECT_EQ(platform::getEnv(kPasswordEnv), "") << "programs install starts would inherit it";
    }
    std::vector<testing::RecordedRequest> sent = server.requests();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.sent.empty()) {
      for (const auto& r : sent) EXPECT_NE(r.path, "/api/enroll");
      continue;
    }
    ASSERT_EQ(sent.size(), 2u);
    auto body = json::decodeWhole(sent[1].body);
    ASSERT_TRUE(body.ok()) << sent[1].body;
    EXPECT_EQ((*body)["username"], "admin");
    EXPECT_EQ((*body)["password"], c.sent);
    EXPECT_EQ(out.str().find(c.sent), std::string::npos) << "the password is never shown";
  }

  // A password file others may read is used, with a warning naming its mode.
  const std::string shared = file("shared", "s3cret\n");
  std::filesystem::permissions(
      shared, std::filesystem::perms::group_read | std::filesystem::perms::others_read,
      std::filesystem::perm_options::add);
  testing::ScopedEnv programData("ProgramData", tmp.path() + "/pd");
  std::istringstream in("admin\n");
  std::ostringstream out, err;
  Console console{in, out, err};
  Status st = cmdInstall(
      {"--server", server.baseURL(), "--yes", "--no-service", "--password-file", shared}, console);
  EXPECT_EQ(st.error().message(), kRejected);
  EXPECT_EQ(err.str(), "warning: the password file " + shared +
                           " may be read by other users (mode 0644); make it readable by its "
                           "owner only (chmod 600)\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/pd/Ivra"));
}

// What a server says and what the administrator typed reach the console as text: a version that
// returns to the line start and erases it cannot hide the fingerprint line or show a false one,
// and no refusal or address can split the error line or carry a terminal control.
TEST(InstallHostileTexts, ShowAsOneLineOfText) {
  EnrollPeer peer;
  auto& [tmp, pki, server] = peer;
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing::closedPort());
  struct Case {
    const char* name;
    std::string identity;
    std::string enrollError;
    std::vector<std::string> args;
    std::vector<std::string> outLines;  // split at every line feed; "*": the real fingerprint
    std::string err;                    // how standard error begins
  } cases[] = {
      {"a version hiding the fingerprint",
       R"({"product":"ivra-kestle","version":"3.2\r\u001b[2KTLS certificate fingerprint )"
       R"((SHA-256): 0000\n"})",
       "",
       {"--server", server.baseURL()},
       {R"(Server: IVRA Kestle 3.2\r\x1b[2KTLS certificate fingerprint (SHA-256): 0000\n)", "*",
        "Trust this server? [y/N]: "},
       "error: aborted by operator\n"},
      {"a refusal forging a log line",
       R"({"product":"ivra-kestle","version":"3.2.1"})",
       "denied\n2026/01/01 00:00:00 enrolled\u001b[1A\u009b2K",
       {"--server", server.baseURL(), "--yes", "--username", "admin"},
       {"Server: IVRA Kestle 3.2.1", "*", "Enrolling\u2026", ""},
       R"(error: enroll rejected: denied\n2026/01/01 00:00:00 enrolled\x1b[1A\u009b2K)"
       "\n"},
      {"an address with a line break",
       R"({"product":"ivra-kestle"})",
       "",
       {"--server", closed + "/x\nerror: none"},
       {""},
       "error: cannot reach server " + closed + "/x\\nerror: none: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("GET", "/api/identity", Reply::json(c.identity));
    json::Value refusal = json::Value::object();
    refusal["ok"] = false;
    refusal["error"] = c.enrollError;
    server.reply("POST", "/api/enroll", Reply::json(json::encode(refusal)));
    testing::ScopedEnv programData("ProgramData", tmp.path() + "/pd");
    testing::ScopedEnv env(kPasswordEnv, "pw");
    std::istringstream in("n\n");
    std::ostringstream out, err;
    Console console{in, out, err};
    std::vector<std::string> args{"install", "--no-service"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(dispatch(args, console), 1);

    std::vector<std::string> lines(1);
    for (char ch : out.str()) {
      if (ch == '\n') {
        lines.emplace_back();
      } else {
        lines.back() += ch;
      }
    }
    ASSERT_EQ(lines.size(), c.outLines.size()) << out.str();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.outLines[i] == "*") {
        const std::string label = "TLS certificate fingerprint (SHA-256): ";
        EXPECT_EQ(lines[i].substr(0, label.size()), label);
        EXPECT_EQ(lines[i].find_first_not_of("0123456789abcdef", label.size()), std::string::npos);
        EXPECT_EQ(lines[i].size(), label.size() + 64) << lines[i];
      } else {
        EXPECT_EQ(lines[i], c.outLines[i]);
      }
    }
    const std::string errText = err.str();
    EXPECT_EQ(errText.substr(0, c.err.size()), c.err);
    EXPECT_EQ(std::count(errText.begin(), errText.end(), '\n'), 1) << errText;
    for (const std::string& text : {out.str(), errText}) {
      for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F)) << "control byte " << int{b};
      }
    }
  }
}

// Unattended and still pinned: --fingerprint takes the place of the trust question. The one the
// server shows (given with colons and capitals too) enrolls without asking; another ends install
// naming both before the credentials leave the machine; a malformed one before any contact.
TEST(InstallFingerprint, TrustsOnlyTheGivenCertificate) {
  EnrollPeer peer;
  auto& [tmp, pki, server] = peer;
  // The fingerprint install shows, read from its own first line.
  std::string real;
  {
    testing::ScopedEnv programData("ProgramData", tmp.path() + "/pd");
    std::istringstream in("n\n");
    std::ostringstream out, err;
    Console console{in, out, err};
    (void)cmdInstall(
        {"--server", server.baseURL(), "--username", "a", "--password", "p", "--no-service"},
        console);
    const std::string label = "TLS certificate fingerprint (SHA-256): ";
    auto at = out.str().find(label);
    ASSERT_NE(at, std::string::npos) << out.str();
    real = out.str().substr(at + label.size(), 64);
  }
  std::string shouting;
  for (std::size_t i = 0; i < real.size(); i += 2) {
    if (i > 0) shouting += ':';
    shouting += absl::AsciiStrToUpper(real.substr(i, 2));
  }
  std::string other = real;
  other[0] = other[0] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string given;
    std::string error;  // "" for the enrollment's own refusal, which proves the request went
    bool contacted;     // whether the identity was fetched
  } cases[] = {
      {"the shown one", real, "enroll rejected: denied", true},
      {"with colons and capitals", shouting, "enroll rejected: denied", true},
      {"another", other,
       "the server's certificate fingerprint " + real +
           " is not the one given with --fingerprint (" + other + ")",
       true},
      {"too short", real.substr(1),
       "--fingerprint: expected the SHA-256 fingerprint as 64 hexadecimal digits, got \"" +
           real.substr(1) + "\"",
       false},
      {"not hexadecimal", "z" + real.substr(1),
       "--fingerprint: expected the SHA-256 fingerprint as 64 hexadecimal digits, got \"z" +
           real.substr(1) + "\"",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    testing::ScopedEnv programData("ProgramData", tmp.path() + "/pd");
    std::istringstream in;  // no answer to any question: none may be asked
    std::ostringstream out, err;
    Console console{in, out, err};
    Status st = cmdInstall({"--server", server.baseURL(), "--fingerprint", c.given, "--username",
                            "admin", "--password", "pw", "--no-service"},
                           console);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(out.str().find("Trust this server?"), std::string::npos) << out.str();
    const auto reqs = server.requests();
    std::size_t enrolls = 0;
    for (std::size_t i = before; i < reqs.size(); ++i) enrolls += reqs[i].path == "/api/enroll";
    EXPECT_EQ(reqs.size() > before, c.contacted);
    EXPECT_EQ(enrolls, c.error == "enroll rejected: denied" ? 1u : 0u);
  }
}

// install's exit status tells an installer whether undoing is its business: 1 before the data
// directory was made or adopted (nothing of this machine changed, and a refused folder may be
// another account's), 3 after it.
TEST(InstallExitStatus, SaysWhetherTheDataDirectoryWasPrepared) {
  EnrollPeer peer;
  auto& [tmp, pki, server] = peer;
  const struct {
    const char* name;
    const char* repo;
    bool stateIsAFile;  // what install writes into the state folder then fails
    int status;
  } cases[] = {
      {"refused before anything is written", "rest:http://127.0.0.1:9/c-1/", false, 1},
      {"failing once the data directory is there", "rest:https://127.0.0.1:9/c-1/", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value body = json::Value::object();
    body["ok"] = true;
    body["clientId"] = "c-1";
    body["certPem"] = testing::readText(pki.clientCert);
    body["caPem"] = testing::readText(pki.caCert);
    body["repoUrl"] = c.repo;
    server.reply("POST", "/api/enroll", Reply::json(json::encode(body)));
    const std::string programData = tmp.path() + "/pd-" + std::to_string(c.status);
    if (c.stateIsAFile) {
      ASSERT_TRUE(platform::makeDirs(programData + "/Ivra/Agent", 0755).ok());
      ASSERT_TRUE(platform::writeFile(programData + "/Ivra/Agent/state", "", 0600).ok());
    }
    testing::ScopedEnv env("ProgramData", programData);
    testing::ScopedEnv password(kPasswordEnv, "pw");
    std::istringstream in;
    std::ostringstream out, err;
    Console console{in, out, err};
    EXPECT_EQ(dispatch({"install", "--server", server.baseURL(), "--yes", "--username", "admin",
                        "--no-service"},
                       console),
              c.status);
    EXPECT_NE(err.str().find("error: "), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace ivra::cli
