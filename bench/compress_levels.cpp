// How long each coding takes at the level the server uses, on a 100 KB and a
// 1 KB page of HTML-like text, with a context reused as a worker reuses it.
// Prints microseconds per page and the compressed size. Not a test.
#include <chrono>
#include <cstdio>
#include <string>

#include "http/compress_stream.h"

namespace {

std::string PageText(std::size_t size) {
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

}  // namespace

int main() {
  using namespace halbek;
  using Clock = std::chrono::steady_clock;
  for (std::size_t size : {std::size_t{100 * 1024}, std::size_t{1024}}) {
    const std::string text = PageText(size);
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
      std::printf("%-5s %7zu bytes: %9.1f us, %6zu bytes (%.1f %%)\n", std::string(CodingName(coding)).c_str(),
                  size, us, out.size(), 100.0 * static_cast<double>(out.size()) / static_cast<double>(size));
    }
  }
  return 0;
}
