#include "endpoint/file_browser/file_browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>

#include "endpoint/file_browser/conditional_request.h"
#include "endpoint/http/server.h"
#include "support/http_test_client.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"
#include "support/temp_dir.h"

namespace kyr::endpoint::file_browser {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class FileBrowserTest : public ::testing::Test {
 protected:
  FileBrowserTest() : root_(dir_.Path() / "root") {
    writeFile(root_ / "a.txt", "hello");
    writeFile(root_ / "digits.txt", "0123456789");
    writeFile(root_ / "empty.txt", "");
    writeFile(root_ / "noext", "plain words");
    writeFile(root_ / "page", "<html><body>x</body></html>");
    writeFile(root_ / "sub" / "b.bin", std::string("\x01\x02\x00\x03", 4));
    fs::create_directories(root_ / "sub" / "deeper");
    writeFile(root_ / "site" / "index.html", "<p>index</p>");
    writeFile(root_ / "big.dat", pattern(3 << 20));
    writeFile(dir_.Path() / "outside.txt", "must stay private");
    handler_ = NewHandlerWithMiddleware(root_.string(), {.addresses = {"203.0.113.7", "192.168.1.20"}});
    server_ = http::Server::Make(handler_);
    auto [client, served] = test::MakeStreamPair(ioc_.get_executor());
    asio::co_spawn(ioc_, server_->ServeConn(served), asio::detached);
    client_.emplace(client);
  }

  test::HttpTestResponse Get(std::string target, std::string extra = "", std::string method = "GET") {
    return test::RunCoroutine(ioc_, [&]() -> asio::awaitable<test::HttpTestResponse> {
      auto sent = co_await client_->Send(method + " " + target + " HTTP/1.1\r\nHost: files\r\n" + extra + "\r\n");
      EXPECT_TRUE(sent.has_value());
      auto r = co_await client_->Receive(method == "HEAD");
      EXPECT_TRUE(r.has_value()) << target;
      co_return r ? *r : test::HttpTestResponse{};
    }(), std::chrono::seconds(20));
  }

