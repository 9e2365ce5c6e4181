// The RTSP core replays exchanges recorded from RTSP servers (tests/camera/exchanges/): each
// file says what the client must send, byte for byte, what the server answered, and how the
// session stands at its marks. The file's own lines:
//   url URL / transport auto|tcp|udp / eol crlf|lf / udp-ports P... (bound when asked, in order)
//   > a line of the next request the core must send (its blank line is implied)
//   < a line of the server's answer; "|" between two answers that came apart
//   connect HOST:PORT   the core asks for a new connection there (a redirect)
//   play / tick SECONDS
//   = ready tcp|udp [audio] / = playing / = failed KIND TEXT
#include "camera/rtsp_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, TStreamError> kErrors = {
    {"Parameter", TStreamError::Parameter},       {"Password", TStreamError::Password},
    {"Connect", TStreamError::Connect},           {"Stream", TStreamError::Stream},
    {"NotSupported", TStreamError::NotSupported}, {"StreamNotFound", TStreamError::StreamNotFound},
};

class TReplay {
 public:
  explicit TReplay(const fs::path& file) : name_(file.filename().string()) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
  }

  void Run() {
    size_t i = 0;
    while (i < lines_.size() && !::testing::Test::HasFailure()) {
      const std::string& line = lines_[i];
      SCOPED_TRACE(name_ + ":" + std::to_string(i + 1));
      if (line.empty() || line[0] == '#') {
        ++i;
      } else if (line[0] == '>') {
        i = ExpectRequest(i);
      } else if (line[0] == '<' || line == "|") {
        i = Answer(i);
      } else {
        Directive(line);
        ++i;
      }
    }
    Settle();
    EXPECT_EQ(sent_, "") << name_ << ": requests the exchange does not hold";
  }

 private:
  // Binds the UDP ports the core asks for and collects its requests.
  void Settle() {
    while (core_.Need() == TRtspCore::TNeed::UdpPorts && !ports_.empty()) {
      core_.UdpPortsBound(ports_.front(), now_);
      ports_.pop_front();
    }
    sent_ += core_.TakeOutgoing();
  }

  size_t ExpectRequest(size_t i) {
    std::string expected;
    for (; i < lines_.size() && lines_[i][0] == '>'; ++i) expected += lines_[i].substr(2) + "\r\n";
    expected += "\r\n";
    Settle();
    EXPECT_EQ(sent_.substr(0, expected.size()), expected);
    sent_.erase(0, std::min(expected.size(), sent_.size()));
    return i;
  }

  // One answer as it came; the core takes every whole item of what it has been given.
  size_t Answer(size_t i) {
    if (lines_[i] == "|") ++i;
    for (; i < lines_.size() && lines_[i][0] == '<'; ++i)
      in_ += (lines_[i].size() > 2 ? lines_[i].substr(2) : "") + eol_;
    for (;;) {
      const TRtspCore::TItem item =
          core_.Take(reinterpret_cast<const uint8_t*>(in_.data()), in_.size(), now_);
      if (item.kind == TRtspCore::TItem::TKind::More ||
          item.kind == TRtspCore::TItem::TKind::Garbage)
        break;
      in_.erase(0, item.used);
    }
    return i;
  }

  void Directive(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "url") {
      words >> url_;
    } else if (word == "eol") {
      words >> word;
      eol_ = word == "lf" ? "\n" : "\r\n";
    } else if (word == "udp-ports") {
      for (int port; words >> port;) ports_.push_back(static_cast<uint16_t>(port));
    } else if (word == "transport") {
      words >> word;
      TRtspTransportSettings transport;
      transport.transport = word == "tcp"   ? TRtspTransport::Tcp
                            : word == "udp" ? TRtspTransport::Udp
                                            : TRtspTransport::Auto;
      core_.Start(url_, transport);
      ASSERT_EQ(core_.Need(), TRtspCore::TNeed::Connect);
      core_.Connected(now_);
    } else if (word == "connect") {
      words >> word;
      Settle();
      ASSERT_EQ(core_.Need(), TRtspCore::TNeed::Connect);
      EXPECT_EQ(core_.Endpoint(), word);
      core_.Connected(now_);
    } else if (word == "play") {
      Settle();
      core_.Play(now_);
    } else if (word == "tick") {
      int seconds = 0;
      words >> seconds;
      now_ += std::chrono::seconds(seconds);
      core_.Tick(now_);
    } else if (word == "=") {
      Settle();
      ExpectState(words);
    } else {
      ADD_FAILURE() << "unknown line: " << line;
    }
  }

  void ExpectState(std::istringstream& words) {
    std::string state;
    words >> state;
    if (state == "failed") {
      std::string kind, text;
      words >> kind;
      std::getline(words >> std::ws, text);
      ASSERT_EQ(core_.Need(), TRtspCore::TNeed::Failed) << core_.Failure();
      EXPECT_EQ(core_.Error(), kErrors.at(kind));
      EXPECT_EQ(core_.Failure(), text);
      return;
    }
    const TRtspCore::TNeed need =
        state == "ready" ? TRtspCore::TNeed::Ready : TRtspCore::TNeed::Playing;
    ASSERT_EQ(core_.Need(), need) << core_.Failure();
    if (state != "ready") return;
    std::string transport, audio;
    words >> transport >> audio;
    EXPECT_EQ(core_.Setup().udp, transport == "udp");
    EXPECT_EQ(core_.Setup().audio.has_value(), audio == "audio") << core_.Setup().audioNote;
  }

  const std::string name_;
  std::vector<std::string> lines_;
  TRtspCore core_{[] { return 0u; }};
  TRtspCore::TTime now_{};
  std::string url_;
  std::string eol_ = "\r\n";
  std::deque<uint16_t> ports_;
  std::string sent_;  // sent by the core, not yet matched
  std::string in_;    // given to the core, not yet taken
};

TEST(RtspCore, RecordedExchangesReplay) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(EXCHANGES_DIR))
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 8u);
  for (const fs::path& file : files) {
    TReplay(file).Run();
    if (::testing::Test::HasFailure()) break;  // the first file that goes wrong, alone
  }
}

}  // namespace
