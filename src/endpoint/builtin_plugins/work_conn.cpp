/*
 * Layers two wrappers, the inner one combining the two connections and the outer one replaying the
 * bytes already received.
 */
#include "endpoint/builtin_plugins/work_conn.h"

#include <string>

#include "engine/io/wrap_conn.h"
#include "engine/net/conn_util.h"

namespace kyr::endpoint::builtin_plugins {

engine::ConnPtr WorkConn(engine::StreamPtr conn, engine::ConnPtr real_conn, std::vector<std::byte> extra) {
  engine::ConnPtr wrapped = engine::WrapReadWriteCloserToConn(std::move(conn), std::move(real_conn));
  // Built from pointer and length, so zero bytes in the data are kept.
  std::string pending(reinterpret_cast<const char*>(extra.data()), extra.size());
  return engine::net::WithPendingBytes(std::move(wrapped), std::move(pending));
}

}  // namespace kyr::endpoint::builtin_plugins
