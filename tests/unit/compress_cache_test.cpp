/*
 * Tests a disk cache of compressed copies of site files. Acquire makes or finds a copy in zstd or
 * gzip and opens it, Find only opens one already there, and Open scans the directory on start.
 * Each test gets a fresh temporary root holding a site directory, writes files there, and feeds
 * their File and attributes to the cache. The copies are then decoded with zlib or zstd and
 * compared with the original text. The cases cover reuse across cache objects, changed files, a
 * byte bound with least-recently-used removal, refused copies, concurrent makers, stale
 * temporaries and coded entity tags.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "content/compress_cache.h"

namespace halbek {
namespace {

namespace fs = std::filesystem;

std::string Decode(ContentCoding coding, const std::string& packed) {
  std::string out;
  char buffer[4096];
  if (coding == ContentCoding::Gzip) {
    z_stream zlib{};
    // A window of 15 + 16 makes zlib expect a gzip header and trailer rather than a raw zlib
    // stream.
    inflateInit2(&zlib, 15 + 16);
    zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zlib.avail_in = static_cast<uInt>(packed.size());
    int result = Z_OK;
    do {
      zlib.next_out = reinterpret_cast<Bytef*>(buffer);
      zlib.avail_out = sizeof(buffer);
      result = inflate(&zlib, Z_NO_FLUSH);
      // The bytes written this round are the buffer's size less what inflate left free.
      out.append(buffer, sizeof(buffer) - zlib.avail_out);
    } while (result == Z_OK);
    inflateEnd(&zlib);
    // Only Z_STREAM_END means the whole stream was read. A truncated or broken copy yields a
    // marker that never equals the page text.
    return result == Z_STREAM_END ? out : "(not a whole gzip stream)";
  }
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  // Starts nonzero so that an empty copy, which skips the loop, is reported as not a whole frame.
  std::size_t left = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer outBuffer{buffer, sizeof(buffer), 0};
    left = ZSTD_decompressStream(context, &outBuffer, &in);
    // On an error, left keeps the error code, which is nonzero, so the marker is returned.
    if (ZSTD_isError(left)) break;
    out.append(buffer, outBuffer.pos);
  }
  ZSTD_freeDCtx(context);
  return left == 0 ? out : "(not a whole zstd frame)";
}

std::string ReadAll(File& file) {
  std::string text;
  char buffer[4096];
  // Reads until Read returns zero or a negative value.
  for (long got; (got = file.Read(buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Numbered paragraphs, marked by mark so two pages of one size differ, cut to exactly size bytes.
// The text repeats enough to compress well.
std::string PageText(std::size_t size, char mark) {
  std::string text;
  while (text.size() < size) text += std::string("<p class=\"x\">paragraph ") + mark + std::to_string(text.size()) + "</p>\n";
  text.resize(size);
  return text;
}

class CompressCacheTest : public ::testing::Test {
 protected:
  CompressCacheTest() {
    char path[] = "/tmp/halbek-compress-cache-XXXXXX";
    // mkdtemp fills in the XXXXXX of the local array, and root_ copies the name before the array
    // goes away.
    root_ = mkdtemp(path);
    fs::create_directories(root_ + "/site");
  }
  // Removes the whole tree, cache directory included.
  ~CompressCacheTest() override { fs::remove_all(root_); }
  // (The cache's directory lies two levels down: Open makes both.)

  std::string Cache() const { return root_ + "/cache/compressed"; }
  // Overwrites any file of that name and returns its full path.
  std::string WriteSite(const std::string& name, const std::string& text) {
    const std::string path = root_ + "/site/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    return path;
  }
  // Everything in the cache directory, by name.
  std::vector<std::string> CacheNames() const {
    std::vector<std::string> names;
    // directory_iterator gives no order, hence the sort before comparing lists.
    for (const auto& entry : fs::directory_iterator(Cache())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Acquires path's copy in coding; its decoded content goes to *content.
  CompressCache::Result Get(CompressCache& cache, const std::string& path, ContentCoding coding,
                            std::string* content = nullptr) {
    File source;
    EXPECT_EQ(source.OpenRead(path.c_str()), 0) << path;
    FileAttributes attributes;
    source.GetAttributes(attributes);
    File copy;
    // The source is opened and its attributes read here, so Acquire sees what the file holds now.
    // The copy is open only when a copy can be served.
    const CompressCache::Result result = cache.Acquire(path.c_str(), source, attributes, coding, copy);
    if (content != nullptr) *content = copy.IsOpen() ? Decode(coding, ReadAll(copy)) : "(no copy)";
    return result;
  }

  std::string root_;
};

using Result = CompressCache::Result;

// First use of each coding makes a copy and the second finds it. That gives two copies, together
// smaller than the 20000-byte page.
TEST_F(CompressCacheTest, MakesACopyOnceAndFindsItAfter) {
  CompressCache cache(Cache(), 1 << 20);
  ASSERT_EQ(cache.Open(), 0);
  const std::string text = PageText(20000, 'a');
  const std::string path = WriteSite("page.html", text);
  for (ContentCoding coding : {ContentCoding::Zstd, ContentCoding::Gzip}) {
    std::string content;
    EXPECT_EQ(Get(cache, path, coding, &content), Result::Made);
    EXPECT_TRUE(content == text) << CodingName(coding) << ": copy decodes to " << content.size() << " bytes";
    EXPECT_EQ(Get(cache, path, coding, &content), Result::Found);
    EXPECT_TRUE(content == text) << CodingName(coding);
  }
  EXPECT_EQ(cache.Copies(), 2u);
  EXPECT_GT(cache.Bytes(), 0u);
  EXPECT_LT(cache.Bytes(), text.size());
  // A second cache on the directory (a restart, another process) finds them.
  CompressCache again(Cache(), 1 << 20);
  ASSERT_EQ(again.Open(), 0);
  EXPECT_EQ(again.Copies(), 2u);
  EXPECT_EQ(again.Bytes(), cache.Bytes());
  EXPECT_EQ(Get(again, path, ContentCoding::Zstd), Result::Found);
}

TEST_F(CompressCacheTest, ChangedFileIsNeverServedFromItsOldCopy) {
  CompressCache cache(Cache(), 1 << 20);
  ASSERT_EQ(cache.Open(), 0);
  const std::string path = WriteSite("page.html", PageText(5000, 'a'));
  ASSERT_EQ(Get(cache, path, ContentCoding::Zstd), Result::Made);
  // Same size, other content, a later time.
  const std::string changed = PageText(5000, 'b');
  WriteSite("page.html", changed);
  // The fields are access time, then modification time. A later modification time with an
  // unchanged size leaves the cache only the time to tell the content changed.
  struct utimbuf times{1000000000, 2000000000};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
  std::string content;
  EXPECT_EQ(Get(cache, path, ContentCoding::Zstd, &content), Result::Made);
  EXPECT_TRUE(content == changed) << "the copy of the earlier content was served";
}

// Letters at random: text that compresses to about two thirds.
std::string Letters(std::size_t size, unsigned seed) {
  std::string text(size, ' ');
  // A linear congruential generator. Bits from above the low 16, taken mod 26, pick lowercase
  // letters.
  for (char& c : text) c = static_cast<char>('a' + ((seed = seed * 1103515245u + 12345u) >> 16) % 26);
  return text;
}

TEST_F(CompressCacheTest, LeastRecentlyUsedGoFirstPastTheBound) {
  // Copies of about one size; the bound holds eight and a half of them.
  std::vector<std::string> paths;
  for (unsigned file = 0; file < 10; ++file) {
    paths.push_back(WriteSite("f" + std::to_string(file) + ".txt", Letters(2000, file + 1)));
  }
  {
    // A throwaway cache in its own directory makes one copy to learn a copy's size. It is closed
    // before that file is measured.
    CompressCache sizing(root_ + "/sizing", 1 << 20);
    ASSERT_EQ(sizing.Open(), 0);
    ASSERT_EQ(Get(sizing, paths[0], ContentCoding::Zstd), Result::Made);
  }
  const std::uint64_t one = fs::file_size(fs::directory_iterator(root_ + "/sizing")->path());
  // If a copy were 1200 bytes, the bound would be 10200: eight copies (9600) fit and a ninth
  // (10800) does not.
  const std::uint64_t bound = one * 8 + one / 2;
  CompressCache cache(Cache(), bound);
  ASSERT_EQ(cache.Open(), 0);
  for (int file = 0; file < 8; ++file) ASSERT_EQ(Get(cache, paths[file], ContentCoding::Zstd), Result::Made) << file;
  // Using paths[0] again makes it the newest use, so making paths[8] removes paths[1], the oldest.
  EXPECT_EQ(Get(cache, paths[0], ContentCoding::Zstd), Result::Found);  // the first is used again
  ASSERT_EQ(Get(cache, paths[8], ContentCoding::Zstd), Result::Made);   // so the second goes
  EXPECT_EQ(cache.Copies(), 8u);
  EXPECT_EQ(CacheNames().size(), 8u);
  EXPECT_LE(cache.Bytes(), bound);
  EXPECT_EQ(Get(cache, paths[0], ContentCoding::Zstd), Result::Found);
  EXPECT_EQ(Get(cache, paths[2], ContentCoding::Zstd), Result::Found);
  // Use order, oldest first, is now 3, 4, 5, 6, 7, 8, 0, 2. Making paths[1] removes paths[3],
  // which must then be made again and removes paths[4].
  EXPECT_EQ(Get(cache, paths[1], ContentCoding::Zstd), Result::Made);  // made again; the third oldest use goes
  EXPECT_EQ(Get(cache, paths[3], ContentCoding::Zstd), Result::Made);
  // A restart with a smaller bound keeps the newest copies within it.
  CompressCache smaller(Cache(), one * 2 + one / 2);
  ASSERT_EQ(smaller.Open(), 0);
  EXPECT_EQ(smaller.Copies(), 2u);
  EXPECT_EQ(CacheNames().size(), 2u);
}

TEST_F(CompressCacheTest, CopiesThatCannotBeKept) {
  CompressCache cache(Cache(), 64 * 1024);
  ASSERT_EQ(cache.Open(), 0);
  // Incompressible, larger than an eighth of the bound once compressed.
  std::string noise(20000, '\0');
  unsigned state = 7;
  // The top byte of each generator step gives bytes with no pattern. Their compressed size stays
  // near 20000, above 65536 / 8 = 8192.
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  EXPECT_EQ(Get(cache, WriteSite("noise.bin", noise), ContentCoding::Zstd), Result::NotKept);
  // Larger than the bound.
  EXPECT_EQ(Get(cache, WriteSite("big.html", PageText(70000, 'a')), ContentCoding::Gzip), Result::NotKept);
  // Without an identity two files could share a copy.
  const std::string path = WriteSite("page.html", PageText(3000, 'a'));
  File source;
  ASSERT_EQ(source.OpenRead(path.c_str()), 0);
  FileAttributes attributes;
  source.GetAttributes(attributes);
  // An identity of zero is refused.
  attributes.identity = 0;
  File copy;
  EXPECT_EQ(cache.Acquire(path.c_str(), source, attributes, ContentCoding::Zstd, copy), Result::NotKept);
  // Attributes that no longer hold: the file changed since they were seen.
  source.GetAttributes(attributes);
  // Flipping the low bit of the nanoseconds makes the attributes disagree with the open file, and
  // the cache refuses to make a copy.
  attributes.lastWriteNanoseconds ^= 1;
  EXPECT_EQ(cache.Acquire(path.c_str(), source, attributes, ContentCoding::Zstd, copy), Result::NotKept);
  // None of the refusals leaves a file or counts any bytes.
  EXPECT_TRUE(CacheNames().empty());
  EXPECT_EQ(cache.Bytes(), 0u);
}

// Workers of one cache and caches of other processes making one copy at once:
// every copy served is whole, and no temporary stays behind.
TEST_F(CompressCacheTest, SimultaneousMakersLeaveOneWholeCopy) {
  const std::string text = PageText(400000, 'q');
  const std::string path = WriteSite("page.html", text);
  for (int round = 0; round < 5; ++round) {
    // Each round starts from an empty directory, so all four workers race to make the copy.
    fs::remove_all(Cache());
    CompressCache shared(Cache(), 64 << 20);
    // Two objects on one directory stand for two processes. Even workers use shared and odd ones
    // use other.
    CompressCache other(Cache(), 64 << 20);
    ASSERT_EQ(shared.Open(), 0);
    ASSERT_EQ(other.Open(), 0);
    std::atomic<int> wrong{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> threads;
    for (int worker = 0; worker < 4; ++worker) {
      threads.emplace_back([&, worker] {
        std::string content;
        const Result result = Get(worker % 2 == 0 ? shared : other, path, ContentCoding::Gzip, &content);
        // Busy is allowed and counted apart, up to two of the four. Any other result, or content
        // that differs from the text, is wrong.
        if (result == Result::Busy) {
          ++busy;
        } else if ((result != Result::Made && result != Result::Found) || content != text) {
          ++wrong;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    EXPECT_LE(busy.load(), 2) << "round " << round;
    // Exactly one file remains: the copy, with no temporaries.
    EXPECT_EQ(CacheNames().size(), 1u) << "round " << round;
  }
}

TEST_F(CompressCacheTest, OpenRemovesOnlyItsOwnStaleTemporaries) {
  fs::create_directories(Cache());
  // A name of the form the cache gives its copies, so Open counts it as a copy of 16 bytes.
  const std::string copy = Cache() + "/1f-10-5f5e100.0.zst";
  const std::string stale = copy + ".123.tmp";
  const std::string young = copy + ".124.tmp";
  const std::string foreign = Cache() + "/index.html";
  const std::string foreignTmp = Cache() + "/notes.123.tmp";
  // Every file gets the same 16 bytes.
  for (const std::string& file : {copy, stale, young, foreign, foreignTmp}) {
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fputs("0123456789abcdef", f);
    std::fclose(f);
  }
  struct utimbuf old{1000000000, 1000000000};
  // Only stale and foreignTmp are made old; young keeps the current time.
  ASSERT_EQ(utime(stale.c_str(), &old), 0);
  ASSERT_EQ(utime(foreignTmp.c_str(), &old), 0);
  CompressCache cache(Cache(), 1 << 20);
  ASSERT_EQ(cache.Open(), 0);
  // Only the old temporary that belongs to a copy is removed. The young one, and files whose names
  // are not the cache's, stay even when old and ending in .tmp.
  EXPECT_EQ(CacheNames(), (std::vector<std::string>{"1f-10-5f5e100.0.zst", "1f-10-5f5e100.0.zst.124.tmp",
                                                    "index.html", "notes.123.tmp"}));
  EXPECT_EQ(cache.Copies(), 1u);
  EXPECT_EQ(cache.Bytes(), 16u);
  // A cache whose directory cannot be made says so.
  CompressCache blocked(foreign + "/cache/deeper", 1 << 20);
  EXPECT_NE(blocked.Open(), 0);
}

TEST_F(CompressCacheTest, FindOpensOnlyACopyThatIsThere) {
  CompressCache cache(Cache(), 1 << 20);
  ASSERT_EQ(cache.Open(), 0);
  const std::string text = PageText(9000, 'f');
  const std::string path = WriteSite("found.html", text);
  File source;
  ASSERT_EQ(source.OpenRead(path.c_str()), 0);
  FileAttributes attributes;
  ASSERT_TRUE(source.GetAttributes(attributes));
  File copy;
  // Before any Acquire, Find fails and creates nothing.
  EXPECT_FALSE(cache.Find(attributes, ContentCoding::Gzip, copy));
  EXPECT_EQ(cache.Copies(), 0u);  // a look makes nothing
  EXPECT_EQ(Get(cache, path, ContentCoding::Gzip), Result::Made);
  ASSERT_TRUE(cache.Find(attributes, ContentCoding::Gzip, copy));
  EXPECT_TRUE(Decode(ContentCoding::Gzip, ReadAll(copy)) == text);
  File other;
  // Only a gzip copy was made, so a zstd Find fails.
  EXPECT_FALSE(cache.Find(attributes, ContentCoding::Zstd, other));
}

TEST(CodedEntityTagTest, CodingNameBeforeTheClosingQuote) {
  char out[kCodedEntityTagSize];
  FileAttributes attributes;
  // All-ones attributes give the widest tag FormatEntityTag can write, testing that
  // kCodedEntityTagSize still has room.
  attributes.identity = ~0ull;
  attributes.size = ~0ull;
  attributes.lastWriteTime = -1;
  attributes.lastWriteNanoseconds = ~0u;
  char tag[kEntityTagSize];
  const std::size_t length = FormatEntityTag(attributes, tag);
  // Five is the length of "-zstd", which goes in before the closing quote; identity leaves the tag
  // unchanged.
  ASSERT_EQ(FormatCodedEntityTag({tag, length}, ContentCoding::Zstd, out), length + 5);
  EXPECT_EQ(std::string(out), std::string(tag, length - 1) + "-zstd\"");
  FormatCodedEntityTag("\"1-2-3.0\"", ContentCoding::Brotli, out);
  EXPECT_STREQ(out, "\"1-2-3.0-br\"");
  FormatCodedEntityTag("\"1-2-3.0\"", ContentCoding::Gzip, out);
  EXPECT_STREQ(out, "\"1-2-3.0-gzip\"");
  FormatCodedEntityTag("\"1-2-3.0\"", ContentCoding::Identity, out);
  EXPECT_STREQ(out, "\"1-2-3.0\"");
  // The coded tag is one If-None-Match can name, and the file's own is not it.
  EXPECT_TRUE(EntityTagListMatches("\"x\", \"1-2-3.0-gzip\"", "\"1-2-3.0-gzip\""));
  // Tags are matched whole, so a file's own tag does not match its coded one.
  EXPECT_FALSE(EntityTagListMatches("\"1-2-3.0\"", "\"1-2-3.0-gzip\""));
}

}  // namespace
}  // namespace halbek
