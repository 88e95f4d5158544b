/*
 * Keeps the visitor definitions under one mutex; closing empties them for good, because a Reload
 * that comes later is ignored.
 */
#include "engine/control/visitor_manager.h"

namespace kyr::engine::control {

void VisitorManager::Reload(VisitorConfMap cfgs) {
  std::lock_guard lock(mu_);
  if (!closed_) cfgs_ = std::move(cfgs);
}

void VisitorManager::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cfgs_.clear();
}

std::size_t VisitorManager::Size() const {
  std::lock_guard lock(mu_);
  return cfgs_.size();
}

}  // namespace kyr::engine::control
