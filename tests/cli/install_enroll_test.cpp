// install against an in-process enrollment server: what it refuses in the server's reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/commands.h"
#include "support/fake_write_server.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "util/json.h"

namespace ivra::cli {
namespace {

using testing::FakeWriteServer;
using testing::Reply;

TEST(InstallEnrollment, RefusesAWriteServerReachedOverPlainHttp) {
  testing::TempDir tmp;
  auto pki = testing::TestPki::create(tmp.path());
  FakeWriteServer server(FakeWriteServer::Options{pki.serverCert, pki.serverKey, "", false});
  server.reply("GET", "/api/identity",
               Reply::json(R"({"product":"ivra-kestle","version":"3.2.1"})"));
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
    EXPECT_FALSE(std::filesystem::exists(programData + "/Ivra")) << "nothing is written";
  }
}

}  // namespace
}  // namespace ivra::cli
