#include "engine/net/ntlm.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <optional>

#include "engine/net/md4.h"

namespace kyr::engine::net::ntlm {
namespace {

constexpr std::string_view kSignature{"NTLMSSP\0", 8};

enum : std::uint32_t {
  kNegotiateUnicode = 0x00000001,
  kNegotiateOem = 0x00000002,
  kRequestTarget = 0x00000004,
  kNegotiateNtlm = 0x00000200,
  kOemDomainSupplied = 0x00001000,
  kOemWorkstationSupplied = 0x00002000,
  kNegotiateAlwaysSign = 0x00008000,
  kExtendedSessionSecurity = 0x00080000,
  kNegotiateTargetInfo = 0x00800000,
  kNegotiateVersion = 0x02000000,
  kNegotiate128 = 0x20000000,
  kNegotiate56 = 0x80000000,
};

// Version field: Windows 6.1 build 7601, NTLM revision 15. Servers only log it.
constexpr std::string_view kVersion{"\x06\x01\xb1\x1d\x00\x00\x00\x0f", 8};

constexpr std::uint16_t kAvEol = 0;
constexpr std::uint16_t kAvTimestamp = 7;

// Difference between the FILETIME epoch (1601) and the Unix epoch, in 100 ns units.
constexpr std::uint64_t kFiletimeUnixOffset = 116444736000000000ull;

void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint16_t GetU16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(d[at]) | static_cast<std::uint8_t>(d[at + 1]) << 8);
}
std::uint32_t GetU32(std::string_view d, std::size_t at) {
  return std::uint32_t{GetU16(d, at)} | std::uint32_t{GetU16(d, at + 2)} << 16;
}

