#include "voice/audio_io.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <optional>

#include "platform/messagetarget.h"
#include "platform/threadcheck.h"
#include "voice/acm.h"
#include "voice/acm_error.h"

namespace quillet::voice {

namespace {

// Device notifications, numbered like the multimedia messages they stand for.
constexpr std::uint32_t MM_WOM_DONE = 0x3BD;
constexpr std::uint32_t MM_WIM_DATA = 0x3C0;

// Result codes of the device layer (the table of ACMErrorMessage).
constexpr int MMSYSERR_BADDEVICEID = 2;
constexpr int MMSYSERR_NOTENABLED = 3;
constexpr int MMSYSERR_ALLOCATED = 4;
constexpr int MMSYSERR_INVALHANDLE = 5;
constexpr int WAVERR_BADFORMAT = 32;
// Server errors without a counterpart keep their own number, moved clear of the table.
constexpr int kPulseErrorBase = 1000;
// The server took no notice within the device's ServerTimeout.
constexpr int kServerSilent = kPulseErrorBase + PA_ERR_TIMEOUT;

constexpr const char* kOpenIn = "Error opening audio device for input.";
constexpr const char* kOpenOut = "Error opening audio device for output.";
constexpr const char* kPlaying = "Error playing buffer.";
constexpr const char* kPausing = "An error occurred whilst trying to pause an output device";
constexpr const char* kRestarting = "An error occurred whilst trying to restart an output device";
constexpr const char* kInvalidInputSize = "Invalid input buffer size.";
constexpr const char* kSelf = "Component cannot observe itself.";
constexpr const char* kNoMemory = "Cannot allocate global memory.";
constexpr const char* kNoAnswer = "The sound server did not answer.";

// Playback target: small enough that "played" is reported soon after it is heard.
constexpr pa_usec_t kPlaybackLatency = 100 * PA_USEC_PER_MSEC;
// Bounds for the next look at the playback position.
constexpr pa_usec_t kMinCheck = 2 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kMaxCheck = 100 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kRetryCheck = 20 * PA_USEC_PER_MSEC;

int DeviceCode(int paError) {
  switch (paError) {
    case PA_ERR_NOENTITY:
      return MMSYSERR_BADDEVICEID;
    case PA_ERR_CONNECTIONREFUSED:  // no sound server to talk to
      return MMSYSERR_NOTENABLED;
    case PA_ERR_BUSY:
      return MMSYSERR_ALLOCATED;
    case PA_ERR_NOTSUPPORTED:
      return WAVERR_BADFORMAT;
    case PA_ERR_INVALID:
      return MMSYSERR_INVALPARAM;
    case PA_ERR_BADSTATE:
    case PA_ERR_NODATA:
      return MMSYSERR_INVALHANDLE;
    default:
      return kPulseErrorBase + paError;
  }
}

// The message for a failed open: the table's, or that the server never answered.
std::string OpenError(const char* operation, int code) {
  if (code == kServerSilent) return std::string(operation) + "\n" + kNoAnswer;
  return ACMErrorMessage(operation, code);
}

// The server's sample format for a PCM description; nothing for any other format or an
// inconsistent one.
std::optional<pa_sample_spec> SampleFormatOf(const TdeWaveFormat& f) {
  if (f.FormatTag() != WAVE_FORMAT_PCM) return std::nullopt;
  pa_sample_spec sample{};
  switch (f.BitsPerSample()) {
    case 8:
      sample.format = PA_SAMPLE_U8;
      break;
    case 16:
      sample.format = PA_SAMPLE_S16LE;
      break;
    case 24:
      sample.format = PA_SAMPLE_S24LE;
      break;
    case 32:
      sample.format = PA_SAMPLE_S32LE;
      break;
    default:
      return std::nullopt;
  }
  sample.channels = static_cast<std::uint8_t>(std::min<unsigned>(f.Channels(), 255));
  sample.rate = f.SamplesPerSec();
  if (f.Channels() > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample)) return std::nullopt;
  if (f.BlockAlign() != f.Channels() * f.BitsPerSample() / 8) return std::nullopt;
  return sample;
}

// A guard for the mainloop lock, taken by the main thread.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  ~Locked() { pa_threaded_mainloop_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* m_;
};

