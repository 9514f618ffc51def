/*
 * Turns XML text into TXMLObject trees in two layers. StreamScanner examines inbound bytes once
 * each and keeps a cut position: first after the stream header, then after each point where the
 * depth returns to the stream root. StreamReader::Feed hands the text before that cut to ParseXML.
 * ParseXML walks it with Walker and hangs each new element below TParseState::current; on the
 * first call it makes the stream header the root. Feed then releases the root's children to the
 * sink as stanzas and drops the consumed text, so the root and the scanner carry the stream's
 * state between calls. ParseFragment and NormalizeXML apply the same tag rules to standalone
 * strings.
 */
#include "xml/parser.h"

#include <cstring>

namespace quillet::xml {

namespace {

// Only these four ASCII blanks count as whitespace, in the walker, the normalizer and the scanner
// alike.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char* SkipBlanks(const char* p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  return p;
}

// Yields nullptr both when c is absent and when p has already reached end, so callers test one
// result.
const char* Find(const char* p, const char* end, char c) {
  return p < end ? static_cast<const char*>(std::memchr(p, c, size_t(end - p))) : nullptr;
}

constexpr std::string_view kInvalidTag = "invalid xml tag";
constexpr std::string_view kNoCloseTag = "no xml close tag found \">\"";
constexpr std::string_view kUnexpectedEnd = "unexpected end after body tag";
constexpr std::string_view kInvalidEndTag = "invalid end tag";
const std::string kTooDeepText =
    "stanza nested deeper than " + std::to_string(kMaxElementDepth) + " levels";
const std::string kTooManyText =
    "stanza with more than " + std::to_string(kMaxStanzaElements) + " elements";
// Views over the std::string texts above, so ParseFailure can carry every message as a
// string_view; the strings live for the whole program.
const std::string_view kTooDeep = kTooDeepText;
const std::string_view kTooManyElements = kTooManyText;
// Error texts quote the input; a whole stanza can be megabytes long.
constexpr size_t kQuotedInputLimit = 1024;

// Internal error carried out of Walker to ParseXML; quote_text asks ParseXML to append the start
// of the input to the message.
struct ParseFailure {
  std::string_view message;
  bool quote_text = false;
};

// One walk over a complete piece of text. Builds below state.current; throws ParseFailure
// (or EConvertError from entity decoding) on malformed input.
class Walker {
 public:
  // Keeps raw pointers into text, so the viewed bytes must outlive the walk; state.current may be
  // null, in which case a new root is made, or an existing element that receives children.
  Walker(TParseState& state, std::string_view text)
      : state_(state), begin_(text.data()), end_(text.data() + text.size()) {}

  // Blanks are skipped only while drop_blanks is set: at the start and after an end tag, an
  // instruction or an empty-element tag. After a start tag they are kept as the beginning of the
  // element's text.
  void Run() {
    const char* p = begin_;
    bool drop_blanks = true;  // whitespace between elements is not character data
    while (p < end_) {
      if (drop_blanks) {
        p = SkipBlanks(p, end_);
        if (p == end_) break;
      }
      if (*p != '<') {
        p = CharacterData(p);
        drop_blanks = false;
        continue;
      }
      // A '<' as the last byte cannot start a readable tag; StartTag and EndTag read lt[1] only
      // because of this check.
      if (p + 1 == end_) throw ParseFailure{kNoCloseTag};
      if (p[1] == '/') {
        // EndTag returns false at </stream:stream>, and the rest of the text is left unread.
        if (!EndTag(p, p)) return;
        drop_blanks = true;
      } else if (p[1] == '?') {
        const char* q = p + 2;
        for (;;) {
          q = Find(q, end_, '>');
          if (!q) throw ParseFailure{kNoCloseTag};
          // The '?' before '>' must not be the one right after '<': in "<?>" q-1 equals p+1, so
          // the search goes on to a later '>'.
          if (q[-1] == '?' && q - 1 > p + 1) break;
          ++q;
        }
        p = q + 1;
        drop_blanks = true;
      } else {
        drop_blanks = StartTag(p, p);
      }
    }
  }

