// Sound devices: capture and playback over PulseAudio, and the subject/observer pair that
// hands produced buffers on. Device threads only move bytes; every notification is
// delivered on the main loop's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/eventloop.h"
#include "voice/wave_format.h"

namespace quillet::voice {

class IdeAudioSubject;

class IdeAudioObserver {
 public:
  virtual ~IdeAudioObserver() = default;
  // One buffer the subject produced; valid during the call only.
  virtual void AudioData(IdeAudioSubject& subject, const std::uint8_t* data, int size) = 0;
  // The subject is going away while this observer is still attached: forget it.
  virtual void SubjectDestroyed(IdeAudioSubject& /*subject*/) {}
};

class IdeAudioSubject {
 public:
  virtual ~IdeAudioSubject() = default;
  virtual void Attach(IdeAudioObserver* observer) = 0;
  virtual void Detach(IdeAudioObserver* observer) = 0;
};

// Keeps the observers and hands each produced buffer to every one in order.
class TdeAudioSubject : public IdeAudioSubject {
 public:
  TdeAudioSubject() = default;
  // Observers point at their subject, so a subject is neither copied nor moved.
  TdeAudioSubject(const TdeAudioSubject&) = delete;
  TdeAudioSubject& operator=(const TdeAudioSubject&) = delete;
  ~TdeAudioSubject() override;
  // Attaching an object to itself throws EACMError "Component cannot observe itself.";
  // attaching one twice has no further effect.
  void Attach(IdeAudioObserver* observer) override;
  void Detach(IdeAudioObserver* observer) override;

  // An observer's exception goes here; it is thrown on unless the handler clears
  // `raise` (it starts true).
  std::function<void(IdeAudioSubject& sender, IdeAudioObserver& observer, std::exception_ptr e,
                     bool& raise)>
      OnObserverError;

 protected:
  // Every observer in attach order; an observer may detach during the call.
  void NotifyObservers(const std::uint8_t* data, int size);

 private:
  std::vector<IdeAudioObserver*> observers_;
};

// Base of the two devices.
class TdeAudioIO {
 public:
  explicit TdeAudioIO(platform::EventLoop& loop);
  virtual ~TdeAudioIO();
  TdeAudioIO(const TdeAudioIO&) = delete;
  TdeAudioIO& operator=(const TdeAudioIO&) = delete;

  TdeWaveFormat Format;
  std::uint8_t BufferCount = 4;
  // The PulseAudio device name; empty for the default one.
  std::string Device;
  // Opening waits this long for the server at most: one that accepts and never answers
  // must not hold the main thread.
  static constexpr std::chrono::milliseconds kServerTimeout{5000};
  std::chrono::milliseconds ServerTimeout = kServerTimeout;
  std::function<void(TdeAudioIO&)> BeforeOpen, AfterOpen, BeforeClose, AfterClose;

  bool Active() const;
  // No effect when already in the requested state. Opening failures throw the device's
  // EACMAudioInError or EACMAudioOutError and leave it closed.
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

 protected:
  // Opens the device between BeforeOpen and AfterOpen; throws and leaves nothing open.
  virtual void DoOpen() = 0;
  // Stops the device thread and takes every buffer back; nothing is delivered afterwards.
  virtual void DoClose() noexcept = 0;
  // For the devices' destructors: closes without BeforeClose and AfterClose.
  void CloseOnDestroy() noexcept;

  platform::EventLoop& loop_;
  // The active flag and the device buffer pool.
  struct Impl;
  std::unique_ptr<Impl> impl_;
  // One device buffer, taken from the pool.
  struct Buffer;
};

class TdeAudioIn : public TdeAudioIO, public TdeAudioSubject {
 public:
  explicit TdeAudioIn(platform::EventLoop& loop);
  ~TdeAudioIn() override;

  int BufferSize = 22050;
  bool AutoAdjustBufferSize = true;
  // After the observers, for every filled buffer, on the main thread.
  std::function<void(TdeAudioIn& sender, const std::uint8_t* data, int size)> OnAudioRecorded;

 protected:
  void DoOpen() override;
  void DoClose() noexcept override;

 private:
  struct Capture;
  void Recorded(std::uint64_t session, std::unique_ptr<Buffer> buffer);

  // The open device; its id tells a delivery whether the device was reopened meanwhile.
  std::unique_ptr<Capture> capture_;
  std::uint64_t session_ = 0;
};

class TdeAudioOut : public TdeAudioIO, public IdeAudioObserver {
 public:
  explicit TdeAudioOut(platform::EventLoop& loop);
  ~TdeAudioOut() override;

  // With a limit, a write after pre-roll is dropped while this many buffers are queued.
  int MaximumBuffers = 0;
  // Plays every buffer the subject produces while the device is open; nullptr for none.
  void SetAudioSource(IdeAudioSubject* source);
  IdeAudioSubject* AudioSource() const { return source_; }
  std::function<void(TdeAudioOut& sender, const std::uint8_t* data, int size)> OnAudioPlayed;

  // Queues one buffer in the device's format (a Speex format is decoded on the way).
  // The first BufferCount writes are held and go out together with the next one. A write
  // of length 0 is ignored; on a closed device it throws EACMAudioOutError.
  void Write(const std::uint8_t* data, int size);
  // Buffers handed to the device and not reported played yet.
  int QueuedBuffers() const;
  // Holds and resumes playback; queued buffers stay queued. Throw on a closed device.
  void Pause();
  void Restart();

  void AudioData(IdeAudioSubject& subject, const std::uint8_t* data, int size) override;
  void SubjectDestroyed(IdeAudioSubject& subject) override;

 protected:
  void DoOpen() override;
  void DoClose() noexcept override;

 private:
  struct Playback;
  void Played(std::uint64_t session, std::unique_ptr<Buffer> buffer);

  IdeAudioSubject* source_ = nullptr;
  std::unique_ptr<Playback> playback_;
  std::uint64_t session_ = 0;
};

}  // namespace quillet::voice
