/*
 * Runs Enroll against a fake HTTPS server and checks both directions of the exchange: the exact
 * bytes posted to /api/enroll, and how replies turn into a Bundle or an error text. The fixture
 * starts the server and computes the fingerprint of its certificate, which each call through
 * enrollWith hands to Enroll. Tests set a canned reply before calling, because the request is
 * answered during the call.
 */
#include "enroll/enroll.h"

#include "cert_helpers.h"
#include "fixture.h"

namespace ivra::testing {
namespace {

using enroll::Bundle;
using enroll::Enroll;

constexpr const char* kCsr =
    "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";

class EnrollTest : public EnrollServerTest {
 protected:
  // Both initializers use pki from the base fixture, which is constructed before these members.
  std::unique_ptr<FakeWriteServer> server = serve(pki.serverCert, pki.serverKey);
  std::string fingerprint = referenceFingerprint(pki.serverCert);

  Result<Bundle> enrollWith(const std::vector<std::string>& paths) {
    // The password carries a quote, angle brackets and an ampersand so that the body check covers
    // their escaping.
    return Enroll(server->baseURL(), fingerprint, "admin", "pa\"ss<&>", "WS01", "10.0.0.5", kCsr,
                  paths);
  }
};

TEST_F(EnrollTest, RequestIsCompactJsonWithMembersInKeyOrder) {
  struct Case {
    std::vector<std::string> paths;
    std::string wantPaths;
  } cases[] = {
      {{}, "null"},
      {{"C:\\Users"}, R"(["C:\\Users"])"},
      {{"D:\\Data", "E:\\Photos"}, R"(["D:\\Data","E:\\Photos"])"},
  };
  // One reply serves all three passes, and each pass sends one request, so request(i) belongs to
  // cases[i].
  server->reply("POST", "/api/enroll", Reply::json(R"({"ok":true})"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].wantPaths);
    auto b = enrollWith(cases[i].paths);
    ASSERT_TRUE(b.ok()) << b.error().message();

    RecordedRequest req = server->request(i);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/enroll");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // With an Expect header, a client may hold back the body until the server sends an interim
    // reply.
    EXPECT_FALSE(req.hasHeader("Expect"));
    EXPECT_EQ(
        req.body,
        R"({"allowedIp":"10.0.0.5","backupPaths":)" + cases[i].wantPaths +
            R"(,"csrPem":"-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n",)"
            R"("hostname":"WS01","password":"pa\"ss\u003c\u0026\u003e","username":"admin"})");
  }
}

// Only the body decides; the status code is there for the error text alone.
TEST_F(EnrollTest, ReplyIsJudgedByItsBody) {
  // The extra member "other" shows that unknown fields do not spoil an accepted reply.
  const std::string accepted =
      R"({"ok":true,"clientId":"c-17","certPem":"CERT\n","caPem":"CA\n",)"
      R"("repoUrl":"rest:https://127.0.0.1:8443/c-17","repoNs":"ns-17","other":[1,2]})";
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>\n";
  // A body that reads as one object, or null, without a true ok gives "enroll rejected: " plus its
  // error text, possibly empty. Anything else gives "enroll: ", the status line and the body
  // unchanged; {"ok":"true"} lands there because its ok is a string.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantError;  // empty: enrolled
  } cases[] = {
      {"accepted", 200, accepted, ""},
      {"accepted under 403", 403, accepted, ""},
      {"accepted, white space after", 200, accepted + " \r\n\t", ""},
      {"rejected under 500", 500, R"({"ok":false,"error":"invalid credentials"})",
       "enroll rejected: invalid credentials"},
      {"rejected under 200", 200, R"({"ok":false,"error":"host exists"})",
       "enroll rejected: host exists"},
      {"empty object", 200, "{}", "enroll rejected: "},
      {"null", 200, "null", "enroll rejected: "},
      {"error text without ok", 200, R"({"error":"x"})", "enroll rejected: x"},
      {"HTML page", 502, html, "enroll: 502 Bad Gateway: " + html},
      {"empty body", 200, "", "enroll: 200 OK: "},
      {"an array", 200, "[1]", "enroll: 200 OK: [1]"},
      {"a string", 201, R"("ok")", R"(enroll: 201 Created: "ok")"},
      {"a second value after the first", 200, R"({"ok":true} {"ok":false})",
       R"(enroll: 200 OK: {"ok":true} {"ok":false})"},
      {"ok of the wrong type", 200, R"({"ok":"true"})", R"(enroll: 200 OK: {"ok":"true"})"},
      {"cut short", 200, R"({"ok":true,"clientId":"c)",
       R"(enroll: 200 OK: {"ok":true,"clientId":"c)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply of the previous case for the same route.
    server->reply("POST", "/api/enroll", Reply::json(c.body, c.status));
    auto b = enrollWith({});
    if (c.wantError.empty()) {
      ASSERT_TRUE(b.ok()) << b.error().message();
      EXPECT_TRUE(b->OK);
      EXPECT_EQ(b->ClientID, "c-17");
      EXPECT_EQ(b->CertPem, "CERT\n");
      EXPECT_EQ(b->CaPem, "CA\n");
      EXPECT_EQ(b->RepoURL, "rest:https://127.0.0.1:8443/c-17");
      EXPECT_EQ(b->RepoNs, "ns-17");
    } else {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().message(), c.wantError);
    }
  }
}

TEST_F(EnrollTest, MalformedUrlIsAnErrorNamingIt) {
  // Port 99999 exceeds the maximum of 65535, so the call fails without reaching the fake server.
  auto b = Enroll("https://127.0.0.1:99999", fingerprint, "admin", "pw", "WS01", "", kCsr, {});
  ASSERT_FALSE(b.ok());
  // Only the start of the message is fixed; the reason after it may vary.
  EXPECT_EQ(b.error().message().rfind("POST https://127.0.0.1:99999/api/enroll: ", 0), 0u)
      << b.error().message();
}

}  // namespace
}  // namespace ivra::testing
