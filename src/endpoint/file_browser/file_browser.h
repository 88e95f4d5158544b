// The base handler of an endpoint whose LAN address is a "file" URL: serves a directory of
// this machine as static files with directory listings.
#pragma once

#include <memory>

#include "common/asio.h"

#include <string>

#include "endpoint/http/handler.h"
#include "endpoint/reverse_proxy/reverse_proxy.h"

namespace kyr::endpoint::file_browser {

struct FileBrowserOptions {
  reverse_proxy::AgentAddresses addresses;
  // Where file system calls run, off the I/O threads: a pool shared by every browser of the
  // process, or, when null, one of `blocking_threads` threads owned by this browser.
  std::shared_ptr<asio::thread_pool> pool;
  std::size_t blocking_threads = 4;
};

// Serves the files under `root` (used as given; empty means the working directory). The full
// request path is looked up below it and never leaves it.
http::HandlerPtr NewHandlerWithMiddleware(std::string root, FileBrowserOptions options = {});

}  // namespace kyr::endpoint::file_browser
