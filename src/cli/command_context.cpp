/*
 * Creates the console client with a callback that decodes the stored token, or passes it on
 * unchanged when decoding fails.
 */
#include "cli/command_context.h"

#include "console/client.h"

namespace kyr::cli {

const console::Client& CommandContext::Console() {
  if (!console) {
    // The callback holds `this`, so the context must not move or die before the client's last
    // request.
    console = std::make_shared<console::Client>([this] {
      auto token = GetPassword(agent_auth);
      return console::Credentials{agent_auth.AgentName, agent_auth.Email, token ? *token : agent_auth.Token,
                                  agent_auth.Zone};
    });
  }
  return *console;
}

}  // namespace kyr::cli
