/*
 * Converts between bytes and Base64 or Base32 text with one encoder and one decoder, both driven
 * by the symbol width and the padded block size. Each keeps a bit accumulator: input is shifted in
 * at the low end, and finished bytes or symbols are taken from the top of the bits still pending.
 * Decoding is strict and fails on unknown symbols, wrong padding or nonzero leftover bits.
 */
#include "common/base_encoding.h"

#include <array>
#include <cstdint>

namespace kyr::common {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable makeTable(std::string_view alphabet) {
  DecodeTable table{};
  // -1 marks bytes outside the alphabet; a default of 0 would make them pass for the first symbol.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr DecodeTable kStdTable = makeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = makeTable(kUrlAlphabet);
constexpr DecodeTable kBase32Table = makeTable(kBase32Alphabet);

// Decodes groups of `bits`-bit symbols; `group` is the symbol count of a padded block.
Result<std::string> decodeGroups(std::string_view text, const DecodeTable& table, int bits, std::size_t group,
                                 bool padded, const char* name) {
  auto invalid = [&] { return Fail(std::string("illegal ") + name + " data"); };
  std::size_t end = text.size();
  if (padded) {
    if (text.size() % group != 0) return invalid();
    while (end > 0 && text[end - 1] == '=') --end;
    // Padding never fills a whole block, so "TWFu====" is refused although its length is a
    // multiple of four.
    if (text.size() - end >= group) return invalid();
  }
  std::string out;
  out.reserve(end * bits / 8);
  // "QQ" gives 010000 010000: the first eight bits are 'A' and four zero bits remain. "QR" would
  // leave 0001 and is refused.
  uint64_t acc = 0;
  int acc_bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int8_t v = table[static_cast<uint8_t>(text[i])];
    // Also catches a '=' before the trailing padding, or anywhere in unpadded text.
    if (v < 0) return invalid();
    acc = (acc << bits) | static_cast<uint64_t>(v);
    acc_bits += bits;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      out.push_back(static_cast<char>((acc >> acc_bits) & 0xff));
    }
  }
  // Leftover bits must be zero and fewer than one symbol, else the text was cut or forged.
  if (acc_bits >= bits || (acc & ((uint64_t{1} << acc_bits) - 1)) != 0) return invalid();
  if (padded) {
    std::size_t symbols_in_last = end % group;
    std::size_t expected_pad = symbols_in_last == 0 ? 0 : group - symbols_in_last;
    if (text.size() - end != expected_pad) return invalid();
  }
  return out;
}

std::string encodeGroups(std::string_view data, std::string_view alphabet, int bits, std::size_t group,
                         bool padded) {
  std::string out;
  // Symbols rounded up, plus room for padding: one byte in Base64 reserves 2 + 4.
  out.reserve((data.size() * 8 + bits - 1) / bits + group);
  uint64_t acc = 0;
  int acc_bits = 0;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    acc_bits += 8;
    while (acc_bits >= bits) {
      acc_bits -= bits;
      out.push_back(alphabet[(acc >> acc_bits) & mask]);
    }
  }
  // The last bits move to the top of a final symbol, with zeros below. For 'A', 01 is left after
  // the first symbol and becomes 010000, giving "QQ".
  if (acc_bits > 0) out.push_back(alphabet[(acc << (bits - acc_bits)) & mask]);
  if (padded) {
    while (out.size() % group != 0) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool padded) {
  return encodeGroups(data, alphabet == Base64Alphabet::kStandard ? kStdAlphabet : kUrlAlphabet, 6, 4, padded);
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool padded) {
  return decodeGroups(text, alphabet == Base64Alphabet::kStandard ? kStdTable : kUrlTable, 6, 4, padded,
                      "base64");
}

std::string Base32Encode(std::string_view data, bool padded) {
  // Eight 5-bit symbols hold exactly five bytes, hence the block size; in Base64, four 6-bit
  // symbols hold three.
  return encodeGroups(data, kBase32Alphabet, 5, 8, padded);
}

Result<std::string> Base32Decode(std::string_view text) {
  // The last character decides whether padding is required, so "ME" and "ME======" both decode to
  // "a", while "ME=" fails.
  bool padded = !text.empty() && text.back() == '=';
  return decodeGroups(text, kBase32Table, 5, 8, padded, "base32");
}

}  // namespace kyr::common
