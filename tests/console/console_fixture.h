// A development server shared by the tests of one suite, trusted through SSL_CERT_FILE.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "console/client.h"
#include "support/devserver_fixture.h"

namespace kyr::console {

class ConsoleServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::DevServer(KYR_DEVSERVER_BINARY, nlohmann::json::object());
    ca_env_ = new test::ScopedEnv("SSL_CERT_FILE", server_->CaFile().string());
  }
  static void TearDownTestSuite() {
    delete ca_env_;
    delete server_;
  }

  test::DevServer& Server() { return *server_; }

  // A client bound to `credentials_`, which a test may change between requests.
  Client MakeClient(std::chrono::milliseconds timeout = Client::kTimeout) {
    return Client([this] { return credentials_; }, JsonHttpClient::GetClient(false, timeout), server_->BaseUrl(),
                  server_->BaseUrl());
  }

  // The last logged request whose target starts with `prefix`, or null.
  nlohmann::json LastRequest(const std::string& prefix) {
    auto requests = server_->Requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
      if ((*it)["target"].get<std::string>().starts_with(prefix)) return *it;
    return nullptr;
  }
  std::size_t CountRequests(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : server_->Requests()) n += r["target"].get<std::string>().starts_with(prefix);
    return n;
  }

  Credentials credentials_{"office", "me@example.com", "tok", "in-blr"};

 private:
  static inline test::DevServer* server_ = nullptr;
  static inline test::ScopedEnv* ca_env_ = nullptr;
};

}  // namespace kyr::console
