// An output stream that keeps what is written to it, safe to read while other threads write.
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace kyr::test {

class CaptureStream : public std::ostream {
 public:
  CaptureStream() : std::ostream(&buf_) {}
  std::string Text() const {
    std::lock_guard lock(buf_.mu);
    return buf_.text;
  }

 private:
  struct Buf : std::streambuf {
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mu);
        text.push_back(static_cast<char>(c));
      }
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }
    mutable std::mutex mu;
    std::string text;
  };
  Buf buf_;
};

}  // namespace kyr::test
