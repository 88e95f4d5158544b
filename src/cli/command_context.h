// The state a command line works on: the standard streams, one variable per flag, the loaded
// credentials and where they are stored. One instance lives for the whole run of the program.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cli/agent_auth.h"

namespace kyr::console {
class Client;
}

namespace kyr::cli {

struct IOStreams {
  std::istream* In = nullptr;
  std::ostream* Out = nullptr;
  std::ostream* ErrOut = nullptr;
};

struct GlobalFlags {
  std::string config;
  std::string output = "console";
  bool pretty = false;
};

struct LoginFlags {
  std::string agent_name;
  std::string email;
  std::string token;
};

struct BindFlags {
  std::string local_address = "127.0.0.1:0";
  std::string token_key = "kyr-token";
  std::string token;
  std::string username;
  std::string password;
  bool basic_auth = false;
  bool insecure = false;
};

struct PublishFlags {
  std::vector<std::string> headers;  // name=value, in command-line order
  std::string token;
  std::string username;
  std::string password;
  bool basic_auth = false;
  bool insecure = false;
  bool inspect = false;
};

struct UpdateFlags {
  bool force = false;
};

struct CommandContext {
  IOStreams streams;
  GlobalFlags global;
  LoginFlags login;
  BindFlags bind;
  PublishFlags publish;
  UpdateFlags update;

  AgentAuth agent_auth;
  std::filesystem::path config_path;

  // The console client, bound to `agent_auth`: every request reads the credentials as they
  // are at that moment. Built on first use so that commands which never reach the console
  // do not pay for the HTTP stack; may be set beforehand to point elsewhere.
  std::shared_ptr<const console::Client> console;
  const console::Client& Console();

  std::ostream& Out() const { return *streams.Out; }
  std::ostream& ErrOut() const { return *streams.ErrOut; }
};

using RunFunction = std::function<void(CommandContext&, const std::vector<std::string>& args)>;

}  // namespace kyr::cli
