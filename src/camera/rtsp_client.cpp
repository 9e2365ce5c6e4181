/*
 * Runs an RTSP session as the socket side of a protocol core: core_ says what it needs next, and
 * this code connects, binds ports, sends and reads, then hands the outcome back with the current
 * time. Open must succeed before Play, and Play before Read. RTP arrives either inside the RTSP
 * connection, cut out of in_ by TakeItem, or as UDP datagrams that first pass a reorder buffer;
 * both ways end in TakeVideoRtp and TakeAudioRtp, which feed the depacketizers that Read draws
 * from. Failures travel as an FFmpeg code in err_ and a readable text in failure_.
 */
#include "camera/rtsp_client.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "camera/annex_b.h"
#include "camera/ffmpeg_log.h"
#include "camera/interrupt.h"
#include "camera/stream_address.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fill makes at least this much room behind inEnd_ before it reads, and the recv in WaitUdp relies
// on the same room.
constexpr size_t kReadChunk = 128u << 10;
constexpr int kSliceMs = 100;  // how often a wait looks at the stop flags
// With sound on the connection, a read waits for this many bytes (or the slice): a G.711
// packet (176 bytes with its framing, 50 a second) alone no longer wakes the reader, the
// pictures' packets take it along, and nothing waits longer than about three of them.
constexpr int kAudioLowWater = 512;
constexpr size_t kDatagramBytes = 8u << 10;  // larger ones (not RTP of any camera) are dropped
constexpr unsigned kDatagramBatch = 32;      // read in one call
constexpr int kUdpReceiveBuffer = 2 << 20;   // a key frame's burst at camera bit rates

const char kStopped[] = "остановлено";
const char kClosed[] = "камера закрыла соединение";
const char kGarbage[] = "неверные данные от камеры";

std::string ErrnoText(int e) {
  char buf[128];
  return strerror_r(e, buf, sizeof buf);  // the GNU form: returns the text
}

// Rounds up, so a short limit does not read as zero: 1 ms gives 1, 1000 gives 1, 1001 gives 2.
std::string Seconds(int ms) { return std::to_string((ms + 999) / 1000); }

}  // namespace

TRtspClient::TRtspClient(TClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return Clock::now(); };
}

// Says goodbye with a single non-blocking send and does not wait for the answer, so destruction
// cannot hang on a camera that has gone silent.
TRtspClient::~TRtspClient() {
  if (!fd_) return;
  const std::string teardown = core_.TeardownText();
  if (!teardown.empty()) (void)SendNow(teardown);
}

// The transport settings are stored before the conversation starts, because OpenUdpPorts reads the
// port range from them in the middle of it. AdoptSetup comes last, since it builds the receiving
// side from what the camera agreed to.
TStreamError TRtspClient::Open(const std::string& url, TInterrupt& intr,
                               const TRtspTransportSettings& transport) {
  if (intr.Stopped()) return Fail(TStreamError::Connect, kStopped);
  transport_ = transport;
  core_.Start(url, transport);
  if (const TStreamError e = Converse(intr); e != TStreamError::None) return e;
  if (!AdoptSetup()) return Fail(TStreamError::Stream, "нет памяти");
  return TStreamError::None;
}

// Each turn meets one need of the core and reports the result back, which changes what Need
// returns next. The loop ends when the core is ready, playing or failed, or when the link itself
// breaks.
TStreamError TRtspClient::Converse(TInterrupt& intr) {
  for (;;) {
    switch (core_.Need()) {
      case TRtspCore::TNeed::Connect:
        if (const TStreamError e = Connect(intr); e != TStreamError::None) return e;
        core_.Connected(clock_());
        break;
      case TRtspCore::TNeed::UdpPorts: {
        // The core asks for ports one track at a time. Finding none is reported to the core
        // instead of ending the session here; the core decides what follows.
        TUdpStream& stream = core_.UdpForAudio() ? udpAudio_ : udpVideo_;
        std::string why;
        if (OpenUdpPorts(stream, why))
          core_.UdpPortsBound(stream.port, clock_());
        else
          core_.NoUdpPorts(why, clock_());
        break;
      }
      case TRtspCore::TNeed::Answer: {
        // What is already buffered is used up before the socket is read, as one read can bring
        // several items. TakeItem returns false both for an incomplete item and for garbage; err_
        // still being 0 means incomplete, and only then is it worth reading more.
        if (SendPending(intr) && (TakeItem(clock_()) || (err_ == 0 && Fill(intr)))) break;
        NoteLinkFailure(intr, "камера не ответила на " + core_.Awaited());
        return TStreamError::Connect;
      }
      case TRtspCore::TNeed::Ready:
      case TRtspCore::TNeed::Playing:
        return TStreamError::None;
      case TRtspCore::TNeed::Failed:
        return CoreFailure();
    }
  }
}

