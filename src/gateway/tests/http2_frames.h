// Test support of the HTTP/2 listener: raw frames for clients no library would be (a frame, the server's frames
// read back, its GOAWAY's error code, HPACK literals) and the decoding of the server's header blocks with
// libnghttp2's own HPACK inflater.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gateway/tests/listener_test_support.h"

namespace corvane::gateway::testing {

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  const auto n = payload.size();
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
  return out + payload;
}
constexpr std::uint8_t kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoaway = 0x7, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
// GET /health on 127.0.0.1 in HPACK, from the static table and literals never indexed.
inline const std::string kHealthBlock = std::string("\x82\x86\x04\x07/health\x01\x09" "127.0.0.1", 22);

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  // The 32-bit number at `offset` of the payload (a GOAWAY's error code at 4, a RST_STREAM's at 0).
  std::uint32_t word(std::size_t offset) const {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4 && offset + i < payload.size(); ++i) n = (n << 8) | std::uint8_t(payload[offset + i]);
    return n;
  }
};

// The frames the server sends until `enough` holds for one of them or the connection ends (or is silent for the
// client's receive time-out).
inline std::vector<Frame> read_frames(Client& client, const std::function<bool(const Frame&)>& enough = {}) {
  std::vector<Frame> frames;
  std::string seen;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    while (seen.size() >= 9) {
      const std::size_t length = (std::size_t(std::uint8_t(seen[0])) << 16) |
                                 (std::size_t(std::uint8_t(seen[1])) << 8) | std::uint8_t(seen[2]);
      if (seen.size() < 9 + length) break;
      Frame f;
      f.type = std::uint8_t(seen[3]);
      f.flags = std::uint8_t(seen[4]);
      for (int i = 5; i < 9; ++i) f.stream = (f.stream << 8) | std::uint8_t(seen[i]);
      f.stream &= 0x7fffffff;
      f.payload = seen.substr(9, length);
      seen.erase(0, 9 + length);
      frames.push_back(std::move(f));
      if (enough && enough(frames.back())) return frames;
    }
    boost::system::error_code ec;
    const std::size_t n = client.socket().read_some(boost::asio::buffer(chunk), ec);
    if (ec) return frames;
    seen.append(chunk.data(), n);
  }
}

// The error code of the GOAWAY the server sent before it closed the connection; none without one.
inline std::optional<std::uint32_t> goaway_error(Client& client) {
  for (const auto& f : read_frames(client)) {
    if (f.type == kGoaway) return f.word(4);
  }
  return std::nullopt;
}

// An HPACK integer with an `prefix`-bit prefix under the pattern `first`.
inline std::string hpack_integer(std::size_t n, int prefix, std::uint8_t first = 0) {
  const std::size_t limit = (std::size_t(1) << prefix) - 1;
  std::string out;
  if (n < limit) return std::string(1, static_cast<char>(first | n));
  out += static_cast<char>(first | limit);
  n -= limit;
  while (n >= 128) {
    out += static_cast<char>((n % 128) | 0x80);
    n /= 128;
  }
  return out + static_cast<char>(n);
}
// A header field as a literal never indexed, with a new name.
inline std::string literal(const std::string& name, const std::string& value) {
  return std::string(1, '\x10') + hpack_integer(name.size(), 7) + name + hpack_integer(value.size(), 7) + value;
}

// The fields of the server's header blocks, decoded in the order the server sent them (HPACK keeps a table
// across the blocks of one connection). Only whole blocks without padding or priority, as the server sends.
class HeaderDecoder {
 public:
  HeaderDecoder() { nghttp2_hd_inflate_new(&inflater_); }
  ~HeaderDecoder() { nghttp2_hd_inflate_del(inflater_); }
  HeaderDecoder(const HeaderDecoder&) = delete;
  HeaderDecoder& operator=(const HeaderDecoder&) = delete;

  std::map<std::string, std::string> decode(const Frame& headers) {
    std::map<std::string, std::string> fields;
    const auto* in = reinterpret_cast<const std::uint8_t*>(headers.payload.data());
    std::size_t left = headers.payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) break;
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        fields[std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (used == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) break;
    }
    return fields;
  }

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace corvane::gateway::testing
