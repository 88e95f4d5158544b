// Visitors are the clients of secret proxies. The agent defines none, so the manager only keeps
// the definitions it is given and forgets them on close.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kyr::engine::control {

// A visitor definition; this build carries them but never starts one.
struct VisitorConf;
using VisitorConfMap = std::map<std::string, std::shared_ptr<const VisitorConf>>;

class VisitorManager {
 public:
  void Reload(VisitorConfMap cfgs);
  void Close();
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  VisitorConfMap cfgs_;
  bool closed_ = false;
};

}  // namespace kyr::engine::control