// Turns the negotiated setup into depacketizers, clocks and FFmpeg parameters. The only failures
// are failed allocations, which is why Open reports every false as lack of memory.
bool TRtspClient::AdoptSetup() {
  const TRtspCore::TSetup& setup = core_.Setup();
  if (!setup.udp) udpVideo_.Close();  // asked for UDP, the camera sends on the RTSP connection
  if (!setup.audio) udpAudio_.Close();
  if (!setup.audioNote.empty()) {
    audioNote_ = setup.audioNote;
    LogCameraLine(core_.RequestUrl(), audioNote_);
  }
  const TSdpVideo& video = setup.video;
  clockRate_ = video.clockRate;
  rtpChannel_ = setup.videoChannel;
  depacketizer_ = std::make_unique<TRtpDepacketizer>(video.codec, video.payloadType);
  const std::string cname = "pellmar_video_server@" + core_.Host();
  if (setup.udp) {
    std::random_device random;
    // One SSRC and one cname serve both receivers, so the camera sees the picture and sound
    // reports as coming from the same participant.
    ownSsrc_ = random();
    udpVideo_.cameraRtcp = setup.videoRtcpPort;
    // Only UDP gets a reorder buffer; packets inside the RTSP connection are in order already and
    // go straight to TakeVideoRtp. The callback holds this, so the client must stay at its address
    // while the buffer exists.
    udpVideo_.reorder = std::make_unique<TRtpReorder>(
        [this](const uint8_t* rtp, size_t size) { TakeVideoRtp(rtp, size); });
    udpVideo_.receiver.emplace(ownSsrc_, cname, clockRate_);
  }
  if (setup.audio) {
    const TSdpAudio& audio = *setup.audio;
    TAvCodecPar par(avcodec_parameters_alloc());
    if (!par) return false;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = audio.codec;
    par->sample_rate = audio.clockRate;
    av_channel_layout_default(&par->ch_layout, audio.channels);
    if (audio.codec == AV_CODEC_ID_AAC) {
      // An AAC frame holds 1024 samples for each channel.
      par->frame_size = 1024;
      // FFmpeg frees extradata with its own allocator and may read past its end, hence av_mallocz
      // and the zeroed padding, which extradata_size leaves out.
      par->extradata =
          static_cast<uint8_t*>(av_mallocz(audio.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par->extradata == nullptr) return false;
      std::memcpy(par->extradata, audio.config.data(), audio.config.size());
      par->extradata_size = static_cast<int>(audio.config.size());
    }
    audioChannel_ = setup.audioChannel;
    // From here on a non-null audio_ means that the session has sound; Play, Read and PopAudio
    // test it. audioClock_ is made along with it, so code that has audio_ may use the clock.
    audioPar_ = std::move(par);
    audio_ = std::make_unique<TRtpAudioDepacketizer>(audio);
    audioClock_.emplace(clockRate_, audio.clockRate);
    if (setup.udp) {
      udpAudio_.cameraRtcp = setup.audioRtcpPort;
      udpAudio_.reorder = std::make_unique<TRtpReorder>(
          [this](const uint8_t* rtp, size_t size) { TakeAudioRtp(rtp, size); });
      udpAudio_.receiver.emplace(ownSsrc_, cname, audio.clockRate);
    }
  }
  par_.reset(avcodec_parameters_alloc());
  if (!par_) return false;
  par_->codec_type = AVMEDIA_TYPE_VIDEO;
  par_->codec_id = video.codec;
  // The SDP may carry no parameter sets. Then extradata stays empty until FinishPar takes them
  // from the first key frame.
  if (!video.parameterSets.empty()) {
    const size_t n = video.parameterSets.size();
    par_->extradata = static_cast<uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par_->extradata == nullptr) return false;
    std::memcpy(par_->extradata, video.parameterSets.data(), n);
    par_->extradata_size = static_cast<int>(n);
  }
  return true;
}

