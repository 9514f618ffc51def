/*
 * Converts audio between two formats, one buffer at a time, through a chain of codec-manager
 * streams. Each TMiniConvertor owns one open stream and keeps the input bytes it could not convert
 * yet. TdeAudioConvertor builds the chain of formats when activated and passes each buffer through
 * the stages in order, each stage's output becoming the next one's input. A non-empty stages_ is
 * the only active state. Converted bytes go to OnAudioConverted and then to the attached
 * observers, and the converter can itself observe a source subject.
 */
#include "voice/convertor.h"

#include <algorithm>

#include "voice/acm_error.h"

namespace quillet::voice {

namespace {
constexpr const char* kNotPossible = "Conversion not possible.";
constexpr const char* kTooLarge = "Audio is too large to fit into conversion buffer";
constexpr const char* kActive = "Cannot perform this action while active.";
constexpr const char* kNotActive = "Cannot perform this action while not active.";
}  // namespace

TMiniConvertor::TMiniConvertor(const TdeWaveFormat& in, const TdeWaveFormat& out, bool realTime)
    : in_(in), out_(out), realTime_(realTime) {}

void TMiniConvertor::Open() {
  // Opening twice keeps the stream and its sized buffers.
  if (stream_) return;
  int code = 0;
  stream_ = AcmStreamOpen(in_, out_, realTime_, code);
  if (!stream_) throw EACMConversionError(kNotPossible);
}

void TMiniConvertor::Close() {
  // Every size is reset here, so after a later Open the next conversion sizes the buffers again.
  stream_.reset();
  acc_.clear();
  accLen_ = 0;
  prepared_ = false;
  srcCap_ = 0;
  dst_.clear();
}

std::span<const std::uint8_t> TMiniConvertor::Convert(std::span<const std::uint8_t> data) {
  if (!stream_) throw EACMConversionError(kNotActive);
  std::size_t need = accLen_ + data.size();
  if (prepared_) {
    // The buffers were sized by the first conversion and are reused from then on.
    if (need > srcCap_) throw EACMConversionError(kTooLarge);
  } else if (need > acc_.size()) {
    // Before sizing, the buffer doubles past need, e.g. 100 held + 500 new = 600 bytes gives 1200.
    acc_.resize(2 * need);
  }
  std::copy(data.begin(), data.end(), acc_.begin() + static_cast<std::ptrdiff_t>(accLen_));
  accLen_ = need;

  // No output for the held bytes yet: they stay in acc_ for the next call.
  if (stream_->OutputSize(accLen_) == 0) return {};
  if (!prepared_) {
    // Capacity is fixed at three times the first convertible input, e.g. 600 bytes gives 1800;
    // from then on more than 1800 held plus new bytes throws kTooLarge, and dst_ holds the output
    // of a full 1800.
    srcCap_ = 3 * accLen_;
    acc_.resize(std::max(acc_.size(), srcCap_));
    dst_.resize(stream_->OutputSize(srcCap_));
    prepared_ = true;
  }
  std::size_t used = 0;
  std::size_t produced = stream_->Convert(acc_.data(), accLen_, dst_.data(), dst_.size(), used);
  // The clamp keeps the shift below inside the held bytes.
  used = std::min(used, accLen_);
  // The unconverted tail moves to the front, so the next call appends after it.
  std::copy(acc_.begin() + static_cast<std::ptrdiff_t>(used),
            acc_.begin() + static_cast<std::ptrdiff_t>(accLen_), acc_.begin());
  accLen_ -= used;
  // Points into dst_, which the next call overwrites.
  return {dst_.data(), produced};
}

// The bases are built fresh, so the new object has no observers, and source_ starts as nullptr.
TdeAudioConvertor::TdeAudioConvertor(TdeAudioConvertor&& other) noexcept
    : TdeAudioSubject(),
      IdeAudioObserver(),
      OnAudioConverted(std::move(other.OnAudioConverted)),
      OnAudioStreamConverted(std::move(other.OnAudioStreamConverted)),
      formatIn_(other.formatIn_),
      formatOut_(other.formatOut_),
      requestRealTime_(other.requestRealTime_),
      stages_(std::move(other.stages_)) {
  OnObserverError = std::move(other.OnObserverError);
}

TdeAudioConvertor::~TdeAudioConvertor() {
  // Stops the source from notifying this object after it is destroyed.
  if (source_) source_->Detach(this);
}

void TdeAudioConvertor::CheckInactive() const {
  if (Active()) throw EACMConversionError(kActive);
}

void TdeAudioConvertor::SetFormatIn(const TdeWaveFormat& f) {
  CheckInactive();
  formatIn_ = f;
}

void TdeAudioConvertor::SetFormatOut(const TdeWaveFormat& f) {
  CheckInactive();
  formatOut_ = f;
}

void TdeAudioConvertor::SetRequestRealTime(bool v) {
  CheckInactive();
  requestRealTime_ = v;
}

void TdeAudioConvertor::SetActive(bool active) {
  if (active == Active()) return;
  if (!active) {
    // Held partial input is discarded with the stages.
    for (auto& s : stages_) s->Close();
    stages_.clear();
    return;
  }
  const bool rt = requestRealTime_;
  std::vector<TdeWaveFormat> chain{formatIn_};
  // A direct stream gives the chain {in, out}; otherwise in → a → out, or in → a → b → out.
  if (!AcmStreamQuery(formatIn_, formatOut_, rt)) {
    // Through the PCM format suggested for the input, and if need be through the one
    // suggested for decoding the output.
    auto a = AcmFormatSuggest(formatIn_);
    if (!a || !AcmStreamQuery(formatIn_, *a, rt)) throw EACMConversionError(kNotPossible);
    // A suggested format equal to an end of the chain is not added twice.
    if (!(*a == formatIn_) && !(*a == formatOut_)) chain.push_back(*a);
    if (!AcmStreamQuery(*a, formatOut_, rt)) {
      auto b = AcmFormatSuggest(formatOut_);
      if (!b || !AcmStreamQuery(*a, *b, rt) || !AcmStreamQuery(*b, formatOut_, rt))
        throw EACMConversionError(kNotPossible);
      if (!(*b == *a) && !(*b == formatOut_)) chain.push_back(*b);
    }
  }
  chain.push_back(formatOut_);

  std::vector<std::unique_ptr<TMiniConvertor>> stages;
  // N formats give N-1 stages, each from one format to the next.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    stages.push_back(std::make_unique<TMiniConvertor>(chain[i], chain[i + 1], rt));
    try {
      stages.back()->Open();
    } catch (...) {
      for (auto& s : stages) s->Close();
      throw;
    }
  }
  stages_ = std::move(stages);
}

