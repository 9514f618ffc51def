// Format conversion through a chain of codec-manager streams, one buffer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "voice/acm.h"
#include "voice/audio_io.h"
#include "voice/wave_format.h"

namespace quillet::voice {

// One conversion stream between two formats, with the input it could not convert yet.
class TMiniConvertor {
 public:
  TMiniConvertor(const TdeWaveFormat& in, const TdeWaveFormat& out, bool realTime);

  // Throws EACMConversionError when the stream cannot be opened.
  void Open();
  void Close();
  bool IsOpen() const { return stream_ != nullptr; }

  // Appends `data` and converts what whole blocks there are. The result stays valid
  // until the next call; it is empty while the stream waits for a whole block.
  std::span<const std::uint8_t> Convert(std::span<const std::uint8_t> data);

  const TdeWaveFormat& FormatIn() const { return in_; }
  const TdeWaveFormat& FormatOut() const { return out_; }
  // Input bytes held for the next call.
  std::size_t Pending() const { return accLen_; }

 private:
  TdeWaveFormat in_, out_;
  bool realTime_;
  std::unique_ptr<tAcmStream> stream_;
  std::vector<std::uint8_t> acc_;  // accumulation buffer; accLen_ bytes of it are in use
  std::size_t accLen_ = 0;
  bool prepared_ = false;  // source and destination sized by the first conversion
  std::size_t srcCap_ = 0;
  std::vector<std::uint8_t> dst_;
};

// A subject of its output, and optionally an observer of the subject whose buffers it
// converts.
class TdeAudioConvertor : public TdeAudioSubject, public IdeAudioObserver {
 public:
  TdeAudioConvertor() = default;
  // Takes over the formats, the chain and the events; the audio source and the observers
  // point at the old object and stay with it.
  TdeAudioConvertor(TdeAudioConvertor&& other) noexcept;
  TdeAudioConvertor& operator=(TdeAudioConvertor&&) = delete;
  ~TdeAudioConvertor() override;

  const TdeWaveFormat& FormatIn() const { return formatIn_; }
  const TdeWaveFormat& FormatOut() const { return formatOut_; }
  bool RequestRealTime() const { return requestRealTime_; }
  // These three throw EACMConversionError while active.
  void SetFormatIn(const TdeWaveFormat& f);
  void SetFormatOut(const TdeWaveFormat& f);
  void SetRequestRealTime(bool v);

  bool Active() const { return !stages_.empty(); }
  // Activating builds and opens the chain ("Conversion not possible." when no chain
  // fits); the converter stays inactive when that fails.
  void SetActive(bool active);

  // Converts one buffer through every stage; empty while a stage waits for a whole block.
  // Converted bytes are raised as OnAudioConverted and then handed to the observers.
  std::span<const std::uint8_t> Convert(std::span<const std::uint8_t> data);

  // Converts every buffer the subject produces; nullptr for none.
  void SetAudioSource(IdeAudioSubject* source);
  IdeAudioSubject* AudioSource() const { return source_; }

  // Each converted buffer, before the observers; setting `abort` keeps it from them.
  std::function<void(TdeAudioConvertor& sender, const std::uint8_t* data, int size, bool& abort)>
      OnAudioConverted;
  // A buffer of the audio source has been converted and handed on.
  std::function<void(TdeAudioConvertor& sender)> OnAudioStreamConverted;

  void AudioData(IdeAudioSubject& subject, const std::uint8_t* data, int size) override;
  void SubjectDestroyed(IdeAudioSubject& subject) override;

  // The formats of the chain, FormatIn first and FormatOut last.
  std::vector<TdeWaveFormat> Chain() const;

 private:
  void CheckInactive() const;

  TdeWaveFormat formatIn_, formatOut_;
  bool requestRealTime_ = false;
  std::vector<std::unique_ptr<TMiniConvertor>> stages_;
  IdeAudioSubject* source_ = nullptr;
};

}  // namespace quillet::voice