// Starts the stream in one of two ways. With a positive wait it blocks until the first key frame
// and keeps that picture for Read; with zero or less it returns at once and leaves the same wait,
// with the default limit, to Read.
TStreamError TRtspClient::Play(TInterrupt& intr, int keyFrameWaitMs) {
  if (!fd_ || !depacketizer_) return Fail(TStreamError::Connect, "сеанс не открыт");
  core_.Play(clock_());
  if (const TStreamError e = Converse(intr); e != TStreamError::None) return e;
  // Packets that come in on the connection before this is set are consumed by TakeItem but not
  // depacketized.
  playing_ = true;

  // After the answers: each of them would otherwise wait out a slice. Not set, reads only
  // cost more.
  if (audio_ && !udpVideo_.rtp)
    (void)setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVLOWAT, &kAudioLowWater, sizeof kAudioLowWater);
  // Up to the first key frame: what comes before it cannot be decoded or recorded anyway.
  // It may be a whole key-frame interval away, longer than any answer may take.
  keyWaitMs_ = keyFrameWaitMs > 0 ? keyFrameWaitMs : kKeyFrameWaitMs;
  // This deadline is separate from the interrupt's, which NextPicture starts again whenever a
  // picture that is not a key frame arrives.
  keyDue_ = clock_() + std::chrono::milliseconds(keyWaitMs_);
  if (keyFrameWaitMs <= 0) return TStreamError::None;  // Read drops what comes before it
  intr.Arm(keyFrameWaitMs);
  TAccessUnit au;
  if (!NextPicture(au, intr))
    return err_ == AVERROR_INVALIDDATA ? TStreamError::Stream : TStreamError::Connect;
  // NextPicture has already taken the key frame out of the depacketizer, so it is queued here for
  // Read to return as its first picture.
  ready_.push_back(std::move(au));
  return TStreamError::None;
}

// Returns one packet a call, sound on stream 1 or a picture on stream 0. Sound that is ready goes
// first, so a steady run of pictures cannot hold it back.
int TRtspClient::Read(AVPacket* pkt, TInterrupt& intr) {
  if (!playing_) {
    failure_ = "сеанс не запущен";
    return AVERROR(EINVAL);
  }
  TAccessUnit au;
  // NextPicture returns true with empty data to say that sound is ready. The loop then goes back
  // to PopAudio, and waits again if that yields nothing.
  do {
    if (PopAudio(pkt)) return 0;
    if (!NextPicture(au, intr, audio_ != nullptr)) return err_;
  } while (au.data.empty());
  const int rc = av_new_packet(pkt, static_cast<int>(au.data.size()));
  if (rc < 0) {
    failure_ = "нет памяти";
    return rc;
  }
  std::memcpy(pkt->data, au.data.data(), au.data.size());
  // Made with the first picture and not in Play, because the reorder depth is read from the
  // parameter sets and FinishPar may have filled those in only with that key frame.
  if (!decodeTimes_)
    decodeTimes_.emplace(ReorderDepth(par_->codec_id, par_->extradata, par_->extradata_size),
                         clockRate_);
  pkt->pts = au.pts;
  pkt->dts = decodeTimes_->Next(au.pts, au.key);
  pkt->stream_index = 0;
  if (au.key) pkt->flags |= AV_PKT_FLAG_KEY;
  if (au.damaged) pkt->flags |= AV_PKT_FLAG_CORRUPT;
  return 0;
}

// Gives the next picture, or an empty one when orAudio is set and sound is ready. Each turn first
// does the timed duties, then tries what is already in memory, and goes to the socket only when
// nothing is left, so data at hand does not sit through a wait. On false, err_ and failure_ are
// both set.
bool TRtspClient::NextPicture(TAccessUnit& au, TInterrupt& intr, bool orAudio) {
  // Worded when it is called, since the same wait is for a key frame at first and for any data
  // later.
  const auto timedOut = [&] {
    return keyDue_ ? "нет ключевого кадра за " + Seconds(keyWaitMs_) + " с"
                   : "нет данных от камеры " + Seconds(intr.spanMs) + " с";
  };
  for (;;) {
    const TTime now = clock_();
    core_.Tick(now);  // a keep-alive when one is due
    if (core_.Need() == TRtspCore::TNeed::Failed) {
      err_ = AVERROR(ETIMEDOUT);
      CoreFailure();
      return false;
    }
    if (!SendPending(intr)) {
      NoteLinkFailure(intr, std::string("камера не ответила на ") + core_.KeepAliveMethod());
      return false;
    }
    ReportReception(now);
    // Checked on each turn, because a stream of pictures without a key frame would otherwise keep
    // the loop busy past the deadline.
    if (keyDue_ && now >= *keyDue_) {
      err_ = AVERROR(ETIMEDOUT);
      failure_ = timedOut();
      return false;
    }
    if (!ready_.empty()) {
      au = std::move(ready_.front());
      ready_.pop_front();
      return true;
    }
    if (depacketizer_->Pop(au)) {
      if (!keyDue_) return true;
      if (!au.key) {
        // Pictures come, so the wait for data starts again; the key frame's has its own end.
        intr.Arm(intr.spanMs);
        continue;
      }
      // The first key frame ends the waiting, but goes out only if FinishPar can find the picture
      // size. Without a size the stream counts as invalid data.
      keyDue_.reset();
      if (FinishPar(au)) return true;
      err_ = AVERROR_INVALIDDATA;
      failure_ = kGarbage;
      return false;
    }
    // Sound must have its place on the time line before it counts as ready. Otherwise Read would
    // find nothing to pop and come straight back here, spinning without a wait.
    if (orAudio && audio_->Ready() && PlaceAudio()) {
      au.data.clear();
      return true;
    }
    if (TakeItem(now)) continue;
    // The wait ends at the earlier of the two deadlines. One that is not set counts as TTime::max,
    // and with both unset Fill has only the interrupt to end it.
    const TTime answerDue = core_.AnswerDue().value_or(TTime::max());
    if (err_ == 0 && Fill(intr, std::min(keyDue_.value_or(TTime::max()), answerDue))) continue;
    if (err_ == AVERROR(ETIMEDOUT)) {
      err_ = 0;  // a wait of our own ran out: the checks above say which
      continue;
    }
    NoteLinkFailure(intr, timedOut());
    return false;
  }
}