// One server connection with one stream, on its own mainloop thread. Callbacks run on
// that thread with the lock held.
class PulseStream {
 public:
  PulseStream() = default;
  ~PulseStream() { Close(); }
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // 0, or the code for the message table. Nothing is left open on failure.
  // Gives up with kServerSilent once `timeout` passed without the stream ready, so a
  // server that accepts and never answers cannot hold the main thread.
  int Open(pa_stream_direction_t direction, const pa_sample_spec& sample, const std::string& device,
           const pa_buffer_attr& attr, pa_stream_flags_t flags, pa_stream_request_cb_t read,
           void* user, std::chrono::milliseconds timeout) {
    int code = Connect(direction, sample, device, attr, flags, read, user, timeout);
    if (mainloop_ && deadline_) {
      Locked lock(mainloop_);
      pa_threaded_mainloop_get_api(mainloop_)->time_free(deadline_);
      deadline_ = nullptr;
    }
    if (code != 0) Close();
    return code;
  }

  void Close() noexcept {
    if (!mainloop_) return;
    {
      Locked lock(mainloop_);
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        // Whatever is still queued is dropped with the stream.
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
    }
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
  }

  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_context* context() const { return context_; }
  pa_stream* stream() const { return stream_; }
  // Lock held. The code for the connection's last error.
  int LastError() const {
    return DeviceCode(context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN);
  }

 private:
  static void ContextState(pa_context*, void* m) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0);
  }
  static void StreamState(pa_stream*, void* m) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0);
  }
  static void Deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* p = static_cast<PulseStream*>(self);
    p->timedOut_ = true;
    pa_threaded_mainloop_signal(p->mainloop_, 0);
  }

  int Connect(pa_stream_direction_t direction, const pa_sample_spec& sample,
              const std::string& device, const pa_buffer_attr& attr, pa_stream_flags_t flags,
              pa_stream_request_cb_t read, void* user, std::chrono::milliseconds timeout) {
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) return MMSYSERR_NOMEM;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "Quillet");
    if (!context_) return MMSYSERR_NOMEM;
    pa_context_set_state_callback(context_, &ContextState, mainloop_);
    if (pa_threaded_mainloop_start(mainloop_) < 0) return MMSYSERR_NOMEM;

    Locked lock(mainloop_);
    const auto wait = static_cast<pa_usec_t>(std::max<std::int64_t>(timeout.count(), 0)) *
                      PA_USEC_PER_MSEC;
    deadline_ = pa_context_rttime_new(context_, pa_rtclock_now() + wait, &Deadline, this);
    if (!deadline_) return MMSYSERR_NOMEM;
    // Never start a server of our own: no server means no device.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return LastError();
    }
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return LastError();
      if (timedOut_) return kServerSilent;
      pa_threaded_mainloop_wait(mainloop_);
    }

    const bool playback = direction == PA_STREAM_PLAYBACK;
    stream_ = pa_stream_new(context_, playback ? "Playback" : "Capture", &sample, nullptr);
    if (!stream_) return LastError();
    pa_stream_set_state_callback(stream_, &StreamState, mainloop_);
    if (read) pa_stream_set_read_callback(stream_, read, user);
    const char* dev = device.empty() ? nullptr : device.c_str();
    int r = playback ? pa_stream_connect_playback(stream_, dev, &attr, flags, nullptr, nullptr)
                     : pa_stream_connect_record(stream_, dev, &attr, flags);
    if (r < 0) return LastError();
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return LastError();
      if (timedOut_) return kServerSilent;
      pa_threaded_mainloop_wait(mainloop_);
    }
    return 0;
  }

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* deadline_ = nullptr;  // while opening
  bool timedOut_ = false;              // mainloop lock
};

}  // namespace

