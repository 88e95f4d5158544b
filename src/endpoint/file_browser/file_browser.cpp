/*
 * Serves a directory tree over HTTP. Serve decodes the path and redirects it to its clean form,
 * serveFile opens it, settles the trailing slash and looks for an index page, and the request then
 * ends in a directory listing or in serveContent, which answers with the whole file, one range or
 * several. Opening, reading and listing run on a thread pool through RunBlocking, in closures that
 * own what they touch. Status and headers go out before the body, so lengths are worked out first
 * and a later read failure can only cut the body short.
 */
#include "endpoint/file_browser/file_browser.h"
#include "common/http_text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <random>

#include "common/path_clean.h"
#include "common/blocking_call.h"
#include "endpoint/file_browser/byte_ranges.h"
#include "endpoint/file_browser/conditional_request.h"
#include "endpoint/file_browser/content_type.h"
#include "endpoint/file_browser/dir_listing.h"
#include "endpoint/file_browser/file_access.h"

namespace kyr::endpoint::file_browser {
namespace {

namespace bhttp = http::bhttp;
using namespace asio::experimental::awaitable_operators;

// The upper limit of one read and one write. copyRange holds two buffers of up to this size, so a
// large transfer takes 512 KiB.
constexpr std::size_t kChunk = 256 * 1024;

// Decodes once, so "%2541" becomes "%41" and not "A"; a "+" stays a plus. Gives nullopt when a "%"
// lacks its two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    // stoi cannot throw here, as both characters were just checked to be hexadecimal digits.
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Trailing slashes are ignored: "/a/b/" gives "b". The root "/" gives an empty name.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Keeps the dot, as the type table expects: "/x.tar.gz" gives ".gz". A dot in a directory name
// does not count, so "/a.d/file" gives nothing.
std::string_view extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

// Thirty random bytes written as 60 hexadecimal digits, long enough that the boundary will not
// turn up in the file's own data by chance.
std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; ++i) {
    unsigned b = rd() & 0xff;
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

asio::awaitable<void> writeStatus(http::ResponseWriter& w, unsigned status) {
  w.WriteHeader(status);
  co_return;
}

// A redirect relative to the request, as browsers resolve it; the query goes along.
asio::awaitable<void> localRedirect(http::Request& req, http::ResponseWriter& w, std::string location) {
  if (auto q = req.RawQuery(); !q.empty()) location += "?" + std::string(q);
  w.Header().set(bhttp::field::location, location);
  w.WriteHeader(301);
  co_return;
}

// Maps an errno code to an answer. OpenFile::Open reports FIFOs, devices and names with a NUL as
// ENOENT, so these end as 404 too; codes not named here become 500.
asio::awaitable<void> errorFor(http::ResponseWriter& w, int error) {
  // ENXIO: a socket, or a device without its driver; nothing to serve there either.
  if (error == ENOENT || error == ENOTDIR || error == ENXIO) co_return co_await http::WriteError(w, 404, "404 page not found");
  if (error == EACCES || error == EPERM) co_return co_await http::WriteError(w, 403, "403 Forbidden");
  co_await http::WriteError(w, 500, "500 Internal Server Error");
}

class FileBrowser final : public http::Handler, public std::enable_shared_from_this<FileBrowser> {
 public:
  FileBrowser(std::string root, FileBrowserOptions options)
      : root_(root.empty() ? "." : std::move(root)), options_(std::move(options)),
        owns_pool_(options_.pool == nullptr),
        pool_(owns_pool_ ? std::make_shared<asio::thread_pool>(std::max<std::size_t>(1, options_.blocking_threads))
                         : options_.pool) {}
  ~FileBrowser() override {
    // Waits for the work still queued on the browser's own threads. A pool handed in through the
    // options is left running for its other users.
    if (owns_pool_) pool_->join();
  }

  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w) override {
    reverse_proxy::ReplaceForwardedHeaders(req.head);
    w.Header().set(reverse_proxy::kAgentWanIpHeader, options_.addresses.wan_ip);
    w.Header().set(reverse_proxy::kAgentLanIpHeader, options_.addresses.lan_ip);

    auto decoded = percentDecode(req.Path());
    if (!decoded) co_return co_await http::WriteError(w, 400, "400 Bad Request");
    std::string path = std::move(*decoded);
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

    // Paths not in clean form go to their clean form first, so that relative links work.
    if (std::string clean = common::CleanUrlPath(path); clean != path) {
      // `clean` is decoded text and must be escaped again, whereas the query was never decoded and
      // is appended as it came.
      std::string location = EscapeUrlPath(clean);
      if (auto q = req.RawQuery(); !q.empty()) location += "?" + std::string(q);
      w.Header().set(bhttp::field::location, location);
      if (req.Method() == bhttp::verb::get || req.Method() == bhttp::verb::head) {
        w.Header().set(bhttp::field::content_type, "text/html; charset=utf-8");
        w.WriteHeader(301);
        co_return co_await http::WriteResponse(w, "<a href=\"" + common::HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
      }
      w.WriteHeader(301);
      co_return;
    }
    co_await serveFile(req, w, path);
  }

 private:
  // `error` has a meaning only when `file` is null.
  struct Opened {
    std::shared_ptr<OpenFile> file;
    int error = 0;
  };

  asio::awaitable<Opened> open(std::string name) {
    // Root and name are joined without a separator, so `name` must begin with "/". The closure
    // owns the finished path and does not refer to the browser.
    auto fn = [full = root_ + name]() {
      Opened o;
      o.file = OpenFile::Open(full, o.error);
      return o;
    };
    co_return co_await RunBlocking(*pool_, std::move(fn));
  }

  asio::awaitable<void> serveFile(http::Request& req, http::ResponseWriter& w, const std::string& path) {
    constexpr std::string_view kIndex = "/index.html";
    // A request for "/docs/index.html" is sent to "/docs/", which serves the same page, so that
    // the page has one address.
    if (path.ends_with(kIndex)) co_return co_await localRedirect(req, w, "./");
    // `name` is what gets opened, while `path` still shows whether the client wrote a trailing
    // slash, which the checks below need.
    std::string name = common::CleanPath(path);
    auto opened = co_await open(name);
    if (!opened.file) co_return co_await errorFor(w, opened.error);
    auto file = opened.file;
    // Without the slash a browser would resolve the page's relative links against the parent: for
    // "/docs" the client is sent to "docs/".
    if (file->IsDir() && path.back() != '/')
      co_return co_await localRedirect(req, w, std::string(baseName(path)) + "/");
    // The opposite case: "/a.txt/" is sent to "../a.txt", which resolves to "/a.txt".
    if (!file->IsDir() && path.back() == '/')
      co_return co_await localRedirect(req, w, "../" + std::string(baseName(path)));
    if (file->IsDir()) {
      // The root is replaced by an empty string to avoid "//index.html".
      std::string index = (name == "/" ? "" : name) + std::string(kIndex);
      auto idx = co_await open(index);
      // An index that is missing, cannot be opened or is itself a directory is no error; the
      // listing is shown instead.
      if (idx.file && !idx.file->IsDir()) {
        file = idx.file;
        name = index;
      }
    }
    if (file->IsDir()) co_return co_await listDir(req, w, file);
    co_await serveContent(req, w, name, file);
  }

  asio::awaitable<void> listDir(http::Request& req, http::ResponseWriter& w, std::shared_ptr<OpenFile> dir) {
    // Tested before the directory is read, so an unchanged one costs no scan.
    if (NotModifiedSince(req, dir->ModTime())) co_return co_await notModified(w);
    setLastModified(w, dir->ModTime());
    // Sorting and rendering also happen on the pool. A read error discards the entries gathered so
    // far, so a partial listing is not shown as complete.
    auto fn = [dir]() -> std::optional<std::string> {
      std::vector<DirEntry> entries;
      if (dir->ReadDir(entries) != 0) return std::nullopt;
      return RenderDirListing(std::move(entries));
    };
    auto listing = co_await RunBlocking(*pool_, std::move(fn));
    if (!listing) co_return co_await http::WriteError(w, 500, "Error reading directory");
    w.Header().set(bhttp::field::content_type, "text/html; charset=utf-8");
    co_await http::WriteResponse(w, *listing);
  }

  static void setLastModified(http::ResponseWriter& w, std::chrono::system_clock::time_point t) {
    if (t.time_since_epoch().count() != 0) w.Header().set(bhttp::field::last_modified, HttpDate(t));
  }

  static asio::awaitable<void> notModified(http::ResponseWriter& w) {
    auto& h = w.Header();
    // A 304 has no body, so headers describing one are removed; a Last-Modified set earlier stays.
    h.erase(bhttp::field::content_type);
    h.erase(bhttp::field::content_length);
    h.erase(bhttp::field::content_encoding);
    w.WriteHeader(304);
    co_return;
  }

  asio::awaitable<void> serveContent(http::Request& req, http::ResponseWriter& w, const std::string& name,
                                     std::shared_ptr<OpenFile> file) {
    // Set ahead of the precondition check so that a 304 carries the date too.
    setLastModified(w, file->ModTime());
    auto pre = CheckPreconditions(req, file->ModTime());
    if (pre.outcome == Precondition::kNotModified) co_return co_await notModified(w);
    if (pre.outcome == Precondition::kPreconditionFailed) co_return co_await writeStatus(w, 412);

    // `name` may be the index page rather than the requested path, so the type follows the file
    // really sent.
    std::string ctype(TypeByExtension(extension(name)));
    if (ctype.empty()) {
      auto fn = [file]() {
        std::vector<std::byte> head(kSniffLength);
        auto n = file->ReadAt(head, 0);
        // A failed read counts as no data, which DetectContentType reports as plain text; the
        // request goes on.
        return std::string(DetectContentType(std::span(head).first(n < 0 ? 0 : static_cast<std::size_t>(n))));
      };
      auto sniffed = co_await RunBlocking(*pool_, std::move(fn));
      ctype = std::move(sniffed);
    }
    w.Header().set(bhttp::field::content_type, ctype);

    std::int64_t size = file->Size();
    // `pre.range` is already empty when If-Range rejected it, which yields no ranges and so the
    // whole file.
    auto ranges = ParseRange(pre.range, size);
    if (!ranges) {
      // In an empty file a range such as "0-" starts at or past the end, hence kNoOverlap.
      if (ranges.error() == RangeError::kNoOverlap && size == 0) {
        // Clients that send a Range with every request still get an empty file.
        ranges = std::vector<ByteRange>{};
      } else {
        if (ranges.error() == RangeError::kNoOverlap)
          w.Header().set(bhttp::field::content_range, "bytes */" + std::to_string(size));
        co_return co_await http::WriteError(
            w, 416, ranges.error() == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range");
      }
    }
    // ParseRange has cut the ranges to the file, but they may overlap: "0-99,0-99" on 100 bytes
    // adds up to 200 and is answered with the whole file.
    std::int64_t total = 0;
    for (const auto& r : *ranges) total += r.length;
    // Ranges adding up to more than the file are an attack or a confused client: send it whole.
    if (total > size) ranges->clear();

    auto& h = w.Header();
    h.set(bhttp::field::accept_ranges, "bytes");
    // A lone range is sent as a plain body with the file's own type. For "bytes=200-299" of 1000
    // bytes, Content-Range is "bytes 200-299/1000" and Content-Length is 100.
    if (ranges->size() == 1) {
      const auto& r = ranges->front();
      h.set(bhttp::field::content_range, r.ContentRange(size));
      h.set(bhttp::field::content_length, std::to_string(r.length));
      w.WriteHeader(206);
      if (req.Method() != bhttp::verb::head) co_await copyRange(w, file, r.start, r.length);
      co_return;
    }
    if (ranges->size() > 1) co_return co_await serveMultipart(req, w, file, *ranges, ctype, size);
    h.set(bhttp::field::content_length, std::to_string(size));
    w.WriteHeader(200);
    if (req.Method() != bhttp::verb::head) co_await copyRange(w, file, 0, size);
  }

  asio::awaitable<void> serveMultipart(http::Request& req, http::ResponseWriter& w, std::shared_ptr<OpenFile> file,
                                       const std::vector<ByteRange>& ranges, const std::string& ctype,
                                       std::int64_t size) {
    std::string boundary = randomBoundary();
    // The part headers are built in full beforehand, because Content-Length must count them, the
    // ranges and the tail before the first byte is sent.
    std::vector<std::string> heads;
    std::int64_t length = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break before later delimiters ends the previous part's data; the first part has
      // nothing to end.
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
                         ranges[i].ContentRange(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      length += static_cast<std::int64_t>(head.size()) + ranges[i].length;
      heads.push_back(std::move(head));
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    length += static_cast<std::int64_t>(tail.size());
    auto& h = w.Header();
    h.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
    h.set(bhttp::field::content_length, std::to_string(length));
    w.WriteHeader(206);
    if (req.Method() == bhttp::verb::head) co_return;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // After a failed write or a short read the announced length can no longer be met, so nothing
      // more is sent.
      if (!co_await w.WriteString(heads[i])) co_return;
      if (!co_await copyRange(w, file, ranges[i].start, ranges[i].length)) co_return;
    }
    (void)co_await w.WriteString(tail);
  }

  // Streams [offset, offset+length) to the client; the next piece is read while the last one
  // is being sent.
  asio::awaitable<bool> copyRange(http::ResponseWriter& w, std::shared_ptr<OpenFile> file, std::int64_t offset,
                                  std::int64_t length) {
    // Small ranges get small buffers: 10 bytes need 10, not 256 KiB. The lower limit of 1 keeps
    // the buffer from being empty when the length is 0.
    auto current = std::make_shared<std::vector<std::byte>>(std::min<std::int64_t>(kChunk, std::max<std::int64_t>(length, 1)));
    // Must be as large as `current`, since the two swap roles after each piece.
    auto next = std::make_shared<std::vector<std::byte>>(current->size());
    std::int64_t end = offset + length;
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(current->size(), end - offset));
    std::int64_t got = 0;
    if (want > 0) got = co_await readAt(file, current, offset, want);
    while (offset < end) {
      // A file that shrank or failed mid-way cannot deliver the length already announced.
      if (got <= 0) co_return false;
      // Advances by what was read, not by what was asked, so a short read leaves no gap. A range
      // of 600 KiB goes out as 256, 256 and 88 KiB.
      std::int64_t following = offset + got;
      std::size_t next_want = static_cast<std::size_t>(std::min<std::int64_t>(next->size(), end - following));
      std::span<const std::byte> piece(current->data(), static_cast<std::size_t>(got));
      std::int64_t next_got = 0;
      if (next_want > 0) {
        auto write_piece = w.Write(piece);
        auto read_next = readAt(file, next, following, next_want);
        // Runs both and resumes when both are done. They use different buffers, so the read cannot
        // overwrite bytes still being sent.
        auto both = std::move(write_piece) && std::move(read_next);
        auto [wrote, n] = co_await std::move(both);
        if (!wrote) co_return false;
        next_got = n;
      } else if (!co_await w.Write(piece)) {
        co_return false;
      }
      offset = following;
      // The buffer just filled becomes the one to send, and the one just sent is free for the next
      // read.
      std::swap(current, next);
      got = next_got;
    }
    co_return true;
  }

  asio::awaitable<std::int64_t> readAt(std::shared_ptr<OpenFile> file, std::shared_ptr<std::vector<std::byte>> buf,
                                       std::int64_t at, std::size_t n) {
    // The closure shares ownership of file and buffer, so both last until the read has finished
    // even if the waiting coroutine is gone by then. `n` must not exceed the buffer's size.
    auto fn = [file, buf, at, n]() { return file->ReadAt(std::span(*buf).first(n), at); };
    co_return co_await RunBlocking(*pool_, std::move(fn));
  }

  std::string root_;
  FileBrowserOptions options_;
  // The order of these members matters: initialisers run in declaration order, `owns_pool_` reads
  // `options_`, and `pool_` reads both.
  const bool owns_pool_;
  std::shared_ptr<asio::thread_pool> pool_;
};

}  // namespace

// Without a pool in the options, each handler made here starts threads of its own, at least one,
// and joins them when it is destroyed.
http::HandlerPtr NewHandlerWithMiddleware(std::string root, FileBrowserOptions options) {
  return std::make_shared<FileBrowser>(std::move(root), std::move(options));
}

}  // namespace kyr::endpoint::file_browser
