/*
 * Carries one work connection from arrival to its end. WrapWorkConn stacks the configured layers
 * over it, then the PROXY header is prepared, and the stream goes either to the plug-in or to a
 * freshly dialled local connection. The raw connection is kept beside the wrapped stream, for
 * closing on failure and for its addresses in the log.
 */
#include "engine/proxy/tcp_work_conn.h"

#include <chrono>

#include "engine/crypto/encryption.h"
#include "engine/io/compression.h"
#include "engine/io/join.h"
#include "engine/net/dial.h"
#include "engine/proxy/limited_stream.h"
#include "engine/proxy/proxy_protocol.h"

namespace kyr::engine::proxy {
namespace {

constexpr auto kLocalDialTimeout = std::chrono::seconds(10);

const char* boolText(bool v) { return v ? "true" : "false"; }

}  // namespace

Result<StreamPtr> WrapWorkConn(ConnPtr work_conn, const BandwidthLimiterPtr& limiter, bool use_encryption,
                               bool use_compression, std::string_view encryption_key) {
  StreamPtr stream = work_conn;
  // The limiter sits innermost, next to the connection, so it counts the bytes that really cross
  // the tunnel, after compression and encryption.
  if (limiter) stream = std::make_shared<LimitedStream>(stream, limiter);
  if (use_encryption) {
    auto encrypted = crypto::WithEncryption(stream, encryption_key);
    if (!encrypted) return Fail(encrypted.error());
    stream = *encrypted;
  }
  // Compression must stay outside encryption: outgoing data is compressed first and encrypted
  // next, because encrypted bytes hardly compress. The peer has to stack its layers in the same
  // order to read the stream.
  if (use_compression) stream = WithCompression(stream);
  return stream;
}

asio::awaitable<void> HandleTCPWorkConnection(ProxyContext ctx, config::LocalSvrConf local_info,
                                              std::shared_ptr<plugin::Plugin> proxy_plugin,
                                              config::BaseProxyConf base_info, BandwidthLimiterPtr limiter,
                                              ConnPtr work_conn, std::string encryption_key, msg::StartWorkConn m) {
  // The reference stays valid across every suspension because ctx is taken by value and lives in
  // the coroutine frame.
  const auto& xl = *ctx.logger;
  xl.Tracef("handle tcp work connection, use_encryption: %s, use_compression: %s", boolText(base_info.UseEncryption),
            boolText(base_info.UseCompression));
  auto wrapped =
      WrapWorkConn(work_conn, limiter, base_info.UseEncryption, base_info.UseCompression, encryption_key);
  // No wrapped stream exists at this point, so the raw connection is closed directly.
  if (!wrapped) {
    (void)work_conn->Close();
    xl.Errorf("create encryption stream error: %s", wrapped.error());
    co_return;
  }
  StreamPtr remote = *wrapped;

  std::vector<std::byte> extra;
  if (auto header = ProxyHeaderFor(base_info.ProxyProtocolVersion, m)) {
    extra = std::move(*header);
  } else {
    // The connection still goes through, as it would to a service that reads no header.
    xl.Warnf("build proxy protocol header error: %s", header.error());
  }

  if (proxy_plugin) {
    xl.Debugf("handle by plugin: %s", proxy_plugin->Name());
    // The plug-in receives the header bytes instead of having them written here, since no local
    // connection is opened on this path.
    co_await proxy_plugin->Handle(remote, work_conn, std::move(extra));
    xl.Debugf("handle by plugin finished");
    co_return;
  }

  auto address = net::JoinHostPort(local_info.LocalIP, static_cast<std::uint16_t>(local_info.LocalPort));
  std::vector<net::DialOption> options{net::WithTimeout(kLocalDialTimeout)};
  auto local = co_await net::DialContext(address, std::move(options));
  // Nothing has been relayed yet, so closing the work connection is the only cleanup needed.
  if (!local) {
    (void)work_conn->Close();
    xl.Errorf("connect to local service [%s:%d] error: %s", local_info.LocalIP, local_info.LocalPort, local.error());
    co_return;
  }
  ConnPtr local_conn = *local;
  xl.Debugf("join connections, localConn(l[%s] r[%s]) workConn(l[%s] r[%s])", local_conn->LocalAddr().address,
            local_conn->RemoteAddr().address, work_conn->LocalAddr().address, work_conn->RemoteAddr().address);

  // The header has to be the first thing the local service reads, so it is written in full before
  // Join may pass on any client bytes. An empty header skips the write.
  if (!extra.empty()) {
    auto written = co_await local_conn->Write(extra);
    if (!written) {
      (void)work_conn->Close();
      (void)local_conn->Close();
      xl.Errorf("write extraInfo to local conn error: %s", written.error());
      co_return;
    }
  }
  // Joins the wrapped stream, not work_conn; the raw connection would give the local service
  // encrypted or compressed bytes.
  co_await Join(local_conn, remote);
  xl.Debugf("join connections closed");
}

}  // namespace kyr::engine::proxy
