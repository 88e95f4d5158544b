// Encode and decode cost of one message frame, next to the JSON library's own dump and
// parse of the same body as the reference measured in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "engine/msg/codec.h"

namespace {

using namespace kyr::engine::msg;

Message sampleLogin() {
  return Login{.Version = "0.45.0", .Os = "linux", .Arch = "amd64", .PrivilegeKey = "47a54eb2b471fafd861fd25fc0bc5027",
               .Timestamp = 1700000000, .RunID = "a1b2c3d4e5f60708",
               .Metas = {{"agent_id", "7d1c2a"}, {"location", "Berlin, DE"}, {"lan_ip", "192.168.1.20"},
                         {"wan_ip", "203.0.113.7"}, {"version", "1.0.0"}},
               .PoolCount = 1};
}

Message sampleNewProxy() {
  return NewProxy{.ProxyName = "web.http", .ProxyType = "http", .UseEncryption = true, .UseCompression = true,
                  .Metas = {{"owner", "demo"}}, .CustomDomains = {"app.example.com"}, .SubDomain = "demo-7d1c2a",
                  .Locations = {"/"}, .Headers = {{"X-From-Where", "keloway"}}};
}

Message samplePing() { return Ping{}; }

void encode(benchmark::State& state, Message (*make)()) {
  Message message = make();
  for (auto _ : state) {
    auto frame = Pack(message);
    benchmark::DoNotOptimize(frame);
  }
}

void decode(benchmark::State& state, Message (*make)()) {
  std::string frame = Pack(make()).value();
  auto bytes = std::as_bytes(std::span(frame));
  for (auto _ : state) {
    auto message = ReadMsg(bytes);
    benchmark::DoNotOptimize(message);
  }
}

// Reference: the JSON library alone on the same body text, no records, no escaping rules.
void referenceDumpParse(benchmark::State& state, Message (*make)()) {
  std::string body = EncodeBody(make());
  nlohmann::json value = nlohmann::json::parse(body);
  for (auto _ : state) {
    std::string text = value.dump();
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
}

BENCHMARK_CAPTURE(encode, Login, sampleLogin);
BENCHMARK_CAPTURE(decode, Login, sampleLogin);
BENCHMARK_CAPTURE(referenceDumpParse, Login, sampleLogin);
BENCHMARK_CAPTURE(encode, NewProxy, sampleNewProxy);
BENCHMARK_CAPTURE(decode, NewProxy, sampleNewProxy);
BENCHMARK_CAPTURE(referenceDumpParse, NewProxy, sampleNewProxy);
BENCHMARK_CAPTURE(encode, Ping, samplePing);
BENCHMARK_CAPTURE(decode, Ping, samplePing);
BENCHMARK_CAPTURE(referenceDumpParse, Ping, samplePing);

}  // namespace

BENCHMARK_MAIN();