// Tries the resolved addresses in turn until one accepts. The input buffer and err_ are cleared
// first, so that leftovers of an earlier connection are not parsed as part of the new one.
TStreamError TRtspClient::Connect(TInterrupt& intr) {
  fd_.Reset();
  inBegin_ = inEnd_ = 0;
  err_ = 0;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(core_.Port());
  if (getaddrinfo(core_.Host().c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
    return Fail(TStreamError::Connect, "адрес не найден (" + core_.Host() + ")");
  // Owns the resolver's list, which has to be freed on each of the returns below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  int lastError = 0;  // of the last address tried
  for (addrinfo* a = found; a != nullptr && !intr.Stopped(); a = a->ai_next) {
    pvs::base::TUniqueFd fd(
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      lastError = errno;
      continue;
    }
    const int one = 1;
    // Requests are small; without this the kernel could hold one back to join it with later data.
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastError = errno;
      continue;
    }
    for (;;) {
      // The time limit covers all addresses together, so running out of it ends the whole attempt
      // instead of moving on to the next address.
      if (TInterrupt::Callback(&intr))
        return Fail(TStreamError::Connect, intr.Stopped()
                                               ? std::string(kStopped)
                                               : "нет ответа (" + core_.Endpoint() + ")");
      pollfd p{fd.Get(), POLLOUT, 0};
      const int n = poll(&p, 1, kSliceMs);
      if (n < 0 && errno != EINTR) {
        lastError = errno;
        break;
      }
      if (n <= 0) continue;
      // A socket also turns writable when connecting fails. SO_ERROR tells the two apart and gives
      // the reason; a nonzero value leads to the next address.
      socklen_t len = sizeof lastError;
      getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &lastError, &len);
      if (lastError != 0) break;
      // From here on the socket blocks, for at most one slice: a read then costs one call
      // instead of a poll and a read. Sends pass MSG_DONTWAIT.
      const timeval slice{0, suseconds_t{kSliceMs} * 1000};
      if (fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK) != 0 ||
          setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) {
        lastError = errno;
        break;
      }
      fd_ = std::move(fd);
      return TStreamError::None;
    }
  }
  if (intr.Stopped()) return Fail(TStreamError::Connect, kStopped);
  if (lastError == ECONNREFUSED)
    return Fail(TStreamError::Connect, "в соединении отказано (" + core_.Endpoint() + ")");
  if (lastError == ETIMEDOUT)
    return Fail(TStreamError::Connect, "нет ответа (" + core_.Endpoint() + ")");
  return Fail(TStreamError::Connect,
              "ошибка сети: " + ErrnoText(lastError) + " (" + core_.Endpoint() + ")");
}

bool TRtspClient::SendPending(TInterrupt& intr) {
  const std::string text = core_.TakeOutgoing();
  return text.empty() || Send(text, intr);
}

// Sends the whole text, continuing after partial sends. When the socket buffer is full it polls in
// slices so that the interrupt is noticed. MSG_NOSIGNAL turns a closed connection into EPIPE
// instead of a signal that would end the process.
bool TRtspClient::Send(const std::string& text, TInterrupt& intr) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n =
        send(fd_.Get(), text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      err_ = AVERROR(errno);
      return false;
    }
    if (TInterrupt::Callback(&intr)) {
      err_ = AVERROR_EXIT;
      return false;
    }
    pollfd p{fd_.Get(), POLLOUT, 0};
    (void)poll(&p, 1, kSliceMs);
  }
  return true;
}