// ---- TdeAudioSubject ----

TdeAudioSubject::~TdeAudioSubject() {
  auto observers = observers_;
  observers_.clear();
  for (IdeAudioObserver* o : observers) o->SubjectDestroyed(*this);
}

void TdeAudioSubject::Attach(IdeAudioObserver* observer) {
  if (!observer) return;
  if (dynamic_cast<const void*>(observer) == dynamic_cast<const void*>(this)) {
    throw EACMError(kSelf);
  }
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void TdeAudioSubject::Detach(IdeAudioObserver* observer) {
  std::erase(observers_, observer);
}

void TdeAudioSubject::NotifyObservers(const std::uint8_t* data, int size) {
  // A copy, since an observer may attach or detach others (or itself) meanwhile.
  auto observers = observers_;
  for (IdeAudioObserver* o : observers) {
    if (std::find(observers_.begin(), observers_.end(), o) == observers_.end()) continue;
    try {
      o->AudioData(*this, data, size);
    } catch (...) {
      bool raise = true;
      if (OnObserverError) OnObserverError(*this, *o, std::current_exception(), raise);
      if (raise) throw;
    }
  }
}

// ---- TdeAudioIO ----

namespace {

// A block of device memory.
struct Block {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
};

}  // namespace

struct TdeAudioIO::Buffer {
  Block bytes;  // as recorded, or as written
  std::size_t length = 0;
  // Playback of a coded format: the decoded bytes the device plays.
  Block pcm;
  std::size_t pcmLength = 0;
  // Playback: the stream position just after this buffer, and once the sink has taken
  // all of it, the time by which it has surely been heard.
  std::uint64_t end = 0;
  pa_usec_t due = 0;

  const std::uint8_t* DeviceData() const { return pcm.data ? pcm.data.get() : bytes.data.get(); }
  std::size_t DeviceLength() const { return pcm.data ? pcmLength : length; }
};

struct TdeAudioIO::Impl {
  bool active = false;
  // Free blocks by size. Main thread only.
  std::multimap<std::size_t, std::unique_ptr<std::uint8_t[]>> pool;

  // A free block of exactly `size` bytes, else the smallest larger one, else a new one.
  Block Acquire(std::size_t size) {
    auto it = pool.lower_bound(size);
    if (it != pool.end()) {
      Block b{std::move(it->second), it->first};
      pool.erase(it);
      return b;
    }
    Block b{std::unique_ptr<std::uint8_t[]>(new (std::nothrow)
                                                std::uint8_t[std::max<std::size_t>(size, 1)]),
            size};
    if (!b.data) throw EACMAudioIOError(kNoMemory);
    return b;
  }
  void Release(Block b) {
    if (b.data) pool.emplace(b.capacity, std::move(b.data));
  }
  void Release(TdeAudioIO::Buffer& b) {
    Release(std::move(b.bytes));
    Release(std::move(b.pcm));
  }
};

TdeAudioIO::TdeAudioIO(platform::EventLoop& loop) : loop_(loop), impl_(std::make_unique<Impl>()) {}

TdeAudioIO::~TdeAudioIO() = default;

bool TdeAudioIO::Active() const {
  return impl_->active;
}

void TdeAudioIO::SetActive(bool active) {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  if (active == impl_->active) return;
  if (active) {
    if (BeforeOpen) BeforeOpen(*this);
    try {
      DoOpen();
    } catch (...) {
      impl_->pool.clear();
      throw;
    }
    impl_->active = true;
    if (AfterOpen) AfterOpen(*this);
  } else {
    if (BeforeClose) BeforeClose(*this);
    impl_->active = false;
    DoClose();
    impl_->pool.clear();
    if (AfterClose) AfterClose(*this);
  }
}

void TdeAudioIO::CloseOnDestroy() noexcept {
  if (!impl_->active) return;
  impl_->active = false;
  DoClose();
  impl_->pool.clear();
}

// ---- TdeAudioIn ----

// The open capture device. The mainloop thread fills buffers and posts each full one;
// the main thread hands it on and gives it back.
struct TdeAudioIn::Capture {
  PulseStream pulse;
  std::unique_ptr<platform::MessageTarget> target;
  platform::MessageTarget::Poster poster;
  std::size_t bufferSize = 0;
  std::uint8_t silence = 0;  // for holes in the recorded stream
  // Mainloop lock.
  std::deque<std::unique_ptr<Buffer>> empty;  // buffers the device may fill
  std::unique_ptr<Buffer> filling;

  static void Read(pa_stream* s, std::size_t, void* self) {
    auto* c = static_cast<Capture*>(self);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      c->Take(static_cast<const std::uint8_t*>(data), n);
      pa_stream_drop(s);
    }
  }

  void Take(const std::uint8_t* data, std::size_t n) {
    std::size_t at = 0;
    while (at < n) {
      if (!filling) {
        // Every buffer is still with the main thread: like a device without queued
        // buffers, the rest of this recording is lost.
        if (empty.empty()) return;
        filling = std::move(empty.front());
        empty.pop_front();
        filling->length = 0;
      }
      std::size_t take = std::min(n - at, bufferSize - filling->length);
      std::uint8_t* to = filling->bytes.data.get() + filling->length;
      if (data) {
        std::memcpy(to, data + at, take);
      } else {
        std::memset(to, silence, take);
      }
      filling->length += take;
      at += take;
      if (filling->length == bufferSize) {
        poster.Post(MM_WIM_DATA, platform::Payload(std::move(filling)));
      }
    }
  }
};

