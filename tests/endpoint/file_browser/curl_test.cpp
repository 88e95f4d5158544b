// curl, a real HTTP client, against the file browser over loopback TCP.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "endpoint/file_browser/file_browser.h"
#include "endpoint/http/server.h"
#include "support/output_process.h"
#include "support/tcp_test_server.h"
#include "support/temp_dir.h"

namespace kyr::endpoint::file_browser {
namespace {

TEST(FileBrowserWithCurl, RedirectsListingsAndRanges) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  test::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "root" / "docs");
  std::ofstream(dir.Path() / "root" / "docs" / "n.txt") << "0123456789";
  std::ofstream(dir.Path() / "secret.txt") << "private";

  asio::io_context ioc;
  auto server = http::Server::Make(NewHandlerWithMiddleware((dir.Path() / "root").string()));
  test::TcpTestServer front(ioc.get_executor(), [server](engine::ConnPtr c) { return server->ServeConn(c); });
  auto guard = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  std::string base = "http://" + front.Address();

  EXPECT_EQ(test::ShellOutput("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' " + base + "/docs"),
            "301 " + base + "/docs/");
  EXPECT_EQ(test::ShellOutput("curl -sL " + base + "/docs"), "<pre>\n<a href=\"n.txt\">n.txt</a>\n</pre>\n");
  EXPECT_EQ(test::ShellOutput("curl -s -r 2-4 " + base + "/docs/n.txt"), "234");
  std::string multi = test::ShellOutput("curl -s -i -r 0-0,8- " + base + "/docs/n.txt");
  EXPECT_NE(multi.find("206 Partial Content"), std::string::npos) << multi;
  EXPECT_NE(multi.find("Content-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89"),
            std::string::npos) << multi;
  // --path-as-is keeps curl from cleaning the path itself.
  std::string escaped = test::ShellOutput("curl -s -L --path-as-is " + base + "/docs/%2e%2e/%2e%2e/secret.txt");
  EXPECT_EQ(escaped, "404 page not found\n");
  EXPECT_EQ(test::ShellOutput("curl -s -o /dev/null -w '%{http_code}' -I " + base + "/docs/n.txt"), "200");

  guard.reset();
  front.Stop();
  server->Close();
  ioc.stop();
  io.join();
}

}  // namespace
}  // namespace kyr::endpoint::file_browser