// One attempt without waiting; a partial send counts as a failure.
bool TRtspClient::SendNow(const std::string& text) {
  return send(fd_.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(text.size());
}

// Returns true once something has happened, which need not be new bytes in in_: over UDP it may be
// datagrams or packets released by the reorder buffer. Callers therefore look at all their sources
// again. On false, err_ holds the reason.
bool TRtspClient::Fill(TInterrupt& intr, TTime due) {
  // Room for one more read: the unread rest moves to the front; the buffer grows only for
  // an item larger than what it holds (at most one answer's header and body).
  if (inBegin_ > 0) {
    std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  if (in_.size() < inEnd_ + kReadChunk) in_.resize(inEnd_ + kReadChunk);
  for (;;) {
    // An interrupt gives AVERROR_EXIT and the caller's own deadline gives ETIMEDOUT, so
    // NextPicture can end on the first and carry on after the second.
    if (TInterrupt::Callback(&intr)) {
      err_ = AVERROR_EXIT;
      return false;
    }
    if (due != TTime::max() && clock_() >= due) {
      err_ = AVERROR(ETIMEDOUT);
      return false;
    }
    if (udpVideo_.rtp) {
      // Positive means progress, negative a failure with err_ set, and zero an idle slice, after
      // which the stop flags and the deadline are checked again.
      const int got = WaitUdp();
      if (got != 0) return got > 0;
      continue;
    }
    // Waits at most one slice (SO_RCVTIMEO), then the stop flags are looked at again.
    const ssize_t n = recv(fd_.Get(), in_.data() + inEnd_, in_.size() - inEnd_, 0);
    if (n > 0) {
      inEnd_ += static_cast<size_t>(n);
      ++stats_.receiveCalls;
      return true;
    }
    if (n == 0) {
      err_ = AVERROR_EOF;
      return false;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      err_ = AVERROR(errno);
      return false;
    }
  }
}

// Takes one item off the front of in_. False with err_ untouched means that more bytes are needed;
// garbage also returns false but sets err_.
bool TRtspClient::TakeItem(TTime now) {
  const size_t avail = inEnd_ - inBegin_;
  if (avail == 0) return false;
  const TRtspCore::TItem item = core_.Take(in_.data() + inBegin_, avail, now);
  switch (item.kind) {
    case TRtspCore::TItem::TKind::More:
      return false;
    case TRtspCore::TItem::TKind::Garbage:
      err_ = AVERROR_INVALIDDATA;
      return false;
    case TRtspCore::TItem::TKind::Packet:
      if (item.channel == rtpChannel_ && playing_) {
        ++stats_.rtpPackets;
        TakeVideoRtp(item.data, item.size);
      } else if (playing_ && audio_) {
        TakeSideChannel(item.channel, item.data, item.size);
      }
      break;
    case TRtspCore::TItem::TKind::Message:
      break;
  }
  // Moves past the item even when its packet was ignored, or the same bytes would be taken again
  // on the next call. Fill reclaims the space later.
  inBegin_ += item.used;
  return true;
}

// The text may contain parts of the URL, so credentials are removed before it is kept.
TStreamError TRtspClient::Fail(TStreamError error, std::string text) {
  failure_ = RedactUrlCredentials(std::move(text));
  return error;
}

TStreamError TRtspClient::CoreFailure() {
  failure_ = core_.Failure();
  return core_.Error();
}

// Turns err_ into text. AVERROR_EXIT stands for both a stop request and an expired limit, so the
// interrupt is asked which it was; the caller's wording is used only for the limit.
void TRtspClient::NoteLinkFailure(const TInterrupt& intr, const std::string& timedOut) {
  if (err_ == AVERROR_EOF || err_ == AVERROR(EPIPE) || err_ == AVERROR(ECONNRESET))
    failure_ = kClosed;
  else if (err_ == AVERROR_INVALIDDATA)
    failure_ = kGarbage;
  else if (err_ == AVERROR_EXIT || err_ == AVERROR(ETIMEDOUT))
    failure_ = intr.Stopped() ? kStopped : timedOut;
  else
    failure_ = "ошибка сети: " + ErrnoText(AVUNERROR(err_)) + " (" + core_.Endpoint() + ")";
  failure_ += core_.KeepAliveRefusal();
}

// Picture size and format from the first key frame and the parameter sets, by FFmpeg's
// parser (it reads the sequence parameter set); the parameter sets also come from the key
// frame when the SDP had none.
bool TRtspClient::FinishPar(const TAccessUnit& key) {
  // Sets from the SDP are kept; the key frame is searched only when there were none. Finding none
  // there either is not yet an error, as the parser below decides.
  if (par_->extradata_size == 0) {
    std::vector<uint8_t> sets =
        AnnexBParameterSets(key.data.data(), key.data.size(), par_->codec_id);
    if (!sets.empty()) {
      par_->extradata =
          static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par_->extradata == nullptr) return false;
      std::memcpy(par_->extradata, sets.data(), sets.size());
      par_->extradata_size = static_cast<int>(sets.size());
    }
  }
  AVCodecParserContext* parser = av_parser_init(par_->codec_id);
  const AVCodec* codec = avcodec_find_decoder(par_->codec_id);
  AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  bool ok = false;
  if (parser != nullptr && ctx != nullptr && avcodec_parameters_to_context(ctx, par_.get()) >= 0) {
    // The input is one whole frame, so the parser need not wait for the start of the next one to
    // find its end.
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    // The parameter sets go in front of the frame, so the parser sees them even if the key frame
    // does not repeat them. The zero padding behind is for FFmpeg's reads past the end and is
    // subtracted from the size passed on.
    std::vector<uint8_t> whole(par_->extradata, par_->extradata + par_->extradata_size);
    whole.insert(whole.end(), key.data.begin(), key.data.end());
    whole.resize(whole.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    uint8_t* out = nullptr;
    int outSize = 0;
    (void)av_parser_parse2(parser, ctx, &out, &outSize, whole.data(),
                           static_cast<int>(whole.size() - AV_INPUT_BUFFER_PADDING_SIZE),
                           AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (parser->width > 0 && parser->height > 0) {
      par_->width = parser->width;
      par_->height = parser->height;
      par_->format = parser->format;
      ok = true;
    }
  }
  // Reached on success and failure alike; both calls accept the null left by a failed allocation.
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return ok;
}

// Both transports end here. The first RTP time is paired with the local clock once, right after
// the Push that makes it known, and only when there is sound to align with.
void TRtspClient::TakeVideoRtp(const uint8_t* p, size_t size) {
  depacketizer_->Push(p, size);
  if (audioClock_ && !videoOriginNoted_) {
    if (const auto origin = depacketizer_->RtpTimeOrigin()) {
      audioClock_->VideoOrigin(*origin, NowUs());
      videoOriginNoted_ = true;
    }
  }
}

// The counterpart for sound. audioOriginUs_ also starts the time that PlaceAudio allows for the
// sender reports.
void TRtspClient::TakeAudioRtp(const uint8_t* p, size_t size) {
  audio_->Push(p, size);
  if (!audioOriginNoted_) {
    if (const auto origin = audio_->RtpTimeOrigin()) {
      audioOriginUs_ = NowUs();
      audioClock_->AudioOrigin(*origin, audioOriginUs_);
      audioOriginNoted_ = true;
    }
  }
}

// The reports serve only to align sound with pictures, so without audioClock_ they are ignored, as
// is anything that does not parse as a sender report.
void TRtspClient::TakeSenderReport(bool audio, const uint8_t* p, size_t size) {
  uint64_t ntp = 0;
  uint32_t rtpTime = 0;
  if (!audioClock_ || !ParseSenderReport(p, size, ntp, rtpTime)) return;
  if (audio)
    audioClock_->AudioReport(ntp, rtpTime);
  else
    audioClock_->VideoReport(ntp, rtpTime);
}

// RTCP is expected on the channel after its RTP. With pictures on 0 and sound on 2, channel 1
// brings the picture reports and 3 the sound reports; other channels are ignored.
void TRtspClient::TakeSideChannel(int channel, const uint8_t* p, size_t size) {
  if (channel == audioChannel_)
    TakeAudioRtp(p, size);
  else if (channel == rtpChannel_ + 1 || channel == audioChannel_ + 1)
    TakeSenderReport(channel == audioChannel_ + 1, p, size);
}

// One placement for the whole session: a second one would move the sound against the pictures
// in the middle of a file. The sender reports' when both come within kAudioReportWaitMs of the
// audio's first packet (the frames wait for them), else the arrival times'.
bool TRtspClient::PlaceAudio() {
  if (audioOffset_) return true;
  const std::optional<int64_t> offset = audioClock_->Offset();
  if (!offset) {
    TAudioFrame frame;
    while (audio_->Pop(frame)) {
    }  // no time line of the pictures yet to place them on
    return false;
  }
  // Returning false here leaves the frames queued in audio_, so they are delayed and not lost. The
  // limit is in milliseconds and NowUs in microseconds, hence the factor.
  if (!audioClock_->FromReports() && NowUs() - audioOriginUs_ < int64_t{kAudioReportWaitMs} * 1000)
    return false;
  audioOffset_ = offset;
  return true;
}

// Gives the next non-empty sound frame, shifted by the one offset onto the time line of the
// pictures. Decode and presentation times are equal because sound frames are not reordered.
bool TRtspClient::PopAudio(AVPacket* pkt) {
  if (!audio_ || !PlaceAudio()) return false;
  TAudioFrame frame;
  while (audio_->Pop(frame)) {
    if (frame.data.empty()) continue;
    if (av_new_packet(pkt, static_cast<int>(frame.data.size())) < 0) return false;
    std::memcpy(pkt->data, frame.data.data(), frame.data.size());
    pkt->pts = pkt->dts = frame.pts + *audioOffset_;
    pkt->stream_index = 1;
    pkt->flags |= AV_PKT_FLAG_KEY;
    return true;
  }
  return false;
}

// Counted from the clock's own epoch, so only differences between two values mean anything.
int64_t TRtspClient::NowUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock_().time_since_epoch()).count();
}

// Binds an RTP socket to an even port and RTCP to the odd one after it, the usual RTP pairing. On
// false, why holds the text for the core.
bool TRtspClient::OpenUdpPorts(TUdpStream& stream, std::string& why) {
  // Ports already bound are kept if the core asks again.
  if (stream.rtp) return true;
  const TRtspTransportSettings& transport = transport_;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  socklen_t peerLen = sizeof camera_;
  // The UDP sockets bind to the local address that the RTSP connection uses. The peer address is
  // kept in camera_, where FromCamera and ReportReception need it.
  if (getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&camera_), &peerLen) != 0) {
    why = "ошибка сети: " + ErrnoText(errno) + " (" + core_.Endpoint() + ")";
    return false;
  }
  const auto setPort = [&](uint16_t port) {
    if (local.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = htons(port);
    else
      reinterpret_cast<sockaddr_in*>(&local)->sin_port = htons(port);
  };
  const auto bindTo = [&](uint16_t port) {
    pvs::base::TUniqueFd fd(
        socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    setPort(port);
    if (!fd || bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), len) != 0) fd.Reset();
    return fd;
  };
  // Pairs from a random one on, so that cameras opened at once rarely try the same one.
  const uint32_t first = transport.udpPortFirst + transport.udpPortFirst % 2u;
  // Counts the whole pairs within the range. For 5001 to 5010, first becomes 5002 and (5010 - 5002
  // + 1) / 2 gives 4 pairs, 5002 to 5009. A range too small for a pair gives 0 and skips the loop.
  const uint32_t pairs =
      transport.udpPortLast >= first + 1 ? (uint32_t{transport.udpPortLast} - first + 1) / 2 : 0;
  std::random_device random;
  const uint32_t start = pairs > 0 ? random() % pairs : 0;
  for (uint32_t i = 0; i < pairs; ++i) {
    // Wraps around, so each pair is tried once: with 4 pairs from 5002 and start 3, the order is
    // 5008, 5002, 5004, 5006.
    const auto port = static_cast<uint16_t>(first + 2 * ((start + i) % pairs));
    pvs::base::TUniqueFd rtp = bindTo(port);
    if (!rtp) continue;
    pvs::base::TUniqueFd rtcp = bindTo(static_cast<uint16_t>(port + 1));
    // Half a pair is of no use; the RTP socket just bound is given up with it, and the next pair
    // is tried.
    if (!rtcp) continue;
    (void)setsockopt(rtp.Get(), SOL_SOCKET, SO_RCVBUF, &kUdpReceiveBuffer,
                     sizeof kUdpReceiveBuffer);
    stream.rtp = std::move(rtp);
    stream.rtcp = std::move(rtcp);
    stream.port = port;
    // One buffer serves both streams, since ReadRtp hands on a batch before it reads the next.
    datagrams_.resize(kDatagramBytes * kDatagramBatch);
    return true;
  }
  why = "нет свободных портов UDP " + std::to_string(transport.udpPortFirst) + "-" +
        std::to_string(transport.udpPortLast);
  return false;
}

