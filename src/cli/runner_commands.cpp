/*
 * Connects the command line to the start and publish steps. Each command builds a runner, wraps it
 * with the context in a world and blocks in its steps until they return, after which both objects
 * are torn down.
 */
#include "cli/runner_commands.h"

#include "cli/process_world.h"
#include "cli/publish_command.h"
#include "cli/runner.h"
#include "cli/start_command.h"

namespace kyr::cli {

void RunStart(CommandContext& context, const std::vector<std::string>&) {
  Runner runner;
  ProcessWorld world(context, runner);
  StartAgent(world, &context.ErrOut());
}

void RunPublish(CommandContext& context, const std::vector<std::string>& args) {
  // The session's record lives as long as the process, like the tunnel that reads it.
  static freeTierConfigStruct session;
  // Declared before the world, which refers to it, so it is destroyed after the world.
  Runner runner;
  ProcessWorld world(context, runner);
  // An empty `args` makes `at` throw; login needs both the email and the token.
  PublishRequest request{
      .argument = args.at(0),
      .flags = context.publish,
      .logged_in = !context.agent_auth.Email.empty() && !context.agent_auth.Token.empty(),
      .output = {.out = &context.Out(), .err = &context.ErrOut(), .format = context.global.output,
                 .pretty = context.global.pretty},
  };
  PublishLocalUrl(world, request, session);
}

}  // namespace kyr::cli
