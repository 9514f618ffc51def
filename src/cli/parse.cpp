// parse FILE: what the connection thread would make of a captured inbound stream.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "cli/commands.h"
#include "cli/json.h"
#include "xml/parser.h"

namespace quillet::cli {

namespace {

using xml::StreamReader;
using xml::TXMLObject;

class JsonLines : public StreamReader::Sink {
 public:
  bool OnHeader(const TXMLObject& root) override {
    // The header is printed without content: the stanzas that came with it follow.
    PrintLine(StanzaLine(root, false, "stream"));
    return true;
  }
  void OnStanza(std::unique_ptr<TXMLObject> stanza) override { PrintLine(StanzaLine(*stanza)); }
};

}  // namespace

int Parse(const std::string& file) {
  std::ifstream in_file;
  std::istream* in = &std::cin;
  if (file != "-") {
    in_file.open(file, std::ios::binary);
    if (!in_file) return Fail("cannot open " + file + ": " + std::strerror(errno));
    in = &in_file;
  }
  StreamReader reader;
  JsonLines sink;
  // Reads of a socket's size, so the file takes the same path as live traffic.
  std::vector<char> buf(16 * 1024);
  while (reader.status() == StreamReader::Status::Open) {
    in->read(buf.data(), std::streamsize(buf.size()));
    std::streamsize got = in->gcount();
    if (got <= 0) break;
    reader.Feed(std::string_view(buf.data(), size_t(got)), sink);
  }
  switch (reader.status()) {
    case StreamReader::Status::Failed:
      return Fail("stream error: " + reader.error());
    case StreamReader::Status::Ended:
      PrintLine("{\"event\":\"stream-end\"}");
      return 0;
    case StreamReader::Status::Open:
      if (!reader.root()) return Fail("no stream header in " + file);
      if (!reader.scanner().Pending().empty()) {
        std::fprintf(stderr, "quillet-cli: %zu bytes of an unfinished stanza at the end\n",
                     reader.scanner().Pending().size());
      }
      return 0;
  }
  return 0;
}

}  // namespace quillet::cli
