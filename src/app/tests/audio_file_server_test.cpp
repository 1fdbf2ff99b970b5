/*
 * Drives the audio server over real loopback connections and checks status, headers and body of
 * its answers. The fixture starts a server on a free port over a folder tree with playable files,
 * a text file, a link leading out and a file beside the root; requests combine a percent-encoded
 * path with the server's token. Separate tests cover range parsing, refusals, descriptor shortage,
 * files changed between check and open, and restarts. The last test works on the process-wide
 * server through the application's command and reads the outcome from shell events, because the
 * command itself succeeds even when the bind fails.
 */
#include "app/audio_file_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/recording_preferences.h"
#include "shell/headless/headless_shell.h"
#include "shell/kv_store.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;  // 0: the connection ended without an answer
  std::map<std::string, std::string> headers;
  std::string body;
  // Names are matched by exact spelling, so the server's own capitalisation matters. A missing
  // header reads as an empty string, which the range test uses to check that Content-Range is
  // absent.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A plain HTTP/1.1 client over one connection, so that keep-alive is exercised too.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    timeval timeout{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  // Without `host` the request names the address and port really connected to; a value replaces
  // that text whole, port included. A failed write or read returns the default Reply with status
  // 0, so a dropped connection shows up as a status mismatch rather than an exception.
  Reply send(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
             std::optional<std::string> host = std::nullopt, http::verb verb = http::verb::get) {
    http::request<http::empty_body> request{verb, target, 11};
    request.set(http::field::host, host ? *host : "127.0.0.1:" + std::to_string(port_));
    for (const auto& [name, value] : headers) request.set(name, value);
    beast::error_code ec;
    http::write(socket_, request, ec);
    Reply reply;
    if (ec) return reply;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket_, buffer_, parser, ec);
    if (ec) return reply;
    auto response = parser.release();
    reply.status = static_cast<int>(response.result_int());
    // A header sent twice keeps its last value.
    for (const auto& field : response) {
      reply.headers[std::string(field.name_string())] = std::string(field.value());
    }
    reply.body = response.body();
    return reply;
  }

 private:
  std::uint16_t port_;
  // Declared before socket_, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  // Kept across calls because a read may take in bytes beyond the current answer; with a buffer
  // per call they would be lost to the next answer on this connection.
  beast::flat_buffer buffer_;
};

