/*
 * Keeps track of open connections so that a stop also reaches those still being set up. Peer and
 * PeerSet each guard a list and a closed flag with one mutex; once the flag is set, latecomers are
 * refused.
 */
#include "bridge/peer_set.h"

#include <algorithm>

namespace kyr::bridge {

bool Peer::Attach(engine::ConnPtr conn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      conns_.push_back(std::move(conn));
      return true;
    }
  }
  (void)conn->Close();
  return false;
}

void Peer::Close() {
  std::vector<engine::ConnPtr> conns;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conns.swap(conns_);
  }
  // Runs on the swapped-out list, after the lock is released.
  for (auto& conn : conns) (void)conn->Close();
}

std::shared_ptr<Peer> PeerSet::Open() {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  return peers_.emplace_back(std::make_shared<Peer>());
}

void PeerSet::Remove(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(mu_);
  // Does nothing when CloseAll has already emptied the list.
  std::erase(peers_, peer);
}

void PeerSet::CloseAll() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    peers.swap(peers_);
  }
  for (auto& peer : peers) peer->Close();
}

std::size_t PeerSet::Size() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

}  // namespace kyr::bridge
