// quillet-cli's voice calls: the program's call rules and voice engine, one call a run.
#include <algorithm>
#include <cstdio>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/session.h"

namespace quillet::cli {

using namespace std::chrono_literals;
using xml::TXMLObject;

// Places a call; once answered it runs `seconds` or until the contact hangs up.
int Session::Call(const std::string& to, int seconds) {
  // The handlers capture this frame's locals by reference, so the `started` and `ended` flags they
  // set are what the loop predicates below read; they are installed before the call is placed so
  // that no start or end event that follows PlaceCall is missed.
  jingle::TCallControl& control = components_.Calls();
  bool started = false, ended = false;
  control.OnCallStarted = [&](const std::string& sid) {
    started = true;
    PrintLine("{\"event\":\"call-started\",\"sid\":" + Json(sid) + "}");
  };
  control.OnCallOver = [&](const std::string& from, const std::string& sid) {
    ended = true;
    PrintLine("{\"event\":\"call-ended\",\"from\":" + Json(from) + ",\"sid\":" + Json(sid) + "}");
  };
  control.OnAudioError = [&](const std::string& sid, const std::string& error) {
    std::fprintf(stderr, "quillet-cli: call %s has no sound: %s\n", sid.c_str(), error.c_str());
  };
  // A nonzero code from Connect is passed on unchanged as the command's exit status.
  if (int rc = Connect(); rc) return rc;
  xmpp_.SendPresence();
  std::string sid;
  try {
    // The returned session id is what later events carry and what HangUp needs.
    sid = control.PlaceCall(to);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  PrintLine("{\"event\":\"calling\",\"to\":" + Json(to) + ",\"sid\":" + Json(sid) + "}");
  // The wait stops on answer, end or connection loss, bounded by Timeout(); if one pass sees both
  // start and end, `started` wins and RunCall returns at once because `ended` is already true.
  loop_.RunUntil([&] { return started || ended || disconnected_; }, Timeout());
  if (!started) {
    // Ending is tested before disconnection, so a decline followed by a dropped connection is
    // reported as a decline.
    const std::string why = ended           ? to + " declined the call"
                            : disconnected_ ? Reason("connection lost")
                                            : "the call was not answered";
    // Only an unanswered call still needs cancelling; after a decline or a lost connection there
    // is nothing to hang up.
    if (!ended && !disconnected_) control.HangUp(sid);
    Logout();
    return Fail(why);
  }
  return RunCall(sid, ended, seconds);
}

// Answers the first call offered within `seconds`; it runs until the caller hangs up.
int Session::Answer(int seconds) {
  jingle::TCallControl& control = components_.Calls();
  std::string sid;
  bool ended = false;
  control.OnRinging = [&](const std::string& from, const std::string& id) {
    PrintLine("{\"event\":\"call-offered\",\"from\":" + Json(from) + ",\"sid\":" + Json(id) + "}");
    // Only the first offer is taken; later offers are printed but ignored, and OnCallOver compares
    // against this id so only the taken call's end stops the run.
    if (sid.empty()) sid = id;
  };
  control.OnCallStarted = [&](const std::string& id) {
    PrintLine("{\"event\":\"call-started\",\"sid\":" + Json(id) + "}");
  };
  control.OnCallOver = [&](const std::string& from, const std::string& id) {
    if (id == sid) ended = true;
    PrintLine("{\"event\":\"call-ended\",\"from\":" + Json(from) + ",\"sid\":" + Json(id) + "}");
  };
  if (int rc = Connect(); rc) return rc;
  xmpp_.SendPresence();
  PrintLine("{\"event\":\"waiting-for-call\",\"jid\":" + Json(xmpp_.FullJid()) + "}");
  // `until` ends the whole answer window, so time spent waiting for the offer is taken off the
  // call's run time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  loop_.RunUntil([&] { return !sid.empty() || disconnected_; }, std::chrono::seconds(seconds));
  if (sid.empty()) {
    const std::string why = disconnected_ ? Reason("connection lost") : "no call came";
    Logout();
    return Fail(why);
  }
  try {
    control.Accept(sid);
  } catch (const std::exception& e) {
    control.HangUp(sid);
    Logout();
    return Fail(e.what());
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
  // For `seconds` = 60 and an offer at 45 s, about 15 s remain; an offer at 59.8 s truncates to 0,
  // which is raised to 1 so the call still runs a second.
  return RunCall(sid, ended, int(std::max<long long>(left.count(), 1)));
}

// `ended` refers to the caller's flag that its OnCallOver handler sets, so the call's end stops
// this wait; the stats line is printed whether the call ended, timed out or was cut off.
int Session::RunCall(const std::string& sid, bool& ended, int seconds) {
  jingle::TCallControl& control = components_.Calls();
  const voice::TVoiceEngine& engine = components_.Voice();
  loop_.RunUntil([&] { return ended || disconnected_; }, std::chrono::seconds(seconds));
  // Lost means the connection went without an end event; only a plain time-out leaves a call to
  // hang up.
  const bool lost = !ended && disconnected_;
  if (!ended && !lost) control.HangUp(sid);
  PrintLine("{\"event\":\"call-stats\",\"sent\":" + std::to_string(engine.OutCount) +
            ",\"received\":" + std::to_string(engine.InCount) +
            ",\"skipped\":" + std::to_string(engine.SkippedCount) + "}");
  if (lost) return Fail(Reason("connection lost"));
  return Logout();
}

namespace {

// call FULLJID [--seconds N], answer [--seconds N].
int CallCommand(Session& s, const std::vector<std::string>& c) {
  // `c[0]` is the command name; call also needs FULLJID, so its bare form has 2 words and answer's
  // has 1.
  const bool call = c[0] == "call";
  const size_t args = call ? 2 : 1;
  int seconds = call ? 10 : 60;
  // `--seconds` must come last: "call a@b/r --seconds 30" has 4 words with `c[2]` the flag, giving
  // 30 s; any other word count fails.
  if (c.size() == args + 2 && c[args] == "--seconds") {
    auto n = app::ParseNumber(c[args + 1], 0, 86400);
    if (!n) return Fail("bad --seconds");
    seconds = *n;
  } else if (c.size() != args) {
    return Fail(call ? "call takes FULLJID, and optionally --seconds N"
                     : "answer takes only --seconds N");
  }
  return call ? s.Call(c[1], seconds) : s.Answer(seconds);
}

// Both names share one function, which tells them apart by `c[0]`.
const TCommand kCommands[] = {{"call", CallCommand}, {"answer", CallCommand}};

}  // namespace

std::span<const TCommand> CallCommands() {
  return kCommands;
}

}  // namespace quillet::cli