std::span<const std::uint8_t> TdeAudioConvertor::Convert(std::span<const std::uint8_t> data) {
  if (!Active()) throw EACMConversionError(kNotActive);
  std::span<const std::uint8_t> buf = data;
  for (auto& s : stages_) {
    buf = s->Convert(buf);
    // A stage still waiting for a whole block ends this buffer: nothing is raised or handed on.
    if (buf.empty()) return {};
  }
  const auto size = static_cast<int>(buf.size());
  bool abort = false;
  if (OnAudioConverted) OnAudioConverted(*this, buf.data(), size, abort);
  if (!abort) NotifyObservers(buf.data(), size);
  return buf;
}

void TdeAudioConvertor::SetAudioSource(IdeAudioSubject* source) {
  if (source == source_) return;
  if (source) source->Attach(this);
  if (source_) source_->Detach(this);
  source_ = source;
}

void TdeAudioConvertor::AudioData(IdeAudioSubject&, const std::uint8_t* data, int size) {
  // A negative size converts as an empty buffer.
  Convert({data, static_cast<std::size_t>(std::max(size, 0))});
  // Raised even when the conversion produced nothing.
  if (OnAudioStreamConverted) OnAudioStreamConverted(*this);
}

void TdeAudioConvertor::SubjectDestroyed(IdeAudioSubject& subject) {
  // Only the pointer is forgotten: the subject is being destroyed, so it is not detached.
  if (&subject == source_) source_ = nullptr;
}

std::vector<TdeWaveFormat> TdeAudioConvertor::Chain() const {
  std::vector<TdeWaveFormat> chain;
  if (stages_.empty()) return chain;
  chain.push_back(stages_.front()->FormatIn());
  // Each stage's input is the previous one's output, so only the outputs are added after the
  // first.
  for (auto& s : stages_) chain.push_back(s->FormatOut());
  return chain;
}

}  // namespace quillet::voice