TdeAudioIn::TdeAudioIn(platform::EventLoop& loop) : TdeAudioIO(loop) {}

TdeAudioIn::~TdeAudioIn() {
  CloseOnDestroy();
}

void TdeAudioIn::DoOpen() {
  if (BufferCount < 2) throw EACMAudioInError(kInvalidInputSize);
  const int bits = Format.BitsPerSample();
  const int frame = bits / 8 * Format.Channels();
  if (AutoAdjustBufferSize && frame > 0) BufferSize -= BufferSize % frame;
  if (BufferSize <= 0 || (bits > 0 && static_cast<long long>(BufferSize) * 8 % bits != 0)) {
    throw EACMAudioInError(kInvalidInputSize);
  }
  auto sample = SampleFormatOf(Format);
  if (!sample) throw EACMAudioInError(ACMErrorMessage(kOpenIn, WAVERR_BADFORMAT));

  auto c = std::make_unique<Capture>();
  c->bufferSize = static_cast<std::size_t>(BufferSize);
  c->silence = sample->format == PA_SAMPLE_U8 ? 0x80 : 0;
  for (int i = 0; i < BufferCount; ++i) {
    auto b = std::make_unique<Buffer>();
    b->bytes = impl_->Acquire(c->bufferSize);
    c->empty.push_back(std::move(b));
  }
  const std::uint64_t session = session_ + 1;
  c->target = std::make_unique<platform::MessageTarget>(
      loop_, [this, session](std::uint32_t code, platform::Payload payload) {
        if (code != MM_WIM_DATA) return;
        if (auto b = payload.Take<Buffer>()) Recorded(session, std::move(b));
      });
  c->poster = c->target->GetPoster();

  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // Fragments no larger than a buffer, so each one is handed on about when it is full.
  attr.fragsize = static_cast<std::uint32_t>(c->bufferSize);
  int code = c->pulse.Open(PA_STREAM_RECORD, *sample, Device, attr, PA_STREAM_ADJUST_LATENCY,
                           &Capture::Read, c.get(), ServerTimeout);
  if (code != 0) throw EACMAudioInError(OpenError(kOpenIn, code));
  capture_ = std::move(c);
  session_ = session;
}

void TdeAudioIn::DoClose() noexcept {
  if (!capture_) return;
  // The thread is gone before the target, so nothing is posted to a dead target; what
  // is still queued for the main thread is dropped with the target.
  capture_->pulse.Close();
  capture_.reset();
}

