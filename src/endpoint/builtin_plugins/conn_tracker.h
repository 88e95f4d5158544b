// The streams a plug-in is serving, so that closing the plug-in ends every one of them.
#pragma once

#include <mutex>
#include <unordered_map>

#include "engine/io/stream.h"

namespace kyr::endpoint::builtin_plugins {

// Like a gate: once closed it refuses new streams, and closing closes those it holds.
class ConnTracker {
 public:
  // Holds `stream` for the guard's lifetime. A guard made after CloseAll holds nothing and
  // tests false; the caller then closes the stream itself.
  class Guard {
   public:
    Guard(ConnTracker& tracker, engine::StreamPtr stream);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    explicit operator bool() const { return stream_ != nullptr; }

   private:
    ConnTracker& tracker_;
    const engine::Stream* stream_ = nullptr;
  };

  // Refuses new streams and closes every held one. Safe from any thread, any number of times.
  void CloseAll();

 private:
  bool add(engine::StreamPtr stream);
  void remove(const engine::Stream* stream);

  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<const engine::Stream*, engine::StreamPtr> streams_;
};

}  // namespace kyr::endpoint::builtin_plugins
