/*
 * Turns a contact's picture bytes into a picture handle keyed by their SHA-1 hash and keeps
 * decoded images in a least-recently-used cache. Make decodes once to validate the bytes, and
 * drops its copy of them when a file of the same name and size already sits in Folder. Image later
 * decodes from the kept bytes, or rereads and rechecks that file on a cache miss. Put and
 * SetCapacity keep the list and the index in step, evicting from the list's back.
 */
#include "roster/ui/rosterpictures.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "platform/crypto.h"

namespace quillet::roster {

namespace {

TQtRosterPicture::TKey KeyOf(std::string_view bytes) {
  const std::string digest = platform::Digest(platform::Hash::kSHA1, bytes);
  TQtRosterPicture::TKey key{};
  // A digest shorter than the key leaves the rest zero; a longer one is cut to the key's size.
  std::copy_n(digest.begin(), std::min(digest.size(), key.size()), key.begin());
  return key;
}

std::string Hex(const TQtRosterPicture::TKey& key) {
  return platform::ToHex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

QImage Decode(std::string_view bytes) {
  // fromRawData wraps the bytes without copying, so they need to live only until fromData returns.
  return QImage::fromData(
      QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

}  // namespace

std::string TQtRosterPicture::FileName() const {
  return Hex(key_);
}

std::shared_ptr<TQtRosterPicture> TRosterPictureCache::Make(std::string_view bytes) {
  const TQtRosterPicture::TKey key = KeyOf(bytes);
  bool in_folder = false;
  if (!Folder.empty()) {
    // The folder's file of these bytes is named by their hash, so its size is check enough.
    std::error_code error;
    const auto size = std::filesystem::file_size(Folder / Hex(key), error);
    in_folder = !error && size == bytes.size();
  }
  auto picture =
      std::make_shared<TQtRosterPicture>(key, in_folder ? std::string() : std::string(bytes));
  if (Holds(*picture)) return picture;
  QImage image = Decode(bytes);
  // Undecodable bytes give no picture at all, even when the folder holds a file for them.
  if (image.isNull()) return nullptr;
  Put(picture->Key(), std::move(image));
  return picture;
}

QImage TRosterPictureCache::Image(const TQtRosterPicture& picture) {
  if (auto found = index_.find(picture.Key()); found != index_.end()) {
    // A hit moves the entry to the front; splice keeps the index's iterators valid.
    lru_.splice(lru_.begin(), lru_, found->second);
    return found->second->image;
  }
  QImage image;
  if (!picture.Bytes().empty()) {
    image = Decode(picture.Bytes());
  } else if (!Folder.empty()) {
    std::error_code error;
    const std::filesystem::path file = Folder / picture.FileName();
    const auto size = std::filesystem::file_size(file, error);
    // Each failure returns a null image without caching it, so the next call tries again; a
    // picture with no bytes and no Folder also yields a null image.
    if (error || size > kMaxFile) return {};
    std::string data(size, '\0');
    std::ifstream in(file, std::ios::binary);
    if (!in.read(data.data(), static_cast<std::streamsize>(size))) return {};
    // A damaged or replaced file would show another picture.
    if (KeyOf(data) != picture.Key()) return {};
    image = Decode(data);
  }
  if (!image.isNull()) Put(picture.Key(), image);
  return image;
}

void TRosterPictureCache::SetCapacity(size_t count) {
  capacity_ = std::max(count, kMinCapacity);
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

size_t TRosterPictureCache::ImageBytes() const {
  size_t sum = 0;
  for (const TEntry& e : lru_) sum += static_cast<size_t>(e.image.sizeInBytes());
  return sum;
}

void TRosterPictureCache::Put(const TQtRosterPicture::TKey& key, QImage image) {
  lru_.push_front(TEntry{key, std::move(image)});
  index_[key] = lru_.begin();
  SetCapacity(capacity_);
}

}  // namespace quillet::roster