 private:
  // Directly below a level-0 element, or with no current element, the count restarts at 1 for a
  // new top-level element. Deeper down each element adds one, and passing kMaxStanzaElements
  // fails. The depth test refuses a child of an element already at Level() kMaxElementDepth before
  // any node is made. With no current element the new node becomes state.root.
  TXMLObject* NewElement(std::string_view name) {
    if (!state_.current || state_.current->Level() == 0) {
      elements_ = 1;  // a new stanza (or the stream root) starts its own count
    } else if (state_.current->Level() >= kMaxElementDepth) {
      throw ParseFailure{kTooDeep};
    } else if (++elements_ > kMaxStanzaElements) {
      throw ParseFailure{kTooManyElements};
    }
    if (state_.current) return state_.current->AddChild(std::string(name));
    state_.root = std::make_unique<TXMLObject>(std::string(name));
    return state_.root.get();
  }

  // Text keeps only the last run of character data, because CharacterData assigns rather than
  // appends; an element with children has it cleared. The captured body instead gets the raw bytes
  // from just after its start tag up to end_tag, the '<' of its own end tag, and these replace its
  // parsed children.
  void Close(TXMLObject* e, const char* end_tag) {
    if (e == capture_body_) {
      // A formatted body keeps its inner markup as text, entities undecoded.
      if (e->ChildCount() > 0) {
        e->DeleteChildren();
        e->Text.assign(capture_start_, size_t(end_tag - capture_start_));
      }
      capture_body_ = nullptr;
    } else if (e->ChildCount() > 0) {
      e->Text.clear();
    }
    state_.current = e->Parent();
  }

  // Returns true when the tag was an empty-element tag (whitespace after it is dropped).
  bool StartTag(const char* lt, const char*& next) {
    const char* q = lt + 1;
    // A blank, '>' or '<' right after '<' means there is no name, as in "< a" or "<>".
    if (IsBlank(*q) || *q == '>' || *q == '<') throw ParseFailure{kInvalidTag};
    const char* name_begin = q;
    // The name runs up to a blank, '/' or '>'; a '<' or a quote inside it is invalid, and reaching
    // end_ means the tag never closed.
    while (q < end_ && !IsBlank(*q) && *q != '/' && *q != '>') {
      if (*q == '<' || *q == '"' || *q == '\'') throw ParseFailure{kInvalidTag};
      ++q;
    }
    if (q == end_) throw ParseFailure{kNoCloseTag};
    // The element exists and is current before its attributes are read, so a failure inside the
    // tag frees it through FreeCurrent.
    TXMLObject* e = NewElement(std::string_view(name_begin, size_t(q - name_begin)));
    state_.current = e;
    bool empty = false;
    // Each pass reads one attribute or the tag's end. Attributes need blanks between them: in <a
    // x='1'y='2'> the second name has none before it and fails.
    for (;;) {
      const char* after_blanks = SkipBlanks(q, end_);
      bool separated = after_blanks != q;
      q = after_blanks;
      if (q == end_) throw ParseFailure{kNoCloseTag};
      if (*q == '>') {
        ++q;
        break;
      }
      if (*q == '/') {
        if (q + 1 == end_) throw ParseFailure{kNoCloseTag};
        if (q[1] != '>') throw ParseFailure{kInvalidTag};
        q += 2;
        empty = true;
        break;
      }
      if (!separated) throw ParseFailure{kInvalidTag};
      const char* attr_begin = q;
      while (q < end_ && *q != '=' && !IsBlank(*q) && *q != '>' && *q != '/' && *q != '<') ++q;
      std::string_view attr_name(attr_begin, size_t(q - attr_begin));
      q = SkipBlanks(q, end_);
      if (q == end_) throw ParseFailure{kNoCloseTag};
      // An '=' must follow a non-empty name; blanks may stand on either side of it.
      if (attr_name.empty() || *q != '=') throw ParseFailure{kInvalidTag};
      q = SkipBlanks(q + 1, end_);
      if (q == end_) throw ParseFailure{kNoCloseTag};
      if (*q != '"' && *q != '\'') throw ParseFailure{kInvalidTag};
      // The value ends at the next quote of the same kind, so "it's" inside double quotes is kept
      // whole. It is stored raw, with entities undecoded, and AddAttribute drops it when empty.
      const char* close = Find(q + 1, end_, *q);
      if (!close) throw ParseFailure{kNoCloseTag};
      e->AddAttribute(attr_name, std::string_view(q + 1, size_t(close - q - 1)));
      q = close + 1;
    }
    next = q;
    if (empty) {
      Close(e, q);
      return true;
    }
    // Capture starts only for a body in the XHTML namespace whose parent is html in the XHTML-IM
    // namespace, and only when no body is being captured already, so a nested body stays an
    // ordinary child. Attribute names match case-insensitively; values must match exactly.
    if (!capture_body_ && e->Name == "body" && e->GetAttribute("xmlns") == kXhtmlNamespace) {
      TXMLObject* parent = e->Parent();
      if (parent && parent->Name == "html" && parent->GetAttribute("xmlns") == kXhtmlImNamespace) {
        capture_body_ = e;
        capture_start_ = q;
      }
    }
    return false;
  }