// Sends each UDP stream's receiver report from its own RTCP socket once its time has come. While a
// report is empty nextReport stays put, so it is tried again on the next turn; after a send
// attempt it moves on, whether or not the send worked.
void TRtspClient::ReportReception(TTime now) {
  for (TUdpStream* stream : {&udpVideo_, &udpAudio_}) {
    if (!stream->receiver || stream->cameraRtcp == 0 || now < stream->nextReport) continue;
    const std::vector<uint8_t> report = stream->receiver->Report(now);
    if (report.empty()) continue;  // nothing received yet
    sockaddr_storage to = camera_;
    if (to.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(stream->cameraRtcp);
    else
      reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(stream->cameraRtcp);
    if (sendto(stream->rtcp.Get(), report.data(), report.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
      ++stats_.rtcpReports;
    stream->nextReport = now + std::chrono::milliseconds(kRtcpIntervalMs);
  }
}

// Waits at most one slice on all sockets at once. Returns 1 when there may be something new, 0
// when nothing came and -1 with err_ set when the link failed.
int TRtspClient::WaitUdp() {
  TTime now = clock_();
  // Packets held back for a missing one wait no longer than the reorder window. (Before
  // SETUP's answer there is no stream yet to put in order.)
  std::optional<TTime> due;
  for (TUdpStream* stream : {&udpVideo_, &udpAudio_}) {
    const std::optional<TTime> its = stream->reorder ? stream->reorder->Due() : std::nullopt;
    // Expired packets are released before any waiting, and the return lets the caller pick up the
    // pictures they complete. If the other stream is due as well, the next call handles it.
    if (its && now >= *its) {
      stream->reorder->Expire(now);
      return 1;
    }
    if (its && (!due || *its < *due)) due = its;
  }
  int waitMs = kSliceMs;
  // The cast cuts off fractions, so 1 is added to avoid waking just before the deadline and
  // polling again: 40.6 ms left becomes 41. The bounds keep the wait between 1 ms and one slice.
  if (due)
    waitMs = static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*due - now).count() + 1, 1,
        kSliceMs));
  // Descriptors of a stream without UDP are -1, which poll passes over.
  pollfd p[5] = {{fd_.Get(), POLLIN, 0},
                 {udpVideo_.rtp.Get(), POLLIN, 0},
                 {udpVideo_.rtcp.Get(), POLLIN, 0},
                 {udpAudio_.rtp.Get(), POLLIN, 0},
                 {udpAudio_.rtcp.Get(), POLLIN, 0}};
  const int n = poll(p, 5, waitMs);
  if (n < 0 && errno != EINTR) {
    err_ = AVERROR(errno);
    return -1;
  }
  if (n <= 0) return 0;
  // Read again because poll may have slept, and this value becomes the arrival time of the
  // datagrams.
  now = clock_();
  if (p[1].revents != 0) ReadRtp(udpVideo_, now);
  if (p[2].revents != 0) ReadRtcp(udpVideo_, false, now);
  if (p[3].revents != 0) ReadRtp(udpAudio_, now);
  if (p[4].revents != 0) ReadRtcp(udpAudio_, true, now);
  if (p[0].revents != 0) {
    // This socket blocks for up to a slice by default, so MSG_DONTWAIT keeps a false wake-up from
    // delaying the UDP sockets. The datagrams were read first and are kept even if the connection
    // turns out to be closed.
    const ssize_t got = recv(fd_.Get(), in_.data() + inEnd_, in_.size() - inEnd_, MSG_DONTWAIT);
    if (got > 0) {
      inEnd_ += static_cast<size_t>(got);
      ++stats_.receiveCalls;
    } else if (got == 0) {
      err_ = AVERROR_EOF;
      return -1;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      err_ = AVERROR(errno);
      return -1;
    }
  }
  return 1;
}

