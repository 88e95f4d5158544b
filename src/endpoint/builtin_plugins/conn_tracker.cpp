/*
 * Keeps each served stream registered by address while its guard lives, with one mutex ordering
 * registration against shutdown.
 */
#include "endpoint/builtin_plugins/conn_tracker.h"

namespace kyr::endpoint::builtin_plugins {

ConnTracker::Guard::Guard(ConnTracker& tracker, engine::StreamPtr stream) : tracker_(tracker) {
  // Read before the move, which may empty `stream`.
  const engine::Stream* key = stream.get();
  if (tracker_.add(std::move(stream))) stream_ = key;
}

ConnTracker::Guard::~Guard() {
  if (stream_) tracker_.remove(stream_);
}

bool ConnTracker::add(engine::StreamPtr stream) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const engine::Stream* key = stream.get();
  streams_.emplace(key, std::move(stream));
  return true;
}

void ConnTracker::remove(const engine::Stream* stream) {
  std::lock_guard lock(mu_);
  // After CloseAll the entry is already gone, and erasing a missing key does nothing.
  streams_.erase(stream);
}

void ConnTracker::CloseAll() {
  std::unordered_map<const engine::Stream*, engine::StreamPtr> streams;
  {
    std::lock_guard lock(mu_);
    // Setting the flag and taking the map under one lock means a stream is either closed below or
    // refused.
    closed_ = true;
    streams.swap(streams_);
  }
  // Closed outside the lock: a close may finish an operation whose owner removes its entry.
  for (auto& [_, stream] : streams) (void)stream->Close();
}

}  // namespace kyr::endpoint::builtin_plugins