  // Returns false when the stream's own end tag stopped the walk.
  bool EndTag(const char* lt, const char*& next) {
    // A blank right after "</" is invalid, and so is an end tag with no element open.
    const char* q = lt + 2;
    if (q < end_ && IsBlank(*q)) throw ParseFailure{kInvalidTag};
    if (!state_.current) throw ParseFailure{kInvalidTag};
    const char* gt = Find(q, end_, '>');
    if (!gt) throw ParseFailure{kUnexpectedEnd};
    // Blanks before '>' are trimmed, so "</a >" closes a.
    const char* name_end = gt;
    while (name_end > q && IsBlank(name_end[-1])) --name_end;
    std::string_view name(q, size_t(name_end - q));
    // The stream's end tag frees whatever element is open, the root included, and ends the walk.
    if (name == "stream:stream") {
      FreeCurrent(state_);
      return false;
    }
    if (name != state_.current->Name) throw ParseFailure{kInvalidEndTag};
    // lt is passed so that a captured body's text ends before its own end tag.
    Close(state_.current, lt);
    next = gt + 1;
    return true;
  }

  // Text with no element open fails. So does text with no '<' after it, and that message quotes
  // the input. Only runs that contain '&' go through entity decoding.
  const char* CharacterData(const char* p) {
    if (!state_.current) throw ParseFailure{kInvalidTag};
    const char* lt = Find(p, end_, '<');
    if (!lt) throw ParseFailure{kUnexpectedEnd, true};
    std::string_view raw(p, size_t(lt - p));
    std::string& text = state_.current->Text;
    if (raw.find('&') == std::string_view::npos) {
      text.assign(raw);
    } else {
      text.clear();
      AppendUnescapedXML(text, raw);
    }
    return lt;
  }

 public:
  // current is cleared first, so it is null on every path. When current is the root, resetting
  // root frees the whole tree; otherwise Detach cuts the element from its parent and the discarded
  // owner frees its subtree, while the elements above it stay in the tree.
  static void FreeCurrent(TParseState& state) {
    TXMLObject* c = state.current;
    state.current = nullptr;
    if (!c) return;
    if (c == state.root.get()) {
      state.root.reset();
    } else if (c->Parent()) {
      c->Detach();  // the returned owner frees it
    }
  }

 private:
  TParseState& state_;
  const char* begin_;
  const char* end_;
  TXMLObject* capture_body_ = nullptr;
  const char* capture_start_ = nullptr;
  // Elements below the current top-level one.
  size_t elements_ = 0;
};

}  // namespace