// Compares the address family and the address, but not the port.
bool TRtspClient::FromCamera(const sockaddr_storage& from) const {
  if (from.ss_family != camera_.ss_family) return false;
  if (from.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(camera_).sin6_addr,
                       sizeof(in6_addr)) == 0;
  return reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in&>(camera_).sin_addr.s_addr;
}

void TRtspClient::ReadRtp(TUdpStream& stream, TTime now) {
  mmsghdr msgs[kDatagramBatch];
  iovec iov[kDatagramBatch];
  sockaddr_storage from[kDatagramBatch];
  for (;;) {
    // The headers are set up anew for each batch, because the kernel overwrites the address
    // lengths and flags.
    for (unsigned i = 0; i < kDatagramBatch; ++i) {
      iov[i] = {datagrams_.data() + i * kDatagramBytes, kDatagramBytes};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int n = recvmmsg(stream.rtp.Get(), msgs, kDatagramBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    ++stats_.receiveCalls;
    for (int i = 0; i < n; ++i) {
      const uint8_t* data = datagrams_.data() + static_cast<size_t>(i) * kDatagramBytes;
      // A truncated datagram is counted together with those from other senders and goes no
      // further.
      if (!FromCamera(from[i]) || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        ++stats_.foreignPackets;
        continue;
      }
      // Before AdoptSetup has made the reorder buffer, datagrams are read and discarded, which
      // empties the socket so that poll does not keep waking for them.
      if (!stream.reorder) continue;
      ++stats_.rtpPackets;
      // The receiver sees packets as they arrive, ahead of reordering, so its reports describe the
      // network and not the sorted stream.
      stream.receiver->OnRtp(data, msgs[i].msg_len, now);
      stream.reorder->Push(data, msgs[i].msg_len, now);
    }
    // A batch that is not full means the socket was empty, which saves a further call just to
    // learn that.
    if (n < static_cast<int>(kDatagramBatch)) return;
  }
}

// Reads until the socket has nothing more. Each packet from the camera goes both to the receiver,
// for its own reports, and to the clock that aligns sound with pictures.
void TRtspClient::ReadRtcp(TUdpStream& stream, bool audio, TTime now) {
  uint8_t buf[2048];
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(stream.rtcp.Get(), buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    if (!stream.receiver || !FromCamera(from)) continue;
    stream.receiver->OnRtcp(buf, static_cast<size_t>(n), now);
    TakeSenderReport(audio, buf, static_cast<size_t>(n));
  }
}
