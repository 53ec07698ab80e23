// How long each coding takes at the level the server uses, on 100 KB and
// 1 KB pages of two kinds of HTML (a listing, and prose), with a context reused as a worker reuses it.
// Prints microseconds per page and the compressed size. Not a test.
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "http/compress_stream.h"

namespace {

// A listing: the same markup on every line, names and sizes varying.
std::string ListingText(std::size_t size) {
  std::string text = "<!DOCTYPE html>\n<html><head><title>Index of /docs/</title></head><body><ul>\n";
  unsigned state = 1;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += "<li class=\"entry\"><a href=\"/docs/item" + std::to_string(state % 977) + ".html\">Item " +
            std::to_string(state >> 20) + "</a> <span class=\"size\">" + std::to_string(state % 65536) +
            " bytes</span></li>\n";
  }
  text.resize(size);
  return text;
}

// Markup around prose: paragraphs and links of words drawn at random from a
// small vocabulary, about as repetitive as a real page.
std::string ProseText(std::size_t size) {
  static const char* const kWords[] = {
      "the", "server", "file", "request", "answer", "client", "worker", "configuration", "directory", "listing",
      "static", "program", "time", "bytes", "header", "value", "block", "host", "name", "port", "access", "log",
      "error", "page", "link", "index", "of", "and", "to", "a", "in", "is", "for", "with", "on", "by", "each",
      "every", "one", "two", "new", "old", "first", "last", "open", "close", "read", "write", "send", "wait"};
  constexpr unsigned kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  std::string text =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Notes</title>"
      "<link rel=\"stylesheet\" href=\"/style.css\"></head><body><main>\n";
  unsigned state = 1;
  auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 16; };
  while (text.size() < size) {
    text += next() % 4 == 0 ? "<h2 id=\"s" + std::to_string(next() % 1000) + "\">" : std::string("<p>");
    const unsigned words = 8 + next() % 40;
    for (unsigned w = 0; w < words; ++w) {
      if (next() % 12 == 0) {
        text += "<a href=\"/docs/";
        text += kWords[next() % kWordCount];
        text += ".html\">";
        text += kWords[next() % kWordCount];
        text += "</a> ";
      } else {
        text += kWords[next() % kWordCount];
        text += w + 1 == words ? "." : " ";
      }
    }
    text += "</p>\n";
  }
  text.resize(size);
  return text;
}

}  // namespace

int main() {
  using namespace halbek;
  using Clock = std::chrono::steady_clock;
  for (auto [kind, generate] : {std::pair{"listing", &ListingText}, std::pair{"prose", &ProseText}}) {
    for (std::size_t size : {std::size_t{100 * 1024}, std::size_t{1024}}) {
      const std::string text = generate(size);
      const int rounds = size > 10000 ? 300 : 20000;
      for (ContentCoding coding : {ContentCoding::Zstd, ContentCoding::Brotli, ContentCoding::Gzip}) {
        Compressor& compressor = Compressor::ForThread(coding);
        std::string out;
        out.reserve(size * 2);
        const auto start = Clock::now();
        for (int round = 0; round < rounds; ++round) {
          out.clear();
          compressor.Begin(size);
          compressor.Write(text, CompressFlush::Finish, out);
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
        std::printf("%-7s %-4s %6zu bytes: %8.1f us, %6zu bytes (%.1f %%)\n", kind,
                    std::string(CodingName(coding)).c_str(), size, us, out.size(),
                    100.0 * static_cast<double>(out.size()) / static_cast<double>(size));
      }
    }
  }
  return 0;
}
