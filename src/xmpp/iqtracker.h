// Our iq requests waiting for their answers, for a component that sends them. An answer
// counts once, only with the request's id and only from whom the request went to: a peer
// that guesses an id cannot answer for another. A request with a time-out gives up on a
// timer of the engine's loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/eventloop.h"
#include "xml/registry.h"
#include "xml/xmlobject.h"
#include "xmpp/xmpp.h"

namespace quillet::xmpp {

// Whether an answer from `from` may answer a request sent to `to` by the account `own_jid`.
// RFC 6120 10.3.3: the server answers for the bare account, and may leave `from` out then;
// the same holds for a request to the server itself.
bool IqAnswerFrom(std::string_view to, std::string_view from, std::string_view own_jid);

// `T` is what the component keeps about a request (its session, what it waits for).
template <class T>
class TIqTracker {
 public:
  using Expired = std::function<void(const std::string& id, T& data)>;

  TIqTracker() = default;
  ~TIqTracker() { Forget(); }
  TIqTracker(const TIqTracker&) = delete;
  TIqTracker& operator=(const TIqTracker&) = delete;

  // Waits for the answer to `id` from `to`, handled by `handler`. With a time-out, `expired`
  // runs on `loop` when no answer has come by then, the request forgotten and, when an
  // engine is given, its handler unregistered.
  void Add(const std::string& id, std::string to, xml::TXMLHandler handler, T data,
           platform::EventLoop* loop = nullptr, std::chrono::milliseconds timeout = {},
           Expired expired = {}, TXMPP* engine = nullptr) {
    Remove(id);
    Entry& e = entries_[id];
    e.to = std::move(to);
    e.handler = handler;
    e.data = std::move(data);
    e.engine = engine;
    if (loop && timeout.count() > 0) {
      e.loop = loop;
      e.timer = loop->StartTimer(timeout, false, [this, id, expired = std::move(expired)] {
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        it->second.timer = platform::kNoTimer;
        Entry gone = Take(it);
        if (gone.engine) Unregister(*gone.engine, id, gone.handler);
        if (expired) expired(id, gone.data);
      });
    }
  }

  // Registers the handler for the answer, then sends `xml` through `x`; when sending
  // fails, nothing of the request stays and the failure is passed on.
  void Send(TXMPP& x, const std::string& id, std::string to, xml::TXMLHandler handler, T data,
            std::string_view xml, std::chrono::milliseconds timeout = {}, Expired expired = {}) {
    x.RegisterXML(IdPath(id), handler);
    Add(id, std::move(to), handler, std::move(data), &x.Loop(), timeout, std::move(expired), &x);
    try {
      x.SendXML(xml);
    } catch (...) {
      Remove(id);
      Unregister(x, id, handler);
      throw;
    }
  }

  // What `iq` answers, when its id is waited for by `handler` and it comes from whom the
  // request went to; the request is forgotten then. None otherwise.
  std::optional<T> Match(const xml::TXMLObject& iq, xml::TXMLHandler handler,
                         std::string_view own_jid) {
    auto it = entries_.find(iq.GetAttribute("id"));
    if (it == entries_.end() || !it->second.handler.SameMethod(handler)) return std::nullopt;
    if (!IqAnswerFrom(it->second.to, iq.Attr("from"), own_jid)) {
      return std::nullopt;
    }
    return Take(it).data;
  }

  // Match, with the answer's handler unregistered from `x`.
  std::optional<T> Answered(TXMPP& x, const xml::TXMLObject& iq, xml::TXMLHandler handler) {
    std::optional<T> data = Match(iq, handler, x.UserName());
    if (data) Unregister(x, iq.GetAttribute("id"), handler);
    return data;
  }

  // Forgets the requests `drop` picks, unregistering their handlers from `x` when given.
  void DropIf(TXMPP* x, const std::function<bool(const T&)>& drop) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!drop(it->second.data)) {
        ++it;
        continue;
      }
      const std::string id = it->first;
      Entry gone = Take(it++);
      if (x) Unregister(*x, id, gone.handler);
    }
  }

  // Forgets every request: after a disconnection the engine has dropped their handlers
  // itself; given an engine, they are unregistered from it first.
  void Forget(TXMPP* x = nullptr) {
    DropIf(x, [](const T&) { return true; });
  }

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string to;
    xml::TXMLHandler handler;
    T data{};
    TXMPP* engine = nullptr;
    platform::EventLoop* loop = nullptr;
    platform::TimerId timer = platform::kNoTimer;
  };
  using Iterator = typename std::unordered_map<std::string, Entry>::iterator;

  Entry Take(Iterator it) {
    Entry e = std::move(it->second);
    entries_.erase(it);
    if (e.timer != platform::kNoTimer) e.loop->StopTimer(e.timer);
    return e;
  }
  void Remove(const std::string& id) {
    if (auto it = entries_.find(id); it != entries_.end()) Take(it);
  }
  static void Unregister(TXMPP& x, const std::string& id, xml::TXMLHandler handler) {
    try {
      x.UnregisterXML(IdPath(id), handler);
    } catch (const xml::EXMLError&) {
      // gone with the connection already
    }
  }

  std::unordered_map<std::string, Entry> entries_;  // by request id
};

}  // namespace quillet::xmpp
