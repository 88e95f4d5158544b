/*
 * Picks a Content-Type in two independent ways: by looking a file extension up in a table, or by
 * examining the first bytes of the content. The sniffing path tries HTML tags and the XML prolog
 * after skipping white space, then fixed byte signatures, then the MP4 box layout, and at last
 * separates text from binary by control bytes. The order matters, as the first hit wins. The
 * returned views point at string literals, so they stay valid for the life of the program.
 */
#include "endpoint/file_browser/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kyr::endpoint::file_browser {
namespace {

struct ExtensionType {
  std::string_view ext;
  std::string_view type;
};

// Keys must be lower case with the leading dot, because TypeByExtension lowers the text it looks
// up but not these entries.
constexpr ExtensionType kExtensions[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

std::string_view asText(std::span<const std::byte> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A tag that opens an HTML document: matched without regard to case after leading white
// space, and followed by a blank or ">".
bool htmlTag(std::string_view data, std::string_view tag) {
  // One byte beyond the tag is needed for the terminator tested at the end, so data that stops
  // right after "<HTML" does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    // Only positions where the tag has a capital letter are folded; others are compared as they
    // stand. For "<h1>" the "h" becomes "H" and the "1" must be equal.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c != tag[i]) return false;
  }
  // The terminator keeps short tags apart from longer words: "<BODY>" does not match "<B", since
  // "O" follows. It applies to "<!--" as well, so "<!--x" is not taken for HTML.
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// A byte pattern where '?' positions of `mask_any` match anything.
struct Signature {
  std::string_view pattern;
  std::string_view any;  // same length; '?' marks a byte that may be anything
  std::string_view type;
};

// Patterns that contain a zero byte need an explicit length, because a string_view made from a
// plain literal ends at the first zero.
constexpr Signature kSignatures[] = {
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF", "", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "", "text/plain; charset=utf-8"},
    {std::string_view("\x00\x00\x01\x00", 4), "", "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF    WEBPVP", "....????......", "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
    {"FORM    AIFF", "....????....", "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {std::string_view("OggS\x00", 5), "", "application/ogg"},
    {std::string_view("MThd\x00\x00\x00\x06", 8), "", "audio/midi"},
    {"RIFF    AVI ", "....????....", "video/avi"},
    {"RIFF    WAVE", "....????....", "audio/wave"},
    {"\x1A\x45\xDF\xA3", "", "video/webm"},
    {std::string_view("\x00\x01\x00\x00", 4), "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), "", "application/x-rar-compressed"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), "", "application/x-rar-compressed"},
    {std::string_view("\x00\x61\x73\x6D", 4), "", "application/wasm"},
};

bool matches(std::string_view data, const Signature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    // An empty `any` means that all bytes count. In "RIFF    WAVE" positions 4 to 7 are skipped,
    // so the blanks there are mere placeholders.
    if (!sig.any.empty() && sig.any[i] == '?') continue;
    if (data[i] != sig.pattern[i]) return false;
  }
  return true;
}

// An ISO base media file whose brand list names "mp4".
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // The first four bytes are the box length, most significant byte first: 00 00 00 18 gives 24.
  // The casts through uint8_t stop bytes above 0x7F from being sign-extended.
  std::uint32_t box = (std::uint32_t(std::uint8_t(data[0])) << 24) | (std::uint32_t(std::uint8_t(data[1])) << 16) |
                      (std::uint32_t(std::uint8_t(data[2])) << 8) | std::uint32_t(std::uint8_t(data[3]));
  // The box must lie wholly within the sniffed bytes, so one longer than 512 is refused even if
  // the file holds it.
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes apart. For a box of 24 the loop looks at 8, 16 and 20; a box shorter
  // than 12 has no brand to look at.
  for (std::size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the minor version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view TypeByExtension(std::string_view extension) {
  std::string lower(extension);
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& e : kExtensions)
    if (e.ext == lower) return e.type;
  return {};
}

std::string_view DetectContentType(std::span<const std::byte> bytes) {
  // The cap bounds the work and the answer: bytes past the first 512 never influence the type.
  std::string_view data = asText(bytes.first(std::min(bytes.size(), kSniffLength)));
  std::string_view trimmed = data;
  while (!trimmed.empty() && isWhitespace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                   "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE",
                                                   "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHtmlTags)
    if (htmlTag(trimmed, tag)) return "text/html; charset=utf-8";
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Signatures are tested on the untrimmed data, since a magic number counts only at offset 0.
  for (const auto& sig : kSignatures)
    if (matches(data, sig)) return sig.type;
  if (isMp4(data)) return "video/mp4";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape pass as text, and so do bytes from
    // 0x80 up, which UTF-8 needs. Empty content falls through to plain text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace kyr::endpoint::file_browser
