// The encoded frames a session has not sent yet, in send order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace kyr::engine::mux {

// Small pieces (headers, short bodies) are copied in. A large body can be lent instead, which
// saves copying it on a connection that gathers writes: a lent piece stays its lender's and
// must not change until Clear hands the lender back. Not synchronised.
template <typename Lender>
class SendQueue {
 public:
  // Bytes not sent yet.
  std::size_t Size() const { return size_ - sent_; }
  bool Empty() const { return Size() == 0; }

  void Copy(std::span<const std::byte> bytes) {
    if (bytes.empty()) return;
    // Copied bytes that follow each other form one piece: fewer pieces per write.
    if (pieces_.empty() || pieces_.back().lent) pieces_.push_back(Piece{false, nullptr, arena_.size(), 0});
    arena_.insert(arena_.end(), bytes.begin(), bytes.end());
    pieces_.back().size += bytes.size();
    size_ += bytes.size();
  }

  void Lend(std::span<const std::byte> bytes, Lender lender) {
    if (bytes.empty()) return;
    pieces_.push_back(Piece{true, bytes.data(), 0, bytes.size()});
    lenders_.emplace_back(std::move(lender), bytes.size());
    size_ += bytes.size();
  }

  // The bytes not sent yet, in order, for one gather write; valid until the queue changes.
  std::span<const std::span<const std::byte>> Pieces() {
    spans_.clear();
    std::size_t skip = sent_;
    for (const auto& p : pieces_) {
      if (skip >= p.size) {
        skip -= p.size;
        continue;
      }
      spans_.emplace_back((p.lent ? p.data : arena_.data() + p.offset) + skip, p.size - skip);
      skip = 0;
    }
    return spans_;
  }

  // The first `n` of the bytes not sent yet went out (a write that took only part). Lent pieces
  // stay lent until Clear, even when all their bytes went.
  void Advance(std::size_t n) { sent_ += std::min(n, Size()); }

  // Empties the queue (keeping its storage) and hands every lender back, once per lent piece,
  // as release(lender, bytes).
  template <typename F>
  void Clear(F&& release) {
    for (auto& [lender, n] : lenders_) release(lender, n);
    lenders_.clear();
    pieces_.clear();
    arena_.clear();
    size_ = 0;
    sent_ = 0;
  }

  void Swap(SendQueue& other) noexcept {
    arena_.swap(other.arena_);
    pieces_.swap(other.pieces_);
    lenders_.swap(other.lenders_);
    std::swap(size_, other.size_);
    std::swap(sent_, other.sent_);
  }

 private:
  struct Piece {
    bool lent;
    const std::byte* data;  // lent pieces
    std::size_t offset;     // copied pieces, into arena_ (which may move while it grows)
    std::size_t size;
  };

  std::vector<std::byte> arena_;
  std::vector<Piece> pieces_;
  std::vector<std::pair<Lender, std::size_t>> lenders_;
  std::vector<std::span<const std::byte>> spans_;
  std::size_t size_ = 0;
  std::size_t sent_ = 0;
};

}  // namespace kyr::engine::mux
