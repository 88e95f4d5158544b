// A WebSocket connection used as a byte stream: what one side writes arrives at the other as
// the payloads of data frames, whose boundaries mean nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bridge/ws_frame.h"
#include "engine/io/forwarding_conn.h"
#include "engine/io/stream.h"

namespace kyr::bridge::ws {

enum class Role { kClient, kServer };

struct ConnOptions {
  // A frame announcing a longer payload ends the connection with status 1009.
  std::uint64_t max_frame_payload = 32u << 20;
};

// One Read and one Write may run at a time, as on any Stream; pongs and the closing frame
// take turns with the data writes. The opening handshake has already happened.
class WebSocketConn final : public engine::ForwardingConn {
 public:
  // `pending` holds bytes that arrived behind the handshake; they are read first.
  WebSocketConn(engine::ConnPtr conn, Role role, const asio::any_io_executor& ex, std::vector<std::byte> pending = {},
                ConnOptions options = {});
  ~WebSocketConn() override;

  // Gives payload bytes of text and binary frames alike and answers pings on the way. The
  // peer's close frame ends the stream; a frame that breaks the protocol fails the read and
  // sets the status that SendClose will send.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  // Sends `buf` as one binary frame; the client side masks a copy.
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  // Sends `buf` as one binary frame, masking it in place on the client side: the caller's
  // bytes are spent, and nothing is copied.
  asio::awaitable<Result<std::size_t>> WriteOwned(std::span<std::byte> buf);
  // Sends the closing frame once, with status 1000 or the one a protocol error called for.
  // A write that cannot finish within `limit` (a peer that stopped reading) gives up.
  asio::awaitable<void> SendClose(std::chrono::steady_clock::duration limit);
  // Close, addresses and deadlines are the transport's: closing it fails pending and later
  // operations.

 private:
  // Writes go one at a time: data from the writer, pongs from the reader, the closing frame.
  class WriteLock;

  asio::awaitable<Result<void>> readHeader(FrameHeader& header);
  asio::awaitable<Result<void>> readInto(std::span<std::byte> out);
  asio::awaitable<Result<void>> handleControl(const FrameHeader& header);
  asio::awaitable<Result<std::size_t>> writeFrame(Opcode opcode, std::span<std::byte> payload);
  std::unexpected<Error> protocolError(std::uint16_t status, std::string text);
  std::optional<MaskKey> nextMask();

  const Role role_;
  const ConnOptions options_;
  std::unique_ptr<WriteLock> lock_;

  // Reader's own.
  std::vector<std::byte> rbuf_;
  std::size_t rbeg_ = 0;
  std::size_t rend_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t payload_offset_ = 0;
  std::optional<MaskKey> payload_mask_;
  bool in_message_ = false;
  std::optional<Error> read_error_;

  // Under the write lock.
  std::vector<std::byte> scratch_;
  std::array<std::byte, 64 * 4> mask_pool_{};
  std::size_t mask_used_ = mask_pool_.size();
  std::optional<Error> write_error_;

  std::mutex mu_;  // guards the two below, shared by the reader and the closing side
  std::uint16_t close_status_ = kCloseNormal;
  bool close_sent_ = false;
};

}  // namespace kyr::bridge::ws