// Encodes the separators too, so "/tmp/a b" becomes "/audio/%2Ftmp%2Fa%20b" and the whole path is
// one segment. Dots stay as they are, so a ".." reaches the server unresolved.
std::string encode(const fs::path& path) {
  std::string out = "/audio/";
  // Taken as unsigned so that bytes from 0x80 up are valid input for isalnum and print as two hex
  // digits: 0xC3 gives "%C3".
  for (unsigned char c : path.native()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  // A period of 251 does not line up with power-of-two block sizes: byte 4096 has value 80, not 0,
  // so a block that is repeated, dropped or swapped changes the comparison.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
  return data;
}

TEST(AudioRangeTest, ParseRange) {
  struct Case {
    const char* header;
    std::uint64_t size;
    std::optional<ByteRange> expected;
  };
  // Both ends are inclusive and zero-based, so the last valid index for size 1000 is 999. An open
  // end runs to it ("900-" gives 900-999), and a suffix longer than the file is cut to the whole
  // file ("-2000" gives 0-999). An explicit end past the file ("0-1000") is not cut but yields no
  // range, and an empty file has none at all.
  const std::vector<Case> cases = {
      {"bytes=0-99", 1000, ByteRange{0, 99}},
      {"bytes=900-", 1000, ByteRange{900, 999}},
      {"bytes=-100", 1000, ByteRange{900, 999}},
      {"bytes=-2000", 1000, ByteRange{0, 999}},
      {"bytes=+5-+6", 1000, ByteRange{5, 6}},
      {"bytes=0-0", 1, ByteRange{0, 0}},
      {"bytes=0-1000", 1000, std::nullopt},
      {"bytes=5-2", 1000, std::nullopt},
      {"bytes=a-b", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"bytes=0-1,5-6", 1000, std::nullopt},
      {"bytes= 0-1", 1000, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=-5", 0, std::nullopt},
      {"bytes=18446744073709551616-", 1000, std::nullopt},  // overflows: no range
      {"bytes=-99999999999999999999999", 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parse_range(c.header, c.size), c.expected);
  }
  // The extension is compared without regard to case, and an unknown one falls back to the generic
  // binary type.
  EXPECT_EQ(get_content_type("/a/B.MP3"), "audio/mpeg");
  EXPECT_EQ(get_content_type("/a/b.m4a"), "audio/mp4");
  EXPECT_EQ(get_content_type("/a/b.Flac"), "audio/flac");
  EXPECT_EQ(get_content_type("/a/b.txt"), "application/octet-stream");
}

struct AudioFileServerTest : ::testing::Test {
  util::testing::TempDir tmp{"audio-server"};
  const fs::path dir = tmp.path();
  fs::path root;
  std::string wav_data = pattern(1000);
  // Declared before the server that is started on it, so at the end of a test the server is
  // destroyed first, then the runtime, and the temporary folder last.
  shell::Runtime runtime{2, 2};
  AudioFileServer server;
  std::uint16_t port = 0;

  void SetUp() override {
    root = dir / "rec";
    fs::create_directories(root / "2026-01-01 Weekly sync");
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a request can read it.
    std::ofstream(root / "2026-01-01 Weekly sync" / "audio file.wav", std::ios::binary) << wav_data;
    std::ofstream(root / "voice.MP3", std::ios::binary) << "0123456789";
    std::ofstream(root / "notes.txt") << "text";
    // Has a playable extension and sits beside the root, so a refusal has to come from its
    // location and not its type.
    std::ofstream(dir / "outside.wav") << "secret";
    fs::create_symlink(dir / "outside.wav", root / "link.wav");
    // Port 0 lets the system choose a free port, which the call returns. The outer result tells
    // whether the bind worked; the inner optional is empty when the server was already running.
    auto started = server.start(runtime, root, 0);
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(started->has_value());
    port = **started;
  }
  fs::path wav() { return root / "2026-01-01 Weekly sync" / "audio file.wav"; }
  // The target as the application hands it out: the path and the run's token.
  std::string at(const fs::path& path) { return encode(path) + "?token=" + server.token(); }
};

TEST_F(AudioFileServerTest, ServesTheWholeFileWithItsLength) {
  Client client(port);
  auto reply = client.send(at(wav()));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "audio/wav");
  EXPECT_EQ(reply.header("Content-Length"), "1000");
  EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(reply.body, wav_data);

  // The same connection again: slashes left unencoded, a query, and a host named localhost.
  std::string plain = wav().string();
  // Ends because "%20" contains no space to find again.
  for (std::size_t at; (at = plain.find(' ')) != std::string::npos;) plain.replace(at, 1, "%20");
  // The path keeps its own leading slash, so the target begins with "/audio//"; the server must
  // not lose the second slash, or the path would become relative.
  reply = client.send("/audio/" + plain + "?t=1&token=" + server.token(), {}, "LOCALHOST:" + std::to_string(port));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, wav_data);

  // Several read chunks, whole and in part.
  const std::string long_data = pattern(10000);
  std::ofstream(root / "long.flac", std::ios::binary) << long_data;
  auto whole = client.send(at(root / "long.flac"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, long_data);
  // Inclusive ends: 9000 - 4000 + 1 = 5001 bytes, the length taken from the expected data below.
  auto part = client.send(at(root / "long.flac"), {{"Range", "bytes=4000-9000"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 4000-9000/10000");
  EXPECT_EQ(part.body, long_data.substr(4000, 5001));

  auto mp3 = client.send(at(root / "voice.MP3"));
  EXPECT_EQ(mp3.status, 200);
  EXPECT_EQ(mp3.header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(mp3.body, "0123456789");
}

// A range that cannot be used is ignored and the whole file is sent with 200; the server does not
// answer 416.
TEST_F(AudioFileServerTest, RangesGivePartialContentOrTheWholeFile) {
  struct Case {
    const char* range;
    int status;
    std::uint64_t start, end;
  };
  // Rows with 200 carry 0 and 999, so the same formula gives every expected length: 999 - 0 + 1 =
  // 1000 for the whole file, 999 - 900 + 1 = 100 for the last hundred bytes.
  const std::vector<Case> cases = {
      {"bytes=0-99", 206, 0, 99},     {"bytes=900-", 206, 900, 999}, {"bytes=-100", 206, 900, 999},
      {"bytes=-2000", 206, 0, 999},   {"bytes=0-1000", 200, 0, 999}, {"bytes=5-2", 200, 0, 999},
      {"bytes=a-b", 200, 0, 999},     {"bytes=-", 200, 0, 999},      {"items=0-1", 200, 0, 999},
      {"bytes=0-99999999999999999999", 200, 0, 999},
  };
  // One connection serves all the rows, so a wrong Content-Length in one answer would also upset
  // the reading of the next.
  Client client(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto reply = client.send(at(wav()), {{"Range", c.range}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.end - c.start + 1));
    EXPECT_EQ(reply.body, wav_data.substr(c.start, c.end - c.start + 1));
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
    if (c.status == 206) {
      EXPECT_EQ(reply.header("Content-Range"), fmt::format("bytes {}-{}/1000", c.start, c.end));
    } else {
      EXPECT_EQ(reply.header("Content-Range"), "");
    }
  }
}

TEST_F(AudioFileServerTest, RefusesWhatItMustNotServe) {
  struct Case {
    const char* what;
    std::string target;
    std::optional<std::string> host;
    int status;
  };
  const std::string good_host = "127.0.0.1:" + std::to_string(port);
  // Targets built with at() carry the valid token, so those refusals are due to the path or the
  // host. A missing file under the root gets the same 403 as one outside it; 404 is kept for
  // targets that match no route, and 400 for a path that does not decode to UTF-8.
  const std::vector<Case> cases = {
      {"text file under the root", at(root / "notes.txt"), std::nullopt, 403},
      {"link out of the root", at(root / "link.wav"), std::nullopt, 403},
      {"dot-dot out of the root", at(root / ".." / "outside.wav"), std::nullopt, 403},
      {"file outside the root", at(dir / "outside.wav"), std::nullopt, 403},
      {"sibling folder sharing a prefix", at(dir / "rec2" / "x.wav"), std::nullopt, 403},
      {"missing file", at(root / "gone.wav"), std::nullopt, 403},
      {"relative path", "/audio/voice.MP3", std::nullopt, 403},
      {"rebound host name", at(wav()), "attacker.example:" + std::to_string(port), 403},
      {"host with another port", at(wav()), std::string("127.0.0.1:1"), 403},
      {"host without port", at(wav()), std::string("localhost"), 403},
      {"other route", "/files/x.wav", std::nullopt, 404},
      {"empty capture", "/audio/", std::nullopt, 404},
      {"invalid UTF-8", "/audio/%FF.wav?token=" + server.token(), std::nullopt, 400},
  };
  // The folder's path begins with the same characters as the root's, so a plain text prefix test
  // would let it through. The file is created so that the refusal cannot be put down to its
  // absence.
  fs::create_directories(dir / "rec2");
  std::ofstream(dir / "rec2" / "x.wav") << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each row, so the result does not depend on whether the server keeps one
    // open after a refusal.
    Client client(port);
    auto reply = client.send(c.target, {}, c.host);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
  }
  Client client(port);
  // Path, token and host are all valid here; the verb is the one thing wrong.
  EXPECT_EQ(client.send(at(wav()), {}, std::nullopt, http::verb::post).status, 405);
}

// Another page (a data: frame, a site on another loopback port, a rebound name) cannot load a recording, nor
// tell existing files from missing ones.
TEST_F(AudioFileServerTest, OnlyOurPageWithTheTokenMayFetch) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string target;
    Headers headers;
    int status;
  };
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  const std::string token = "?token=" + server.token();
  // The token is required but not sufficient: with a valid one, a foreign Origin or Referer is
  // still refused. Sec-Fetch-Site alone does not lead to a refusal.
  const std::vector<Case> cases = {
      {"no token", encode(wav()), {}, 403},
      {"no token, missing file", encode(root / "gone.wav"), {}, 403},
      {"wrong token", encode(wav()) + "?token=" + std::string(64, '0'), {}, 403},
      {"token of another length", encode(wav()) + "?token=abc", {}, 403},
      {"token among other parameters", encode(wav()) + "?a=1&token=" + server.token() + "&b=2", {}, 200},
      {"our page", at(wav()), {{"Origin", "app://localhost"}, {"Referer", "app://localhost/index.html"},
                                {"Sec-Fetch-Site", "cross-site"}}, 200},
      {"own origin", at(wav()), {{"Referer", self + "/x"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"data: frame", at(wav()), {{"Origin", "null"}}, 403},
      {"other loopback site", at(wav()), {{"Origin", "http://127.0.0.2:8000"}}, 403},
      {"other site by referer", at(wav()), {{"Referer", "http://evil.example/page"}}, 403},
      // Our page's media player names no page; the token vouches for it.
      {"cross-site fetch without origin", at(wav()), {{"Sec-Fetch-Site", "cross-site"}}, 200},
      {"same-site fetch without origin", at(wav()), {{"Sec-Fetch-Site", "same-site"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port);
    auto reply = client.send(c.target, c.headers);
    EXPECT_EQ(reply.status, c.status);
    // Rows with 200 return the recording itself, so the empty body is expected of refusals alone.
    if (c.status != 200) EXPECT_EQ(reply.body, "");
  }
}

// Written by hand on a raw socket because Client sets fields by replacing them and cannot send
// Host twice. The first Host is the correct one, so a server that looked at just the first would
// answer 200.
TEST_F(AudioFileServerTest, TwoHostHeadersGet400) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  const std::string request = "GET " + at(wav()) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nHost: attacker.example\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  EXPECT_EQ(response.result_int(), 400u);
}

// A moment without free descriptors makes accepts fail; the server logs it and serves again afterwards.
TEST_F(AudioFileServerTest, AnswersAgainAfterDescriptorExhaustion) {
  util::testing::LogCapture log;
  // A failing ASSERT returns from the test at once; the destructor then still gives the
  // descriptors back, without which later tests in this process could open nothing.
  struct Filler {
    std::vector<int> fds;
    ~Filler() {
      for (int fd : fds) ::close(fd);
    }
  } filler;
  // The server runs in this same process, so using up the descriptor limit here starves its accept
  // as well.
  for (int fd; (fd = ::dup(0)) >= 0;) filler.fds.push_back(fd);
  // Confirms that the loop ended at the limit and not because descriptor 0 could not be
  // duplicated.
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(filler.fds.empty());
  ::close(filler.fds.back());  // one descriptor for the client; none for the server's accept
  filler.fds.pop_back();
  // A plain socket call needs exactly the one descriptor just freed; an asio io_context opens
  // descriptors of its own and could not be created yet.
  const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(raw, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // completes in the backlog
  // Waits up to 2000 times 5 ms, about 10 s, for the server to report the failed accept.
  for (int i = 0; i < 2000 && log.count_containing("Audio server could not accept a connection") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int fd : filler.fds) ::close(fd);
  // Emptied so that the destructor does not close the same numbers again, which by then may belong
  // to other files or sockets.
  filler.fds.clear();
  EXPECT_GT(log.count_containing("Audio server could not accept a connection"), 0u);

  asio::io_context io;
  // Takes over the connection made during the shortage, so an answer shows that it stayed queued
  // and was accepted later, not that a new one had to be made.
  tcp::socket socket(io, tcp::v4(), raw);
  const std::string request = "GET " + at(wav()) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), wav_data);
  EXPECT_TRUE(server.running());
}

TEST_F(AudioFileServerTest, LinksSwappedInAfterTheCheckAreNotFollowed) {
  // Replace the checked file by a link to a file outside the root between the check and the open.
  server.set_before_open_hook([&](const fs::path& checked) {
    fs::remove(checked);
    fs::create_symlink(dir / "outside.wav", checked);
  });
  Client client(port);
  auto reply = client.send(at(wav()));
  // The linked file exists and is readable, so following the link would have given 200 with its
  // text.
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "");
}

// Passing the check and then vanishing gives 404, unlike a file already missing at the check,
// which gets 403.
TEST_F(AudioFileServerTest, AFileThatVanishesBeforeOpeningGives404) {
  server.set_before_open_hook([](const fs::path& checked) { fs::remove(checked); });
  Client client(port);
  auto reply = client.send(at(wav()));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "");
}

// The second start reports success with an empty port and ignores its arguments: neither the
// folder "elsewhere" nor another port takes effect.
TEST_F(AudioFileServerTest, AllowedFolderFollowsChangesAndASecondStartIsANoOp) {
  EXPECT_EQ(server.allowed_dir(), fs::canonical(root));
  auto again = server.start(runtime, dir / "elsewhere", 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(server.allowed_dir(), fs::canonical(root));
  EXPECT_EQ(server.port(), port);

  // An empty or relative folder leaves no allowed folder at all, so even a file served before is
  // refused.
  for (const char* denied : {"", "relative/folder"}) {
    SCOPED_TRACE(denied);
    server.set_allowed_dir(denied);
    EXPECT_FALSE(server.allowed_dir().has_value());
    Client client(port);
    EXPECT_EQ(client.send(at(wav())).status, 403);
  }
  // Takes effect on the running server: the file inside the narrower folder is served again, while
  // voice.MP3, still under the old root, is now refused.
  server.set_allowed_dir(root / "2026-01-01 Weekly sync");
  Client client(port);
  EXPECT_EQ(client.send(at(wav())).status, 200);
  EXPECT_EQ(client.send(at(root / "voice.MP3")).status, 403);
}

TEST_F(AudioFileServerTest, ABusyPortFailsAndTheNextStartBindsAgain) {
  AudioFileServer second;
  auto busy = second.start(runtime, root, port);
  ASSERT_FALSE(busy.has_value());
  // Compares the beginning of the message alone, since the text after the colon comes from the
  // system.
  EXPECT_EQ(busy.error().rfind("Failed to bind audio server to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << busy.error();
  EXPECT_FALSE(second.running());
  // A failed start must not leave the object looking started, or this call would be taken for a
  // repeat and return an empty port.
  auto retry = second.start(runtime, root, 0);
  ASSERT_TRUE(retry.has_value()) << retry.error();
  ASSERT_TRUE(retry->has_value());
  Client client(**retry);
  EXPECT_EQ(client.send(encode(root / "voice.MP3") + "?token=" + second.token()).status, 200);
  EXPECT_NE(second.token(), server.token());  // each server has its own token
}

TEST(AudioServerCommandTest, StartsTheProcessServerOnTheSavedRecordingsRoot) {
  util::testing::TempDir tmp("audio-command");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "app");
  shell::ShellHooks hooks;
  hooks.app_data_dir = [dir]() -> util::Result<fs::path> { return dir / "app"; };
  auto built = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(built.has_value()) << built.error();
  auto& sh = **built;

  // Connected before the root is saved, so that the change below reaches the server, which is not
  // running yet.
  connect_recordings_root_to_audio_server();
  ASSERT_TRUE(config::set_recordings_root(sh.stores(), dir / "rec"));
  // The test does not create "rec" itself, and fs::canonical throws on a missing path, so saving
  // the root must have created the folder by now.
  EXPECT_EQ(audio_server().allowed_dir(), fs::canonical(dir / "rec"));
  std::ofstream(dir / "rec" / "a.ogg") << "ogg!";

  // Each start ends in the server's state for the page, once its bind has settled.
  auto settled = [&sh]() -> util::OrderedJson {
    // Polls for up to 6000 times 5 ms, about 30 s, as the state arrives after the command has
    // returned.
    for (int i = 0; i < 6000; ++i) {
      auto events = sh.events_named(AUDIO_SERVER_STATE_EVENT);
      if (!events.empty()) {
        EXPECT_EVENTS_MATCH_SCHEMAS(events);
        // `events` is a copy and survives this. Without the clearing, the next call would return
        // the state of the previous start.
        sh.clear_events();
        return events.front().payload;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A fatal assertion cannot be used in a lambda that returns a value, so the failure is
    // recorded and null returned.
    ADD_FAILURE() << "no audio-server-state";
    return nullptr;
  };
  // Another program holds the port: the page is told that it is taken, not left to find a decoder missing.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks one, and getsockname reads it back below.
  sockaddr_in held{};
  held.sin_family = AF_INET;
  held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t held_size = sizeof held;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &held_size), 0);
  const std::uint16_t taken = ntohs(held.sin_port);
  // The command succeeds although the port is taken; the failure is reported in the event that
  // follows.
  ASSERT_TRUE(start_audio_streaming_server_command(sh, taken));
  util::OrderedJson refused = settled();
  EXPECT_EQ(refused["serving"], false);
  EXPECT_EQ(refused["port"], taken);
  EXPECT_EQ(refused["portInUse"], true);
  EXPECT_EQ(refused["error"],
            fmt::format("Failed to bind audio server to 127.0.0.1:{}: Address already in use (os error 98)", taken));
  ::close(holder);

  auto answer = start_audio_streaming_server_command(sh, 0);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_null());
  util::OrderedJson serving = settled();
  ASSERT_TRUE(audio_server().port().has_value());
  // Compares the whole payload, so a serving state must carry neither an error nor the portInUse
  // field.
  EXPECT_EQ(serving, util::OrderedJson({{"serving", true}, {"port", *audio_server().port()}}));
  // A start while it runs says so again.
  ASSERT_TRUE(start_audio_streaming_server_command(sh, 0));
  EXPECT_EQ(settled(), serving);
  Client client(*audio_server().port());
  // The URL the application hands out plays; the same path without its token does not.
  const std::string url = audio_file_url(dir / "rec" / "a.ogg");
  // Cut off the URL below, because Client::send expects the target alone.
  const std::string prefix = "http://127.0.0.1:" + std::to_string(*audio_server().port());
  ASSERT_TRUE(url.starts_with(prefix + "/audio/")) << url;
  EXPECT_EQ(client.send(encode(dir / "rec" / "a.ogg")).status, 403);
  auto reply = client.send(url.substr(prefix.size()));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "audio/ogg");
  EXPECT_EQ(reply.body, "ogg!");
  // A "%" in a name survives the server's two decodings ("%41" is not read as "A").
  std::ofstream(dir / "rec" / "50%41 plan.ogg") << "pct!";
  // A decoy: decoding "50%41" once too often gives "50A", and the answer would then be this file's
  // text.
  std::ofstream(dir / "rec" / "50A plan.ogg") << "not this one";
  auto pct = client.send(audio_file_url(dir / "rec" / "50%41 plan.ogg").substr(prefix.size()));
  EXPECT_EQ(pct.status, 200);
  EXPECT_EQ(pct.body, "pct!");
  // The hook is not part of the shell built here and would stay installed for later tests in this
  // process.
  config::set_audio_server_restrictor({});
}

}  // namespace
}  // namespace corvane::app