void TdeAudioIn::Recorded(std::uint64_t session, std::unique_ptr<Buffer> buffer) {
  // Back to the device afterwards, whatever the handlers did, unless it closed meanwhile.
  struct GiveBack {
    TdeAudioIn& in;
    std::uint64_t session;
    std::unique_ptr<Buffer>& buffer;
    ~GiveBack() {
      if (!in.capture_ || in.session_ != session) return;
      Locked lock(in.capture_->pulse.mainloop());
      in.capture_->empty.push_back(std::move(buffer));
    }
  } giveBack{*this, session, buffer};
  const int size = static_cast<int>(buffer->length);
  NotifyObservers(buffer->bytes.data.get(), size);
  if (OnAudioRecorded) OnAudioRecorded(*this, buffer->bytes.data.get(), size);
}

// ---- TdeAudioOut ----

// The open playback device. The main thread writes into the stream under the mainloop
// lock; the mainloop thread watches the played position and posts each buffer once the
// sink has played it.
struct TdeAudioOut::Playback {
  PulseStream pulse;
  pa_sample_spec sample{};
  std::unique_ptr<platform::MessageTarget> target;
  platform::MessageTarget::Poster poster;
  // Main thread.
  std::unique_ptr<tAcmStream> decoder;  // coded formats are decoded before the device
  std::vector<std::unique_ptr<Buffer>> held;
  int prerollLeft = 0;
  int queued = 0;
  // Mainloop lock.
  std::deque<std::unique_ptr<Buffer>> playing;
  std::uint64_t written = 0;
  std::uint64_t played = 0;
  pa_time_event* timer = nullptr;
  pa_usec_t timerDue = 0;  // 0 while the timer is off
  bool corked = false;
  bool asking = false;  // a timing update is on its way

  ~Playback() { Close(); }

  void Close() noexcept {
    if (pa_threaded_mainloop* m = pulse.mainloop()) {
      Locked lock(m);
      if (timer) pa_threaded_mainloop_get_api(m)->time_free(timer);
      timer = nullptr;
    }
    pulse.Close();
  }

  // Lock held. Looks at the position again in `delay`, unless a look comes sooner.
  void Schedule(pa_usec_t delay) {
    if (corked || playing.empty()) return;
    delay = std::clamp(delay, kMinCheck, kMaxCheck);
    pa_usec_t due = pa_rtclock_now() + delay;
    if (timerDue != 0 && timerDue <= due) return;
    timerDue = due;
    if (timer) {
      pa_context_rttime_restart(pulse.context(), timer, due);
    } else {
      timer = pa_context_rttime_new(pulse.context(), due, &Playback::Tick, this);
    }
  }

  // Lock held. The next look: when the first queued buffer should have been played.
  void ScheduleNext() {
    if (playing.empty()) return;
    const Buffer& first = *playing.front();
    pa_usec_t delay = pa_bytes_to_usec(first.end > played ? first.end - played : 0, &sample);
    if (first.due != 0) {
      const pa_usec_t now = pa_rtclock_now();
      delay = std::min(delay, first.due > now ? first.due - now : 0);
    }
    Schedule(delay);
  }

