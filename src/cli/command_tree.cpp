/*
 * Declares the program's commands as data and ties each to its run function and flag variables.
 * BuildCommandTree returns the tree by value, with flag targets that point into the
 * CommandContext; the parser writes through those pointers and the run functions read the values
 * back from the context, which must therefore outlive the tree and stay in place.
 * AddBuiltinCommands comes second, because help and completion keep a pointer to the root and walk
 * it when they run. Both steps have to be done before a command line is parsed.
 */
#include "cli/command_tree.h"

#include <initializer_list>
#include <utility>

#include "cli/account_commands.h"
#include "cli/completion.h"
#include "cli/config_file.h"
#include "cli/help_text.h"
#include "cli/printer.h"
#include "cli/runner_commands.h"
#include "kyr/build_settings.h"

namespace kyr::cli {
namespace {

using Example = std::pair<std::vector<std::string>, std::string>;  // comment lines, command line

// Examples are separated by empty lines; every line is indented by two blanks.
std::string examples(std::initializer_list<Example> list) {
  // Two entries {{"a"}, "x"} and {{"b"}, "y"} give "  # a\n  x\n\n  # b\n  y". The text ends
  // without a newline, so the help output decides what follows it.
  std::string out;
  for (const auto& [comments, command] : list) {
    // `out` is empty only before the first entry, so the blank line appears between examples and
    // not ahead of them.
    if (!out.empty()) out += "\n\n";
    for (const auto& comment : comments) out += "  # " + comment + "\n";
    out += "  " + command;
  }
  return out;
}

// The angle brackets are a placeholder for the reader of the help text; the result is not a URL to
// connect to.
std::string publicUrl() { return std::string("https://<subdomain>.") + settings::kBaseDomain; }

// The target has to be a bool* for the flag to count as a switch in the declared tree. The parser
// recognises the name "help" before it looks at the target and binds a variable of its own, so
// sharing one static among the commands mixes nothing up. It is static because the returned spec
// outlives this call.
FlagSpec helpFlag(const std::string& use) {
  static bool unused = false;  // replaced by the parser with a per-command switch
  return FlagSpec{.name = "help", .short_name = 'h', .help = "help for " + use, .target = &unused};
}

CommandSpec bindCommand(CommandContext& context) {
  // The help strings are assembled once, when the tree is built, and stored in the spec; `url` and
  // `fixed` are needed only until the return.
  const std::string url = publicUrl();
  const std::string fixed = " --local-address 127.0.0.1:8081";
  BindFlags& f = context.bind;
  return CommandSpec{
      .use = "bind",
      .short_text = "Binds a remote tcp port (via url) into to the localhost",
      .example = examples({
          {{"bind to a specific port on 127.0.0.1 interface in localhost"}, "keloway bind " + url + fixed},
          {{"bind to a specific port to all the available interfaces in localhost"},
           "keloway bind " + url + " --local-address 0.0.0.0:8081"},
          {{"bind to a random localhost port"}, "keloway bind " + url},
          {{"insecure on ssl certificate"}, "keloway bind https://<subdomain>.<custom domain>\t--insecure"},
          {{"with native authentication"}, "keloway bind " + url + fixed + " --username <user> --password <password>"},
          {{"with basic authentication"},
           "keloway bind " + url + fixed + " --username <user> --password <password> --basic-auth"},
          {{"with authentication token"}, "keloway bind " + url + fixed + " --token <token>"},
      }),
      .args = ArgRule::kExactlyOne,
      .run = RunBind,
      .flags = {
          {.name = "local-address", .short_name = 'l', .help = "localhost interface and port details",
           .target = &f.local_address, .default_text = f.local_address},
          {.name = "token-key", .help = "Token key used in query parameter", .target = &f.token_key,
           .default_text = f.token_key},
          {.name = "token", .help = "Authentication token", .target = &f.token},
          {.name = "username", .short_name = 'u', .help = "Username to login in the public url", .target = &f.username},
          {.name = "password", .short_name = 'p', .help = "Password to login in the public url", .target = &f.password},
          {.name = "basic-auth",
           .help = "Works with username and password, if supplied, uses basic authentication. otherwise keloway "
                   "native authentication will be used",
           .target = &f.basic_auth},
          {.name = "insecure", .help = "If supplied, the local service certificate verification will be skipped",
           .target = &f.insecure},
      }};
}

CommandSpec publishCommand(CommandContext& context) {
  // Shared by two examples: the basic authentication one is this same line with " --basic-auth"
  // appended.
  const std::string native = "keloway publish http://localhost:8080 --username <user> --password <password>";
  // `headers` is a vector, which makes --header repeatable: the parser takes one value per
  // occurrence, so --header=host=a --header=referer=b stores "host=a" and "referer=b" in that
  // order.
  PublishFlags& f = context.publish;
  return CommandSpec{
      .use = "publish",
      .short_text = "Publishes a server(http, https, file, tcp) and returns public url",
      .example = examples({
          {{"simple with http service"}, "keloway publish http://localhost:8080"},
          {{"http remote server on different host on the network"}, "keloway publish http://192.168.0.21:8080"},
          {{"with self signed local https service"}, "keloway publish https://localhost:8443 --insecure"},
          {{"with keloway native authentication"}, native},
          {{"with basic authentication"}, native + " --basic-auth"},
          {{"rewrite host header "}, "keloway publish https://localhost:8443 --header=host=<host name>"},
          {{"rewrite multiple headers"},
           "keloway publish https://localhost:8443 --header=host=<host name> --header=referer=http://<host name>"},
          {{"file browser"}, "keloway publish file:///tmp"},
          {{"enable token based authentication",
            "to access the published service from the other end, every request must carry the token, as in " +
                publicUrl() + "?kyr-token=<token>"},
           "keloway publish https://localhost:8443 --token <token>"},
      }),
      .args = ArgRule::kExactlyOne,
      .run = RunPublish,
      .flags = {
          {.name = "header", .help = "Headers will be supplied into the local service call", .target = &f.headers},
          {.name = "token", .help = "Token to login in the public url", .target = &f.token},
          {.name = "username", .short_name = 'u', .help = "Username to login in the public url", .target = &f.username},
          {.name = "password", .short_name = 'p', .help = "Password to login in the public url", .target = &f.password},
          {.name = "basic-auth",
           .help = "Works with username and password, if supplied, enables basic authentication. otherwise keloway "
                   "native authentication page will be served",
           .target = &f.basic_auth},
          {.name = "insecure", .help = "If supplied, the local service certificate verification will be skipped",
           .target = &f.insecure},
          {.name = "inspect", .help = "If supplied, request and response will be recorded", .target = &f.inspect},
      }};
}

CommandSpec loginCommand(CommandContext& context) {
  // The values land in LoginFlags and not in agent_auth, which keeps its contents until RunLogin
  // copies them over. Since email and token are marked required, RunCommandLine rejects the line
  // before RunLogin when either is absent; a left-out agent name stays empty.
  LoginFlags& f = context.login;
  return CommandSpec{
      .use = "login",
      .short_text = "Authenticate with keloway console server and keeps the credentials in the config file.",
      .example = examples({
          {{"with agent name"}, "keloway login --email <e-mail> --token <agent token> --agent-name dev"},
          {{"without agent name, can be used to publish service on single line execution with your plan "
            "limitations"},
           "keloway login --email <e-mail> --token <agent token>"},
      }),
      .run = RunLogin,
      .flags = {
          {.name = "agent-name", .help = "Name of the agent", .target = &f.agent_name},
          {.name = "email", .help = "Registered email address", .target = &f.email, .required = true},
          {.name = "token", .help = "Token to login into keloway console server", .target = &f.token, .required = true},
      }};
}

CommandSpec completionCommand(const CommandSpec* root) {
  // The parent has no run function, so "keloway completion" alone prints its help, which leads the
  // user to the shells below it.
  CommandSpec completion{.use = "completion",
                         .short_text = "Generate the autocompletion script for the specified shell"};
  for (std::string_view shell : kCompletionShells) {
    // The lambda captures `shell` and `root` by value because it runs long after this loop and
    // function have ended. It reads the tree only when called, so the script is made from the
    // finished tree, including commands and help flags added after this point.
    completion.children.push_back(CommandSpec{
        .use = std::string(shell),
        .short_text = "Generate the autocompletion script for " + std::string(shell),
        .run = [root, shell](CommandContext& context, const std::vector<std::string>&) {
          context.Out() << CompletionScript(*root, shell);
          context.Out().flush();
        }});
  }
  return completion;
}

// Follows command words (and aliases) from the root; null when a word names no command.
const CommandSpec* findCommand(const CommandSpec& root, const std::vector<std::string>& words, CommandPath& path) {
  // Resets whatever the caller passed in. With no words the loop is skipped and the root itself is
  // the result, so "keloway help" prints the root's help.
  path = {&root};
  const CommandSpec* current = &root;
  for (const auto& word : words) {
    const CommandSpec* next = nullptr;
    for (const auto& child : current->children) {
      // The words "get", "zones" lead to the path root, get, zone, since "zones" is an alias. The
      // loop does not stop at a match, so names and aliases among siblings need to be unique; of
      // two matches the later would win.
      if (child.use == word || std::ranges::find(child.aliases, word) != child.aliases.end()) next = &child;
    }
    // On this exit `path` still holds the commands matched so far, so callers should use it only
    // when the result is not null.
    if (next == nullptr) return nullptr;
    // The path stores pointers into the `children` vectors, which stay valid only while no command
    // is added to or removed from them.
    path.push_back(next);
    current = next;
  }
  return current;
}

// Keeps the default kAny rule, so a topic may have several words, one for each level of the tree.
CommandSpec helpCommand(const CommandSpec* root) {
  return CommandSpec{
      .use = "help",
      .short_text = "Help about any command",
      .run = [root](CommandContext& context, const std::vector<std::string>& args) {
        CommandPath path;
        if (findCommand(*root, args, path) == nullptr) {
          std::string topic;
          // Joins the words with single blanks for the message: "foo" and "bar" become "foo bar".
          for (const auto& arg : args) topic += (topic.empty() ? "" : " ") + arg;
          // An unknown topic is answered on the normal output with the root's usage, and the
          // command still ends as a success.
          context.Out() << "Unknown help topic [" << topic << "]\n" << UsageText({root});
        } else {
          context.Out() << HelpText(path);
        }
        context.Out().flush();
      }};
}

}  // namespace

CommandSpec BuildCommandTree(CommandContext& context) {
  // As with the commands' own flags, the targets point into the context, and the default shown for
  // --output is read from it here, before parsing. These three flags are persistent, so they are
  // also valid on the commands below the root.
  GlobalFlags& g = context.global;
  // The root has no run function, so the bare program name prints the help.
  CommandSpec root{
      .use = "keloway",
      .short_text = std::string("keloway is the agent of keloway console server (") + settings::kConsoleUrl + ")",
      .flags = {
          {.name = "config", .short_name = 'c',
           .help = std::string("config file (default is $HOME/") + kConfigDirName + "/" + kConfigFileStem + "." +
                   kConfigFileExtension + ")",
           .target = &g.config, .persistent = true},
          {.name = "output", .short_name = 'o', .help = "output format. options: yaml, json, console",
           .target = &g.output, .default_text = g.output, .persistent = true},
          {.name = "pretty", .help = "JSON pretty print", .target = &g.pretty, .persistent = true},
      }};

  // "get" and "set" only group their children: without a run function each prints its help when no
  // resource is named.
  CommandSpec get{.use = "get", .short_text = "Display one or many resource"};
  get.children.push_back(CommandSpec{.use = "zone",
                                     .aliases = {"zones"},
                                     .short_text = "List the available zones",
                                     .example = "  keloway list zone",
                                     .run = RunGetZone});
  CommandSpec set{.use = "set", .short_text = "Configure a resource"};
  // kExactlyOne is what lets RunSetZone read its first argument without a check of its own, so the
  // rule and that function have to change together.
  set.children.push_back(CommandSpec{.use = "zone",
                                     .short_text = "Update your default zone",
                                     .example = examples({{{"sets the default zone as ind-blr"}, "keloway set zone ind-blr"}}),
                                     .args = ArgRule::kExactlyOne,
                                     .run = RunSetZone});

  root.children.push_back(bindCommand(context));
  // The group is moved in with its child attached; `get` must not be used after this, and the same
  // holds for `set` below.
  root.children.push_back(std::move(get));
  root.children.push_back(std::move(set));
  // No argument rule is given, so kAny applies: extra words after "info" are accepted, and RunInfo
  // ignores them.
  root.children.push_back(
      CommandSpec{.use = "info", .short_text = "Prints configured agent information", .run = RunInfo});
  root.children.push_back(loginCommand(context));
  root.children.push_back(CommandSpec{
      .use = "logout",
      .short_text = "Log out from the server, removes the credentials from the config file",
      .example = examples({{{"logout from the server"}, "keloway logout"}}),
      .run = RunLogout});
  root.children.push_back(CommandSpec{.use = "plan",
                                      .short_text = "Prints plan and balance information",
                                      .example = "  keloway plan",
                                      .run = RunPlan});
  root.children.push_back(publishCommand(context));
  root.children.push_back(CommandSpec{
      .use = "start",
      .short_text = "Starts the agent, takes endpoint configuration details from the keloway console server",
      .run = RunStart});
  // --force is stored in the context's update flags, from where RunUpdate hands it to
  // console::Update.
  root.children.push_back(CommandSpec{
      .use = "update",
      .short_text = "Updates keloway to the latest version",
      .example = "  keloway update",
      .run = RunUpdate,
      .flags = {{.name = "force", .help = "Force the update process", .target = &context.update.force,
                 .persistent = true}}});
  root.children.push_back(
      CommandSpec{.use = "version", .short_text = "Prints version information", .run = RunVersion});
  root.children.push_back(CommandSpec{
      .use = "zone", .short_text = "Prints the current zone", .example = "  keloway zone", .run = RunZone});
  // Help and completion are still absent here: a pointer to this local `root` would not follow the
  // value into the caller's variable.
  return root;
}

// The help and completion commands refer to the finished tree, so they are added once the
// tree has its final address.
void AddBuiltinCommands(CommandSpec& root) {
  // Both commands keep `&root`, so the caller must not move, copy from and discard, or destroy
  // this object while the tree is in use. Growing root.children is harmless to that pointer,
  // because it refers to the root and not to one of its children.
  root.children.push_back(helpCommand(&root));
  root.children.push_back(completionCommand(&root));
  // Every command answers -h/--help.
  auto addHelp = [](auto& self, CommandSpec& command) -> void {
    // The flag is added per command rather than once as a persistent one, so that its text can
    // name the command, as in "help for zone". The lambda receives itself as `self` because it
    // cannot call itself by name, and its stated void return type is needed for that recursive
    // call to compile.
    command.flags.push_back(helpFlag(command.use));
    for (auto& child : command.children) self(self, child);
  };
  // Runs last so that help, completion and the shell commands under it get the flag too. A second
  // call of AddBuiltinCommands on the same tree would add these commands and flags twice.
  addHelp(addHelp, root);
}

}  // namespace kyr::cli