  test::TempDir dir_;
  fs::path root_;
  asio::io_context ioc_;
  http::HandlerPtr handler_;
  std::shared_ptr<http::Server> server_;
  std::optional<test::HttpTestClient> client_;
};

TEST_F(FileBrowserTest, PathsRedirectsAndErrors) {
  struct Case {
    const char* target;
    unsigned status;
    const char* location;  // for 301
    const char* body;      // checked when not null
  };
  const Case cases[] = {
      {"/a.txt", 200, nullptr, "hello"},
      {"/sub", 301, "sub/", nullptr},
      {"/sub?x=1", 301, "sub/?x=1", nullptr},
      {"/a.txt/", 301, "../a.txt", nullptr},
      {"/site/index.html", 301, "./", nullptr},
      {"/site/", 200, nullptr, "<p>index</p>"},
      {"/sub/", 200, nullptr, "<pre>\n<a href=\"b.bin\">b.bin</a>\n<a href=\"deeper/\">deeper/</a>\n</pre>\n"},
      {"/a//b/./c", 301, "/a/b/c", nullptr},
      {"/missing", 404, nullptr, "404 page not found\n"},
      {"/a.txt/x", 404, nullptr, "404 page not found\n"},
      // Every spelling of ".." is cleaned inside the root before any file is opened.
      {"/../outside.txt", 301, "/outside.txt", nullptr},
      {"/%2e%2e/outside.txt", 301, "/outside.txt", nullptr},
      {"/sub/%2E%2E%2F..%2foutside.txt", 301, "/outside.txt", nullptr},
      {"/outside.txt", 404, nullptr, nullptr},
      {"/..%5c..%5coutside.txt", 404, nullptr, nullptr},
      {"/..\\outside.txt", 404, nullptr, nullptr},
      {"/a.txt%00.png", 404, nullptr, nullptr},
      {"/bad%zz", 400, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.location) {
      EXPECT_EQ(r.Field("Location"), c.location) << c.target;
    }
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(r.body.find("private"), std::string::npos) << c.target;
    // Every answer names the agent, errors and redirects included.
    EXPECT_EQ(r.Field("Keloway-Agent-Wan-Ip"), "203.0.113.7") << c.target;
    EXPECT_EQ(r.Field("Keloway-Agent-Lan-Ip"), "192.168.1.20") << c.target;
  }
}

TEST_F(FileBrowserTest, ContentTypeByExtensionThenContent) {
  EXPECT_EQ(Get("/a.txt").Field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Get("/page").Field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get("/noext").Field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Get("/sub/b.bin").Field("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Get("/sub/").Field("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(FileBrowserTest, RangesConditionsAndHead) {
  auto full = Get("/digits.txt");
  std::string modified = full.Field("Last-Modified");
  auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(root_ / "digits.txt"));
  EXPECT_EQ(modified, HttpDate(std::chrono::time_point_cast<std::chrono::seconds>(mtime)));
  EXPECT_EQ(full.Field("Accept-Ranges"), "bytes");

  struct Case {
    std::string headers;
    unsigned status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"Range: bytes=2-4\r\n", 206, "234", "bytes 2-4/10"},
      {"Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=7-\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=20-30\r\n", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"Range: bytes=x\r\n", 416, "invalid range\n", ""},
      {"Range: bytes=0-4\r\nIf-Range: Mon, 02 Jan 2006 15:04:05 GMT\r\n", 200, "0123456789", ""},
      {"Range: bytes=0-4\r\nIf-Range: " + modified + "\r\n", 206, "01234", "bytes 0-4/10"},
      {"If-Modified-Since: " + modified + "\r\n", 304, "", ""},
      {"If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT\r\n", 200, "0123456789", ""},
      {"If-Unmodified-Since: Mon, 02 Jan 2006 15:04:05 GMT\r\n", 412, "", ""},
      {"If-None-Match: *\r\n", 304, "", ""},
  };
  for (const auto& c : cases) {
    auto r = Get("/digits.txt", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(r.body, c.body) << c.headers;
    EXPECT_EQ(r.Field("Content-Range"), c.content_range) << c.headers;
  }

  auto multi = Get("/digits.txt", "Range: bytes=0-0,5-6\r\n");
  EXPECT_EQ(multi.status, 206u);
  std::string ctype = multi.Field("Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-0/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n0"
                        "\r\n--" + boundary + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
                        "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(multi.Field("Content-Length"), std::to_string(multi.body.size()));

  auto head = Get("/digits.txt", "", "HEAD");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.Field("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
  // A client that asks every file for a range still gets an empty one.
  EXPECT_EQ(Get("/empty.txt", "Range: bytes=5-\r\n").status, 200u);
}

TEST_F(FileBrowserTest, LargeFileAndRangeAcrossReadPieces) {
  std::string want = pattern(3 << 20);
  auto r = Get("/big.dat");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.size(), want.size());
  EXPECT_TRUE(r.body == want);
  auto part = Get("/big.dat", "Range: bytes=262000-786500\r\n");
  EXPECT_EQ(part.status, 206u);
  EXPECT_TRUE(part.body == want.substr(262000, 786500 - 262000 + 1));
}

TEST_F(FileBrowserTest, SpecialFilesAreNotServedAndStillListed) {
  fs::path pipe = root_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  // Frees a reader stuck opening the FIFO, so that a failure here cannot hang the fixture.
  struct Unjam {
    fs::path fifo;
    ~Unjam() {
      if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    }
  } unjam{pipe};
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (root_ / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  // An index.html that is a FIFO leaves its directory to the listing.
  fs::create_directories(root_ / "odd");
  ASSERT_EQ(::mkfifo((root_ / "odd" / "index.html").c_str(), 0644), 0);
  Unjam unjam_index{root_ / "odd" / "index.html"};

  for (const char* target : {"/pipe", "/sock", "/pipe/"}) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  auto listing = Get("/");
  EXPECT_EQ(listing.status, 200u);
  EXPECT_NE(listing.body.find("<a href=\"pipe\">pipe</a>\n<a href=\"site/\">site/</a>\n<a href=\"sock\">sock</a>"),
            std::string::npos)
      << listing.body;
  EXPECT_EQ(Get("/odd/").body, "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n");
  EXPECT_EQ(Get("/a.txt").body, "hello");
}

TEST_F(FileBrowserTest, SymlinksInTheRootAreFollowedButDotDotIsNot) {
  writeFile(dir_.Path() / "elsewhere" / "shared.txt", "linked in");
  fs::create_symlink(dir_.Path() / "elsewhere" / "shared.txt", root_ / "link.txt");
  fs::create_directory_symlink(dir_.Path() / "elsewhere", root_ / "linkdir");
  EXPECT_EQ(Get("/link.txt").body, "linked in");
  EXPECT_EQ(Get("/linkdir/shared.txt").body, "linked in");
  // The URL is cleaned before the file system sees it, so ".." behind a link still ends in
  // the root, not next to the link's target.
  for (const char* target : {"/linkdir/../outside.txt", "/linkdir/%2e%2e/outside.txt", "/linkdir/..%2F..%2Foutside.txt"}) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 301u) << target;
    EXPECT_EQ(r.Field("Location"), "/outside.txt") << target;
  }
  EXPECT_EQ(Get("/outside.txt").status, 404u);
}

TEST_F(FileBrowserTest, UnreadableFileIsForbidden) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::permissions(root_ / "a.txt", fs::perms::none);
  auto r = Get("/a.txt");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "403 Forbidden\n");
}

TEST(FileBrowser, MissingRootAnswersNotFound) {
  asio::io_context ioc;
  auto server = http::Server::Make(NewHandlerWithMiddleware("/nonexistent/keloway-root"));
  auto [client_conn, served] = test::MakeStreamPair(ioc.get_executor());
  asio::co_spawn(ioc, server->ServeConn(served), asio::detached);
  test::HttpTestClient client(client_conn);
  test::RunCoroutine(ioc, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = co_await client.Receive();
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404u);
  }());
}

}  // namespace
}  // namespace kyr::endpoint::file_browser
