// TQtRosterPicture and TRosterPictureCache: the contacts' pictures as the list keeps them.
// A decoded 34 x 34 picture takes 4.5 kB and a big account has thousands of contacts, of
// which a screenful is in sight. So a picture keeps only its SHA-1 (and its encoded bytes
// when the avatar folder holds no file of them), and the rows in and near sight take their
// decoded images from a small cache that forgets the least recently painted first.
// Identical pictures share one cache entry.
#pragma once

#include <QImage>
#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "roster/rosterview.h"

namespace quillet::roster {

// A contact's picture: the file named by its SHA-1 in the avatar folder, or its bytes.
class TQtRosterPicture : public TRosterPicture {
 public:
  using TKey = std::array<unsigned char, 20>;  // raw SHA-1 of the encoded bytes

  // `bytes`: empty when the avatar folder holds the picture under its key.
  TQtRosterPicture(const TKey& key, std::string bytes) : key_(key), bytes_(std::move(bytes)) {}
  const TKey& Key() const { return key_; }
  // The name of its file in the avatar folder: the SHA-1 in lower-case hexadecimal.
  std::string FileName() const;
  // Empty for a picture read from the avatar folder.
  const std::string& Bytes() const { return bytes_; }

 private:
  TKey key_;
  std::string bytes_;
};

class TRosterPictureCache {
 public:
  // At least this many decoded pictures stay: some screens of the detailed list.
  static constexpr size_t kMinCapacity = 64;
  // Files larger than this are no contact picture.
  static constexpr size_t kMaxFile = 1 << 20;

  // The avatar folder: pictures named by the SHA-1 of their bytes.
  std::filesystem::path Folder;

  // A picture of `bytes` (decoded once to check them, and cached); null when they are none.
  std::shared_ptr<TQtRosterPicture> Make(std::string_view bytes);
  // The decoded picture, from the cache or decoded now (then the most recent); a null image
  // when its file is gone or no longer holds it.
  QImage Image(const TQtRosterPicture& picture);

  // The list sets it to a few screens of rows; never below kMinCapacity.
  void SetCapacity(size_t count);
  size_t Capacity() const { return capacity_; }
  size_t Count() const { return lru_.size(); }
  bool Holds(const TQtRosterPicture& picture) const { return index_.count(picture.Key()) != 0; }
  // Bytes of the decoded images held.
  size_t ImageBytes() const;

 private:
  struct TKeyHash {
    size_t operator()(const TQtRosterPicture::TKey& key) const {
      size_t h;
      std::memcpy(&h, key.data(), sizeof h);
      return h;
    }
  };
  struct TEntry {
    TQtRosterPicture::TKey key;
    QImage image;
  };
  void Put(const TQtRosterPicture::TKey& key, QImage image);

  size_t capacity_ = kMinCapacity;
  std::list<TEntry> lru_;  // most recently painted first
  std::unordered_map<TQtRosterPicture::TKey, std::list<TEntry>::iterator, TKeyHash> index_;
};

}  // namespace quillet::roster