// On success the text's elements hang below state.current, and current is wherever the walk left
// it. On failure, when asked, the message gets the first kQuotedInputLimit bytes of text and "..."
// when the text is longer: a 5000-byte text adds 1024 bytes and the ellipsis. Other std::exception
// types report what(). Either way FreeCurrent then frees the element that was being built.
bool ParseXML(TParseState& state, std::string_view text) {
  state.error.clear();
  try {
    Walker(state, text).Run();
    return true;
  } catch (const ParseFailure& f) {
    state.error.assign(f.message);
    if (f.quote_text) {
      state.error.append(text.substr(0, kQuotedInputLimit));
      if (text.size() > kQuotedInputLimit) state.error += "...";
    }
  } catch (const std::exception& e) {
    state.error = e.what();
  }
  Walker::FreeCurrent(state);
  return false;
}

// The scratch root stands as current, so top-level elements become its children. Success also
// needs every element closed: "<a><b/>" parses but leaves current at a, which raises unexpected
// end. ReleaseChildren clears each child's parent before the scratch root is freed.
std::vector<std::unique_ptr<TXMLObject>> ParseFragment(std::string_view text) {
  TParseState state;
  state.root = std::make_unique<TXMLObject>();
  state.current = state.root.get();
  if (!ParseXML(state, text)) throw EXMLError(state.error);
  // The walk may have closed or freed the scratch root itself (`</stream:stream>`).
  if (!state.root || state.current != state.root.get()) {
    throw EXMLError(std::string(kUnexpectedEnd));
  }
  return state.root->ReleaseChildren();
}

// One pass with no tree. quote marks a quoted attribute value, which is copied verbatim; in_tag
// marks a tag in progress; after_open marks the byte after '<' or "</". Blanks are dropped only
// outside tags, from after an end tag, empty-element tag or instruction up to the next '<',
// including blanks between words there. Example: " <a> x </a>\n<b/>" gives "<a> x </a><b/>".
std::string NormalizeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false, after_open = false, drop_blanks = true;
  char quote = 0;
  size_t tag_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (after_open) {
      if (IsBlank(c)) throw EXMLError(std::string(kInvalidTag));
      // after_open survives a '/', so both "< a" and "</ a" fail.
      if (c != '/') after_open = false;
    }
    if (c == '<') {
      if (in_tag) throw EXMLError(std::string(kInvalidTag));
      in_tag = after_open = true;
      drop_blanks = false;
      tag_start = i;
    } else if (c == '>' && in_tag) {
      in_tag = false;
      if ((tag_start + 1 < i && text[tag_start + 1] == '/') || text[i - 1] == '/' ||
          text[i - 1] == '?') {
        drop_blanks = true;
      }
    } else if (in_tag && (c == '"' || c == '\'')) {
      quote = c;
    } else if (drop_blanks && IsBlank(c)) {
      continue;
    }
    out += c;
  }
  if (in_tag) throw EXMLError(std::string(kNoCloseTag));
  return out;
}

// ---- StreamScanner ----

void StreamScanner::Restart() {
  *this = StreamScanner(true);
}

