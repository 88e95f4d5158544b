// One development server per suite, standing in for the geolocation service.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/devserver_fixture.h"

namespace kyr::agent {

class GeoServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::DevServer(KYR_DEVSERVER_BINARY, nlohmann::json::object());
    ca_env_ = new test::ScopedEnv("SSL_CERT_FILE", server_->CaFile().string());
    geo_env_ = new test::ScopedEnv("KELOWAY_GEO_URL", server_->BaseUrl());
  }
  static void TearDownTestSuite() {
    delete geo_env_;
    delete ca_env_;
    delete server_;
  }

  // Makes GET /json answer with `reply` ({"status", "body", "contentType", "delayMs"}).
  static void AnswerLocation(const nlohmann::json& reply) {
    server_->SetScenario({{"responses", {{"GET /json", reply}}}});
  }

 private:
  static inline test::DevServer* server_ = nullptr;
  static inline test::ScopedEnv* ca_env_ = nullptr;
  static inline test::ScopedEnv* geo_env_ = nullptr;
};

}  // namespace kyr::agent
