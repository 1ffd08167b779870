// A test PKI and a Config pointing at its client files, for the client's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/client.h"
#include "support/fake_write_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ivra::api {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { pki_ = testing::TestPki::create(dir_.path()); }

  config::Config configFor(const std::string& base) const {
    config::Config c;
    c.WriteBaseURL = base;
    c.CAPath = pki_.caCert;
    c.CertPath = pki_.clientCert;
    c.KeyPath = pki_.clientKey;
    return c;
  }

  std::shared_ptr<const Client> clientFor(const std::string& base, const Timing& t = {}) const {
    auto c = Client::New(configFor(base), t);
    if (!c) ADD_FAILURE() << c.error().message();
    return c ? *c : nullptr;
  }

  // A running fake write-server and a client for it.
  void startServer(const Timing& t = {}) {
    server_ = std::make_unique<testing::FakeWriteServer>(pki_);
    client_ = clientFor(server_->baseURL(), t);
  }

  testing::TempDir dir_;
  testing::TestPki pki_;
  std::unique_ptr<testing::FakeWriteServer> server_;
  std::shared_ptr<const Client> client_;
};

}  // namespace ivra::api