// UTF-8 to UTF-16LE; bytes that are not valid UTF-8 are taken as Latin-1 so nothing is lost.
std::string Utf16Le(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<std::uint8_t>(text[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xc0 && c < 0xf8) {
      len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      if (i + len <= text.size()) {
        cp = c & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) {
          auto cc = static_cast<std::uint8_t>(text[i + k]);
          if ((cc & 0xc0) != 0x80) {
            len = 0;
            break;
          }
          cp = cp << 6 | (cc & 0x3f);
        }
      } else {
        len = 0;
      }
      if (len == 0) cp = c, len = 1;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      PutU16(out, static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
      PutU16(out, static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      PutU16(out, static_cast<std::uint16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Bytes16 HmacMd5(std::string_view key, std::string_view data) {
  Bytes16 out{};
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

template <std::size_t N>
std::string_view View(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

// Finds the timestamp the server put in its target information, if any.
std::optional<std::uint64_t> ServerTimestamp(std::string_view info) {
  std::size_t at = 0;
  while (at + 4 <= info.size()) {
    std::uint16_t id = GetU16(info, at), len = GetU16(info, at + 2);
    if (id == kAvEol || at + 4 + len > info.size()) break;
    if (id == kAvTimestamp && len == 8) {
      return std::uint64_t{GetU32(info, at + 4)} | std::uint64_t{GetU32(info, at + 8)} << 32;
    }
    at += 4 + len;
  }
  return std::nullopt;
}

// Lays out fixed header fields that point into a payload following the header.
class MessageWriter {
 public:
  explicit MessageWriter(std::size_t header_size) : payload_offset_(header_size) {}
  std::string& Header() { return header_; }
  void Field(std::string_view value) {
    PutU16(header_, static_cast<std::uint16_t>(value.size()));
    PutU16(header_, static_cast<std::uint16_t>(value.size()));
    PutU32(header_, static_cast<std::uint32_t>(payload_offset_ + payload_.size()));
    payload_.append(value);
  }
  std::string Finish() && { return header_ + payload_; }

 private:
  std::size_t payload_offset_;
  std::string header_;
  std::string payload_;
};

}  // namespace

std::string NegotiateMessage(std::string_view domain, std::string_view workstation) {
  std::uint32_t flags = kNegotiateUnicode | kNegotiateOem | kRequestTarget | kNegotiateNtlm | kNegotiateAlwaysSign |
                        kExtendedSessionSecurity | kNegotiateVersion | kNegotiate128 | kNegotiate56;
  if (!domain.empty()) flags |= kOemDomainSupplied;
  if (!workstation.empty()) flags |= kOemWorkstationSupplied;

  MessageWriter w(40);
  w.Header().append(kSignature);
  PutU32(w.Header(), 1);
  PutU32(w.Header(), flags);
  // The negotiate message carries both names in the OEM character set.
  w.Field(domain);
  w.Field(workstation);
  w.Header().append(kVersion);
  return std::move(w).Finish();
}

Result<Challenge> ParseChallenge(std::string_view data) {
  if (data.size() < 32 || data.substr(0, 8) != kSignature || GetU32(data, 8) != 2) {
    return Fail("ntlm: invalid challenge message");
  }
  auto field = [&](std::size_t at) -> Result<std::string> {
    std::uint16_t len = GetU16(data, at);
    std::uint32_t offset = GetU32(data, at + 4);
    if (len == 0) return std::string();
    if (offset > data.size() || len > data.size() - offset) return Fail("ntlm: challenge field out of range");
    return std::string(data.substr(offset, len));
  };
  Challenge c;
  // The target name only stands in for a missing user domain; some proxies send it with a
  // broken offset, which costs nothing to ignore.
  if (auto name = field(12)) c.target_name = std::move(*name);
  c.flags = GetU32(data, 20);
  for (int i = 0; i < 8; ++i) c.server_challenge[i] = static_cast<std::uint8_t>(data[24 + i]);
  // The target information goes into the response, so it must be intact when announced.
  if ((c.flags & kNegotiateTargetInfo) && data.size() >= 48) {
    auto info = field(40);
    if (!info) return Fail(info.error());
    c.target_info = std::move(*info);
  }
  return c;
}

Bytes16 NtowfV2(std::string_view password, std::string_view user, std::string_view domain) {
  Md4Digest hash = Md4(Utf16Le(password));
  return HmacMd5(View(hash), Utf16Le(AsciiUpper(user)) + Utf16Le(domain));
}

std::string NtV2Response(const Bytes16& response_key, const Bytes8& server_challenge, const Bytes8& client_challenge,
                         std::uint64_t timestamp, std::string_view target_info) {
  std::string temp("\x01\x01\0\0\0\0\0\0", 8);
  PutU64(temp, timestamp);
  temp.append(View(client_challenge));
  PutU32(temp, 0);
  temp.append(target_info);
  PutU32(temp, 0);
  Bytes16 proof = HmacMd5(View(response_key), std::string(View(server_challenge)) + temp);
  return std::string(View(proof)) + temp;
}

std::string LmV2Response(const Bytes16& response_key, const Bytes8& server_challenge,
                         const Bytes8& client_challenge) {
  Bytes16 mac = HmacMd5(View(response_key), std::string(View(server_challenge)) + std::string(View(client_challenge)));
  return std::string(View(mac)) + std::string(View(client_challenge));
}

std::string AuthenticateMessage(const Challenge& challenge, const Credentials& credentials,
                                const Bytes8& client_challenge, std::uint64_t now) {
  const std::string& domain = credentials.domain;
  bool unicode = challenge.flags & kNegotiateUnicode;
  auto encode = [&](std::string_view text) { return unicode ? Utf16Le(text) : std::string(text); };

  Bytes16 key;
  std::string domain_field;
  // Users without a domain of their own authenticate in the server's; its name is already
  // UTF-16LE in a Unicode challenge.
  if (!domain.empty() || !unicode) {
    key = NtowfV2(credentials.password, credentials.user, domain);
    domain_field = encode(domain);
  } else {
    Md4Digest hash = Md4(Utf16Le(credentials.password));
    key = HmacMd5(View(hash), Utf16Le(AsciiUpper(credentials.user)) + challenge.target_name);
    domain_field = challenge.target_name;
  }

  std::optional<std::uint64_t> server_time = ServerTimestamp(challenge.target_info);
  std::string nt = NtV2Response(key, challenge.server_challenge, client_challenge, server_time.value_or(now),
                                challenge.target_info);
  // With a server timestamp the LM response must be zeros.
  std::string lm = server_time ? std::string(24, '\0') : LmV2Response(key, challenge.server_challenge, client_challenge);

  MessageWriter w(72);
  w.Header().append(kSignature);
  PutU32(w.Header(), 3);
  w.Field(lm);
  w.Field(nt);
  w.Field(domain_field);
  w.Field(encode(credentials.user));
  w.Field(encode(credentials.workstation));
  w.Field({});  // no session key exchange
  std::uint32_t flags = challenge.flags & ~kNegotiateOem;
  if (!unicode) flags = (flags & ~kNegotiateUnicode) | kNegotiateOem;
  PutU32(w.Header(), flags | kNegotiateVersion);
  w.Header().append(kVersion);
  return std::move(w).Finish();
}

std::string AuthenticateMessage(const Challenge& challenge, const Credentials& credentials) {
  Bytes8 client_challenge{};
  RAND_bytes(client_challenge.data(), static_cast<int>(client_challenge.size()));
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t now = kFiletimeUnixOffset + static_cast<std::uint64_t>(since_epoch.count() / 100);
  return AuthenticateMessage(challenge, credentials, client_challenge, now);
}

}  // namespace kyr::engine::net::ntlm
