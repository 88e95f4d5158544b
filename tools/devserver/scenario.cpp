/*
 * Caches the parsed scenario and reparses it when the modification time differs, under one mutex
 * because requests and polling threads both read it.
 */
#include "devserver/scenario.h"

#include <fstream>
#include <sstream>

namespace kyr::devserver {

Result<nlohmann::json> ScenarioFile::Current() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path_, ec);
  if (ec) return Fail("scenario " + path_.string() + ": " + ec.message());
  if (mtime != loaded_at_) {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    try {
      content_ = nlohmann::json::parse(text.str());
      loaded_at_ = mtime;
    } catch (const nlohmann::json::exception& e) {
      // Remembers the broken version's time too, so the next call returns the previous content
      // instead of parsing it again.
      loaded_at_ = mtime;
      return Fail("scenario " + path_.string() + ": " + e.what());
    }
  }
  return content_;
}

nlohmann::json ScenarioFile::Get(const std::string& key) {
  auto content = Current();
  if (!content || !content->is_object() || !content->contains(key)) return nullptr;
  return (*content)[key];
}

}  // namespace kyr::devserver