  static void Tick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* p = static_cast<Playback*>(self);
    p->timerDue = 0;
    if (p->corked || p->asking || p->playing.empty()) return;
    // A failed stream plays nothing more; closing takes the buffers back.
    if (pa_stream_get_state(p->pulse.stream()) != PA_STREAM_READY) return;
    pa_operation* op = pa_stream_update_timing_info(p->pulse.stream(), &Playback::Timing, p);
    if (!op) {
      p->Schedule(kRetryCheck);
      return;
    }
    p->asking = true;
    pa_operation_unref(op);
  }

  static void Timing(pa_stream* s, int success, void* self) {
    auto* p = static_cast<Playback*>(self);
    p->asking = false;
    // While paused the server's figures still count the sink's unplayed part.
    if (p->corked) return;
    const pa_timing_info* info = success ? pa_stream_get_timing_info(s) : nullptr;
    pa_usec_t t = 0;
    if (!info || pa_stream_get_time(s, &t) < 0) {
      p->Schedule(kRetryCheck);
      return;
    }
    const pa_usec_t now = pa_rtclock_now();
    p->played = std::max<std::uint64_t>(p->played, pa_usec_to_bytes(t, &p->sample));
    // What the sink has taken is heard within its latency. This also ends a stream that
    // ran dry, whose position stops a little short of the sink's silence behind it.
    if (!info->read_index_corrupt && info->read_index >= 0) {
      const auto taken = static_cast<std::uint64_t>(info->read_index);
      const pa_usec_t due = now + info->sink_usec + info->transport_usec;
      for (auto& b : p->playing) {
        if (b->end > taken) break;
        if (b->due == 0) b->due = due;
      }
    }
    while (!p->playing.empty()) {
      const Buffer& first = *p->playing.front();
      if (first.end > p->played && (first.due == 0 || first.due > now)) break;
      p->poster.Post(MM_WOM_DONE, platform::Payload(std::move(p->playing.front())));
      p->playing.pop_front();
    }
    p->ScheduleNext();
  }

  // Main thread: hands the buffers to the server in order.
  void Queue(std::vector<std::unique_ptr<Buffer>>& buffers) {
    Locked lock(pulse.mainloop());
    const std::size_t frame = pa_frame_size(&sample);
    for (auto& b : buffers) {
      // The server takes whole frames only.
      std::size_t n = b->DeviceLength() / frame * frame;
      if (n > 0) {
        int r = pa_stream_write(pulse.stream(), b->DeviceData(), n, nullptr, 0, PA_SEEK_RELATIVE);
        if (r < 0) throw EACMAudioOutError(ACMErrorMessage(kPlaying, DeviceCode(-r)));
      }
      written += n;
      b->end = written;
      playing.push_back(std::move(b));
      ++queued;
    }
    ScheduleNext();
  }

  void Cork(bool cork, const char* operation) {
    Locked lock(pulse.mainloop());
    pa_operation* op = pa_stream_cork(pulse.stream(), cork ? 1 : 0, nullptr, nullptr);
    if (!op) throw EACMAudioOutError(ACMErrorMessage(operation, pulse.LastError()));
    pa_operation_unref(op);
    corked = cork;
    if (cork) {
      if (timer) pa_threaded_mainloop_get_api(pulse.mainloop())->time_restart(timer, nullptr);
      timerDue = 0;
      // The sink gives back what it had taken but not played.
      for (auto& b : playing) b->due = 0;
    } else {
      ScheduleNext();
    }
  }
};

TdeAudioOut::TdeAudioOut(platform::EventLoop& loop) : TdeAudioIO(loop) {}

TdeAudioOut::~TdeAudioOut() {
  CloseOnDestroy();
  if (source_) source_->Detach(this);
}

void TdeAudioOut::DoOpen() {
  auto p = std::make_unique<Playback>();
  TdeWaveFormat deviceFormat = Format;
  if (Format.FormatTag() != WAVE_FORMAT_PCM) {
    // A coded format is played through the PCM format its codec suggests.
    auto pcm = AcmFormatSuggest(Format);
    int code = ACMERR_NOTPOSSIBLE;
    if (pcm) p->decoder = AcmStreamOpen(Format, *pcm, true, code);
    if (!p->decoder) throw EACMAudioOutError(ACMErrorMessage(kOpenOut, WAVERR_BADFORMAT));
    deviceFormat = *pcm;
  }
  auto sample = SampleFormatOf(deviceFormat);
  if (!sample) throw EACMAudioOutError(ACMErrorMessage(kOpenOut, WAVERR_BADFORMAT));
  p->sample = *sample;
  p->prerollLeft = BufferCount;

  const std::uint64_t session = session_ + 1;
  p->target = std::make_unique<platform::MessageTarget>(
      loop_, [this, session](std::uint32_t code, platform::Payload payload) {
        if (code != MM_WOM_DONE) return;
        if (auto b = payload.Take<Buffer>()) Played(session, std::move(b));
      });
  p->poster = p->target->GetPoster();

  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackLatency, &*sample));
  // Start with the first frame and again after an underrun, so nothing waits for more
  // data to arrive and the read position never runs ahead of what was written.
  attr.prebuf = static_cast<std::uint32_t>(pa_frame_size(&*sample));
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int code = p->pulse.Open(PA_STREAM_PLAYBACK, *sample, Device, attr, PA_STREAM_ADJUST_LATENCY,
                           nullptr, nullptr, ServerTimeout);
  if (code != 0) throw EACMAudioOutError(OpenError(kOpenOut, code));
  playback_ = std::move(p);
  session_ = session;
}