// Scanning resumes at scanned_, so each byte is examined once across all calls, and state_ and
// quote_ carry a tag or quoted value that is split between reads. The return value compares only
// the text past the cut with kMaxPending.
bool StreamScanner::Append(std::string_view bytes) {
  // After the stream's end tag, further bytes are neither kept nor scanned.
  if (ended_) return true;
  pending_.append(bytes);
  const char* s = pending_.data();
  const size_t n = pending_.size();
  size_t i = scanned_;
  while (i < n && !ended_) {
    switch (state_) {
      case State::Text: {
        const void* lt = std::memchr(s + i, '<', n - i);
        const size_t stop = lt ? size_t(static_cast<const char*>(lt) - s) : n;
        // Before the stream header only blanks may stand between tags: anything else (an
        // HTTP answer, a banner) means the peer does not speak XML at all.
        if (awaiting_header_ && !not_xml_) {
          // One non-blank byte before the header sets not_xml_, and it is never cleared.
          for (size_t k = i; k < stop; ++k) not_xml_ |= !IsBlank(s[k]);
        }
        if (!lt) {
          i = n;
          break;
        }
        i = stop + 1;
        state_ = State::TagOpen;
        break;
      }
      // Looks at the byte after '<'; anything but '/' or '?' is read as a start tag.
      case State::TagOpen:
        if (s[i] == '/') {
          state_ = State::EndTag;
          ++i;
        } else if (s[i] == '?') {
          state_ = State::Instruction;
          ++i;
        } else {
          state_ = State::InTag;  // the name starts here; look at it again in InTag
        }
        break;
      case State::InTag: {
        size_t j = i;
        while (j < n && s[j] != '>' && s[j] != '"' && s[j] != '\'') ++j;
        if (j == n) {
          i = n;
          break;
        }
        if (s[j] == '>') {
          // A '/' right before '>' marks an empty-element tag, which leaves the depth unchanged.
          bool empty = s[j - 1] == '/';
          state_ = State::Text;
          TagEnded(j, empty ? 0 : 1);
        } else {
          // Quotes are tracked only inside tags, so a '>' in a quoted attribute value does not end
          // the tag.
          quote_ = s[j];
          state_ = State::InQuote;
        }
        i = j + 1;
        break;
      }
      case State::InQuote: {
        const void* q = std::memchr(s + i, quote_, n - i);
        if (!q) {
          i = n;
          break;
        }
        i = size_t(static_cast<const char*>(q) - s) + 1;
        state_ = State::InTag;
        break;
      }
      case State::EndTag: {
        const void* gt = std::memchr(s + i, '>', n - i);
        if (!gt) {
          i = n;
          break;
        }
        size_t j = size_t(static_cast<const char*>(gt) - s);
        state_ = State::Text;
        TagEnded(j, -1);
        i = j + 1;
        break;
      }
      case State::Instruction: {
        const void* gt = std::memchr(s + i, '>', n - i);
        if (!gt) {
          i = n;
          break;
        }
        size_t j = size_t(static_cast<const char*>(gt) - s);
        // Only "?>" ends an instruction; a '>' without '?' before it keeps the state, and no depth
        // change is recorded either way.
        if (s[j - 1] == '?') state_ = State::Text;  // a declaration neither opens nor closes
        i = j + 1;
        break;
      }
    }
  }
  scanned_ = ended_ ? n : i;
  // With kMaxPending at 16 MiB, 17 MiB of one unfinished stanza returns false, while 17 MiB of
  // complete but unconsumed stanzas does not.
  return pending_.size() - cut_ <= kMaxPending;
}

void StreamScanner::TagEnded(size_t gt, int depth_change) {
  // Instructions never reach here, so an XML declaration before the header is not taken as the
  // header.
  if (awaiting_header_) {
    // The first tag is the stream header; what follows is counted from the stream root.
    awaiting_header_ = false;
    depth_ = 0;
    cut_ = gt + 1;
    return;
  }
  depth_ += depth_change;
  // Back at the stream root, the stanzas before this '>' are complete and the cut moves past it.
  if (depth_ == 0) {
    cut_ = gt + 1;
  } else if (depth_ < 0) {
    // The server's `</stream:stream>`: stop before it, so the stanzas ahead of it survive.
    ended_ = true;
    // Searching back from gt finds the '<' of this end tag, the last '<' at or before it.
    cut_ = pending_.rfind('<', gt);
  }
}

