// The run function of `bind`: a local TCP port whose connections reach a published TCP
// service over WebSocket.
#include <boost/url/parse.hpp>
#include <algorithm>
#include <thread>

#include "bridge/ws2tcp.h"
#include "cli/printer.h"
#include "cli/runner_commands.h"

namespace kyr::cli {

void RunBind(CommandContext& context, const std::vector<std::string>& args) {
  const std::string& text = args.at(0);
  auto url = boost::urls::parse_uri_reference(text);
  if (!url) {
    PrintfErrorAndExit(&context.ErrOut(), "error: parse \"%s\": invalid URL: %s", text.c_str(),
                       url.error().message().c_str());
  }

  const BindFlags& f = context.bind;
  bridge::ws2tcp::Settings settings{.url = *url,
                                    .insecure = f.insecure,
                                    .localAddress = f.local_address,
                                    .token = f.token,
                                    .tokenKey = f.token_key,
                                    .basicAuth = f.basic_auth,
                                    .username = f.username,
                                    .password = f.password};
  asio::io_context ioc;
  Error error;
  asio::co_spawn(ioc, bridge::ws2tcp::Start(std::move(settings), {.out = &context.Out(), .log = &context.ErrOut()}),
                 [&](std::exception_ptr e, Error result) {
                   error = e ? Error("unexpected failure") : std::move(result);
                   ioc.stop();
                 });
  // The bridge returns only when its listener fails; until then the copies share the threads.
  std::vector<std::thread> threads;
  unsigned count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < count; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  PrintfErrorAndExit(&context.ErrOut(), "error on starting local tcp-websocket bridge server, error:%s",
                     error.Text().c_str());
}

}  // namespace kyr::cli