void TdeAudioOut::DoClose() noexcept {
  if (!playback_) return;
  playback_->Close();
  playback_.reset();
}

void TdeAudioOut::Write(const std::uint8_t* data, int size) {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  if (size <= 0) return;
  if (!playback_) {
    throw EACMAudioOutError(ACMErrorMessage(kPlaying, MMSYSERR_INVALHANDLE));
  }
  Playback& p = *playback_;
  if (p.prerollLeft == 0 && MaximumBuffers > 0 && p.queued >= MaximumBuffers) return;

  auto b = std::make_unique<Buffer>();
  const auto n = static_cast<std::size_t>(size);
  b->bytes = impl_->Acquire(n);
  b->length = n;
  std::memcpy(b->bytes.data.get(), data, n);
  if (p.decoder) {
    std::size_t cap = p.decoder->OutputSize(n);
    b->pcm = impl_->Acquire(cap);
    std::size_t used = 0;
    b->pcmLength = p.decoder->Convert(data, n, b->pcm.data.get(), cap, used);
  }
  p.held.push_back(std::move(b));
  if (p.prerollLeft > 0) {
    --p.prerollLeft;
    return;
  }
  auto held = std::move(p.held);
  p.held.clear();
  p.Queue(held);
}

int TdeAudioOut::QueuedBuffers() const {
  return playback_ ? playback_->queued : 0;
}

void TdeAudioOut::Pause() {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  if (!playback_) throw EACMAudioOutError(ACMErrorMessage(kPausing, MMSYSERR_INVALHANDLE));
  playback_->Cork(true, kPausing);
}

void TdeAudioOut::Restart() {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  if (!playback_) throw EACMAudioOutError(ACMErrorMessage(kRestarting, MMSYSERR_INVALHANDLE));
  playback_->Cork(false, kRestarting);
}

void TdeAudioOut::Played(std::uint64_t session, std::unique_ptr<Buffer> buffer) {
  // Counted and returned to the pool after the handler, whatever it did, unless the
  // device closed meanwhile (the pool went with it).
  struct Release {
    TdeAudioOut& out;
    std::uint64_t session;
    std::unique_ptr<Buffer>& buffer;
    ~Release() {
      if (!out.playback_ || out.session_ != session) return;
      --out.playback_->queued;
      out.impl_->Release(*buffer);
    }
  } release{*this, session, buffer};
  if (OnAudioPlayed) {
    OnAudioPlayed(*this, buffer->bytes.data.get(), static_cast<int>(buffer->length));
  }
}

void TdeAudioOut::SetAudioSource(IdeAudioSubject* source) {
  if (source == source_) return;
  if (source) source->Attach(this);
  if (source_) source_->Detach(this);
  source_ = source;
}

void TdeAudioOut::AudioData(IdeAudioSubject&, const std::uint8_t* data, int size) {
  if (Active()) Write(data, size);
}

void TdeAudioOut::SubjectDestroyed(IdeAudioSubject& subject) {
  if (&subject == source_) source_ = nullptr;
}

}  // namespace quillet::voice
