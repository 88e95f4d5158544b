#include "endpoint/plugins/plugin_runtime.h"

#include <chrono>

#include "bridge/tcp2ws.h"

namespace kyr::endpoint::plugins {
namespace {

constexpr std::chrono::seconds kDrainLimit{5};
// File system calls of all file endpoints together; each is short (a stat, a read of 32 KiB).
constexpr std::size_t kFilePoolThreads = 4;

}  // namespace

PluginRuntime::PluginRuntime(Options options)
    : options_(std::move(options)), oauth2_(std::make_shared<router::OAuth2Store>()) {
  if (!options_.log) options_.log = std::make_shared<engine::log::Logger>();
  // Bridges start on the runtime's thread: they serve for the whole process, longer than the
  // tunnel connection whose proxy first built them.
  bridges_ = std::make_shared<router::BridgeStore>([this](const std::string& tcp_address) {
    return bridge::tcp2ws::Start(IoContext()->get_executor(), tcp_address, false);
  });
}

PluginRuntime::~PluginRuntime() {
  bridges_.reset();
  std::lock_guard lock(io_mu_);
  if (!ioc_) return;
  // The closed listeners' last steps still have to run; the thread ends once nothing is left.
  // Anything still waiting after that (a plug-in left open) is stopped instead.
  work_.reset();
  if (ended_.wait_for(kDrainLimit) != std::future_status::ready) ioc_->stop();
  io_thread_.join();
}

std::shared_ptr<asio::io_context> PluginRuntime::IoContext() {
  std::lock_guard lock(io_mu_);
  if (!ioc_) {
    ioc_ = std::make_shared<asio::io_context>(1);
    work_.emplace(asio::make_work_guard(*ioc_));
    std::promise<void> ended;
    ended_ = ended.get_future();
    io_thread_ = std::thread([ioc = ioc_.get(), ended = std::move(ended)]() mutable {
      ioc->run();
      ended.set_value();
    });
  }
  return ioc_;
}

Result<std::string> PluginRuntime::WanIP() {
  std::lock_guard lock(wan_mu_);
  if (!wan_ip_) wan_ip_ = options_.wan_ip ? options_.wan_ip() : Result<std::string>(std::string());
  return *wan_ip_;
}

router::RouterServices PluginRuntime::RouterServices() {
  std::call_once(file_pool_made_, [this] { file_pool_ = std::make_shared<asio::thread_pool>(kFilePoolThreads); });
  return router::RouterServices{
      .bridges = bridges_,
      .oauth2 = oauth2_,
      .statistics = options_.statistics(),
      .requests = options_.requests(),
      .wan_ip = [this] { return WanIP(); },
      .lan_ip = options_.lan_ip,
      .file_pool = file_pool_,
      .proxy_error_log = {},
  };
}

}  // namespace kyr::endpoint::plugins