void StreamScanner::ConsumeComplete() {
  // Erasing invalidates any view from CompleteText, so this comes after that view is used.
  // scanned_ moves back by the bytes dropped so it stays on the same byte.
  if (cut_ == 0) return;
  size_t drop = cut_;
  if (!ended_ && depth_ == 0 && state_ == State::Text) {
    while (drop < pending_.size() && IsBlank(pending_[drop])) ++drop;
  }
  pending_.erase(0, drop);
  // One big stanza (a roster answer) must not keep its buffer for the rest of the session.
  if (pending_.capacity() > 65536 && pending_.size() < pending_.capacity() / 4) {
    pending_.shrink_to_fit();
  }
  scanned_ = scanned_ > drop ? scanned_ - drop : 0;
  cut_ = 0;
}

bool StanzaComplete(std::string_view pending, bool awaiting_header) {
  // Runs a throwaway scanner over the text without its trailing blanks and compares the cut with
  // that length. Not awaiting the header, "<iq/>  " trims to 5 bytes and the empty tag cuts at 5,
  // so the result is true; "<a><b/>" stays at depth 1 with the cut at 0, so it is false.
  size_t end = pending.size();
  while (end > 0 && IsBlank(pending[end - 1])) --end;
  if (end == 0) return false;
  StreamScanner scanner(awaiting_header);
  scanner.Append(pending.substr(0, end));
  return scanner.CompleteText().size() == end;
}

// ---- StreamReader ----

void StreamReader::Restart() {
  scanner_.Restart();
  header_seen_ = false;
  state_ = TParseState();
  status_ = Status::Open;
  error_.clear();
}

StreamReader::Status StreamReader::Fail(std::string reason) {
  error_ = std::move(reason);
  status_ = Status::Failed;
  return status_;
}

StreamReader::Status StreamReader::Feed(std::string_view bytes, Sink& sink) {
  // The order matters: the overflow and non-XML checks come before any parse, and the raw text
  // goes to the sink before ConsumeComplete erases the bytes it views. The first complete text,
  // while no root exists, is the stream header, whose start tag ParseXML makes the root and leaves
  // current.
  if (status_ != Status::Open) return status_;
  if (!scanner_.Append(bytes)) {
    // kMaxPending >> 20 gives the limit in MiB, which is 16.
    return Fail("inbound stanza larger than " + std::to_string(StreamScanner::kMaxPending >> 20) +
                " MiB");
  }
  if (scanner_.NotXml()) {
    // At most 40 bytes are quoted, and control bytes below 0x20 are turned into spaces.
    std::string start(scanner_.Pending().substr(0, 40));
    for (char& c : start) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return Fail("text instead of a stream header: \"" + start + "\"");
  }
  std::string_view text = scanner_.CompleteText();
  if (!text.empty()) {
    bool header = !state_.root;
    if (!ParseXML(state_, text)) {
      // The stanzas completed before the fault are the server's word all the same.
      if (!header && state_.root) {
        auto done = state_.root->ReleaseChildren();
        if (state_.current != state_.root.get() && !done.empty()) done.pop_back();
        for (auto& stanza : done) sink.OnStanza(std::move(stanza));
      }
      return Fail(state_.error);
    }
    sink.OnRawText(text);
    scanner_.ConsumeComplete();
    if (header) {
      // A header sent as an empty-element tag, or closed in the same text, leaves current away
      // from the root and fails here.
      if (!state_.root || state_.current != state_.root.get()) return Fail("no stream header");
      if (!sink.OnHeader(*state_.root)) return Fail("stream header refused");
      header_seen_ = true;
    }
    // Between stanzas current must be the root again; each released child, with its parent
    // cleared, goes to the sink in document order.
    if (state_.current && state_.current == state_.root.get()) {
      for (auto& stanza : state_.root->ReleaseChildren()) sink.OnStanza(std::move(stanza));
    } else {
      return Fail("stream left inside an element");
    }
  }
  // The scanner's cut stopped before </stream:stream>, so the parser never sees it; the root is
  // freed here instead.
  if (scanner_.StreamEnded()) {
    state_ = TParseState();
    status_ = Status::Ended;
  }
  return status_;
}

}  // namespace quillet::xml
