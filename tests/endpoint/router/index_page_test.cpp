// The index page's rows (sign-out rules, public addresses, order) and its HTML.
#include "endpoint/router/index_page.h"

#include <thread>

#include "router_fixture.h"

namespace kyr::endpoint::router {

// GoogleTest finds this printer by argument-dependent lookup, which ignores unnamed namespaces. It
// must therefore stay outside the one below, or a failed comparison would no longer print the
// fields.
void PrintTo(const IndexPage& r, std::ostream* os) {
  *os << "{" << r.Enabled << " " << r.Name << " " << r.Wan << " " << r.WanURL << " " << r.Lan << " "
      << r.AuthEnabled << " " << r.SignOut << "}";
}

namespace {

// Sets the subdomain apart from the parent domain. In the rows "app" and "example.com" join to
// app.example.com, while "@" and an empty subdomain both stand for the bare domain.
console::Endpoint On(std::string sub, std::string domain, std::string prefix, std::string lan) {
  auto e = MakeEndpoint(std::move(domain), std::move(prefix), std::move(lan));
  e.Wan.SubDomain = std::move(sub);
  return e;
}

// Compares the whole vector, so a missing row, an extra row or a wrong order fails as well as a
// wrong field. The endpoints are inserted out of order, and the rows must come back sorted by
// name.
TEST(IndexRowsTest, OneRowPerEndpointByName) {
  AuthProviderMap providers{
      {"page", MakeProvider("auth_page", {})},
      {"sso", MakeProvider("oauth2_proxy", {{"server", "https://sso"}, {"proxyPrefix", "/sso"}})},
      {"basic", MakeProvider("basic", {})},
      {"token", MakeProvider("auth_token", {})},
  };
  // A disabled endpoint keeps its row, with only the flag turned off.
  auto disabled = On("off", "example.com", "/", "http://10.0.0.9");
  disabled.Enabled = false;
  // An internal endpoint gets no row: eleven endpoints go in and ten rows are expected.
  auto internal = On("api", "example.com", "/", "https://127.0.0.1:4443");
  internal.IsInternal = true;
  EndpointMap endpoints{
      {"plain", On("app", "example.com", "/", "http://10.0.0.1:8080")},
      {"apex", On("@", "example.com", "", "file:///srv/share")},
      {"page", WithAuth(On("app", "example.com", "/app/", "http://10.0.0.2"), "page")},
      {"page-no-slash", WithAuth(On("", "example.com", "/app", "http://10.0.0.2"), "page")},
      {"sso", WithAuth(On("sso", "example.com", "/", "http://10.0.0.3"), "sso")},
      {"basic", WithAuth(On("b", "example.com", "/", "tcp://10.0.0.4:22"), "basic")},
      {"token", WithAuth(On("t", "example.com", "/", "http://10.0.0.5"), "token")},
      {"ghost", WithAuth(On("g", "example.com", "/", "http://10.0.0.6"), "ghost")},
      {"auth-off", On("o", "example.com", "/", "http://10.0.0.7")},
      {"disabled", disabled},
      {"internal", internal},
  };
  // Naming a provider without switching authentication on must not count as protected, so this row
  // expects no authentication and no sign-out link.
  endpoints["auth-off"].Wan.AuthProviderName = "page";

  // The public text is host plus prefix, and its URL puts https in front whatever the LAN scheme
  // is; with an empty prefix no slash is added. Prefixes "/app/" and "/app" must both lead to
  // "/app/kyr_auth/sign_out", with exactly one slash at the joint. "ghost" names a provider that
  // is not in the map: the row still counts as protected but has no sign-out address, just like
  // basic and token authentication.
  std::vector<IndexPage> want{
      {true, "apex", "example.com", "https://example.com", "file:///srv/share", false, ""},
      {true, "auth-off", "o.example.com/", "https://o.example.com/", "http://10.0.0.7", false, ""},
      {true, "basic", "b.example.com/", "https://b.example.com/", "tcp://10.0.0.4:22", true, ""},
      {false, "disabled", "off.example.com/", "https://off.example.com/", "http://10.0.0.9", false, ""},
      {true, "ghost", "g.example.com/", "https://g.example.com/", "http://10.0.0.6", true, ""},
      {true, "page", "app.example.com/app/", "https://app.example.com/app/", "http://10.0.0.2", true,
       "https://app.example.com/app/kyr_auth/sign_out"},
      {true, "page-no-slash", "example.com/app", "https://example.com/app", "http://10.0.0.2", true,
       "https://example.com/app/kyr_auth/sign_out"},
      {true, "plain", "app.example.com/", "https://app.example.com/", "http://10.0.0.1:8080", false, ""},
      // The OAuth2 server's sign-out, whatever its proxy prefix.
      {true, "sso", "sso.example.com/", "https://sso.example.com/", "http://10.0.0.3", true,
       "https://sso.example.com/oauth2/sign_out"},
      {true, "token", "t.example.com/", "https://t.example.com/", "http://10.0.0.5", true, ""},
  };
  EXPECT_EQ(IndexRows(endpoints, providers), want);
}

TEST(IndexPageHtmlTest, ShowsSymbolsAndEscapesEveryValue) {
  // The rows are written by hand rather than taken from IndexRows, so the renderer can be given
  // values such as a script URL. One row is enabled and two are protected, which gives the counts
  // 1, 2 and 2 below.
  std::vector<IndexPage> rows{
      {true, "<b>web</b>", "app.example.com/?a=1&b=\"2\"", "https://app.example.com/?a=1&b=\"2\"",
       "javascript:alert(1)", true, "https://app.example.com/kyr_auth/sign_out"},
      {false, "basic", "b.example.com/", "https://b.example.com/", "http://10.0.0.4", true, ""},
      {false, "files", "f.example.com/", "https://f.example.com/", "file:///srv/share", false, ""},
  };
  std::string page = RenderIndexPage(rows);
  // Counts occurrences by restarting the search one character after each hit.
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = page.find(needle); at != std::string::npos; at = page.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_NE(page.find("<tr><th>Enabled</th><th>Name</th><th>Auth</th><th>WAN</th><th>LAN</th><th>Action</th></tr>"),
            std::string::npos);
  EXPECT_EQ(count("&#x1F535;"), 1u);  // the enabled endpoint's blue circle
  EXPECT_EQ(count("&#x1F512;"), 2u);  // padlocks of both protected endpoints
  EXPECT_EQ(count(">Sign Out</a>"), 2u);
  // Basic authentication has no sign-out path: the link has an empty target.
  EXPECT_NE(page.find("<a href=\"\">Sign Out</a>"), std::string::npos);

  EXPECT_EQ(page.find("<b>web</b>"), std::string::npos);
  // The escaped form must be present as well: checking only that the raw tag is absent would also
  // pass if the name were dropped.
  EXPECT_NE(page.find("<td>&lt;b&gt;web&lt;/b&gt;</td>"), std::string::npos);
  // The quotes must be escaped inside the attribute, or the first one would end the href value
  // early. The same value appears again as the link text.
  EXPECT_NE(page.find("<a href=\"https://app.example.com/?a=1&amp;b=&#34;2&#34;\">app.example.com/?a=1&amp;b=&#34;2&#34;</a>"),
            std::string::npos);
  // A link that would run script, or open a local file, points nowhere; its text stays.
  EXPECT_NE(page.find("<a href=\"#\">javascript:alert(1)</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"#\">file:///srv/share</a>"), std::string::npos);
  // An ordinary http address keeps its target, so the rule above does not simply blank LAN links.
  EXPECT_NE(page.find("<a href=\"http://10.0.0.4\">http://10.0.0.4</a>"), std::string::npos);
}

// Collects one response in memory.
class CaptureWriter final : public http::ResponseWriter {
 public:
  http::bhttp::fields& Header() override { return fields_; }
  // Only the first status counts, and later calls are ignored. Zero means that none has been set,
  // so a handler that writes a body without a status leaves 0 here.
  void WriteHeader(unsigned status) override {
    if (status_ == 0) status_ = status;
  }
  // The bytes are copied, so the caller's buffer need not outlive the call, and successive writes
  // join in order.
  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> Flush() override { co_return Result<void>{}; }

  unsigned status_ = 0;
  http::bhttp::fields fields_;
  std::string body_;
};

// Eight threads share one new handler, each with its own io_context and writer. Any page state the
// handler builds on first use is therefore reached from several threads at once, and each response
// must still be complete.
TEST(IndexPageHandlerTest, ConcurrentFirstRequestsGetTheSamePage) {
  EndpointMap endpoints;
  for (int i = 0; i < 200; ++i) endpoints["e" + std::to_string(i)] = MakeEndpoint("e.example.com", "/", "http://e");
  auto handler = std::make_shared<IndexPageHandler>(endpoints, AuthProviderMap{});
  // The expected page is rendered directly from the same endpoints, without going through the
  // handler.
  const std::string want = RenderIndexPage(IndexRows(endpoints, {}));

  // Sized before the threads start and never resized, because each thread holds a reference to its
  // element.
  std::vector<CaptureWriter> writers(8);
  std::vector<std::thread> threads;
  for (auto& w : writers) {
    threads.emplace_back([&handler, &w] {
      asio::io_context ioc;
      http::Request req;
      asio::co_spawn(ioc, handler->Serve(req, w), asio::detached);
      // Returns once the coroutine has finished, so the request, a local of this thread, outlives
      // its use and the writer is complete.
      ioc.run();
    });
  }
  // The writers may be read only after all threads have been joined.
  for (auto& t : threads) t.join();
  for (const auto& w : writers) {
    EXPECT_EQ(w.status_, 200u);
    EXPECT_EQ(w.fields_[http::bhttp::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(w.body_, want);
  }
}

}  // namespace
}  // namespace kyr::endpoint::router
