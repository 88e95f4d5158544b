// The open connections of one bridge, so that stopping the bridge ends every one of them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/io/stream.h"

namespace kyr::bridge {

// The connections of one bridged pair, gathered as they open: closing the peer closes each.
class Peer {
 public:
  // False when the peer is closed already; `conn` is then closed here.
  bool Attach(engine::ConnPtr conn);
  void Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<engine::ConnPtr> conns_;
};

class PeerSet {
 public:
  // A new peer in the set, or null once the set is closed.
  std::shared_ptr<Peer> Open();
  void Remove(const std::shared_ptr<Peer>& peer);
  // Closes every peer and refuses new ones.
  void CloseAll();
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Peer>> peers_;
};

}  // namespace kyr::bridge
