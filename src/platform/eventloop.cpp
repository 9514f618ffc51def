#include "platform/eventloop.h"

#include <algorithm>
#include <iterator>

namespace quillet::platform {

// Out of line so the vtable lives in one object file.
EventLoop::~EventLoop() = default;

std::deque<PendingPost> ExtractPostsOf(std::deque<PendingPost>& queue, const void* owner) {
  std::deque<PendingPost> taken;
  auto keep = std::stable_partition(queue.begin(), queue.end(),
                                    [owner](const PendingPost& p) { return p.owner != owner; });
  std::move(keep, queue.end(), std::back_inserter(taken));
  queue.erase(keep, queue.end());
  return taken;
}

}  // namespace quillet::platform
