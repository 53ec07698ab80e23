#include "content/listing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <string>
#include <vector>

#include "config/ascii.h"
#include "config/config.h"
#include "config/mime_types.h"
#include "http/compress_answer.h"
#include "http/date.h"
#include "http/exchange.h"
#include "http/http1_writer.h"
#include "http/response_model.h"
#include "http/percent.h"
#include "http/send.h"
#include "platform/directory.h"
#include "platform/format.h"

namespace halbek {
namespace {

constexpr std::size_t kListingLineSize = 4098;


struct FileIcon {
  std::string_view extension;  // from the last '.', compared whole
  std::string_view icon;
  std::string_view alt;
};

constexpr std::array<FileIcon, 13> kFileIcons = {{
    {".gif", "image2.gif", "IMG"},
    {".jpg", "image3.gif", "IMG"},
    {".png", "image1.gif", "IMG"},
    {".txt", "text.gif", "TEXT"},
    {".htm", "layout.gif", "HTML"},
    {".html", "layout.gif", "HTML"},
    {".php", "p.gif", "PHP"},
    {".pl", "p.gif", "PERL"},
    {".shtml", "script.gif", "SSI"},
    {".js", "script.gif", "JS"},
    {".exe", "binary.gif", "EXE"},
    {".zip", "compressed.gif", "ZIP"},
    {".tar", "compressed.gif", "TAR"},
}};

// Builds one piece of the page in a fixed buffer. A piece that outgrows the
// buffer goes out in more than one send rather than being cut.
class PageWriter {
 public:
  explicit PageWriter(Connection& connection) : connection_(connection) {}

  void Append(std::string_view text) {
    while (!failed_ && !text.empty()) {
      if (length_ == buffer_.size()) Flush();
      const std::size_t room = std::min(buffer_.size() - length_, text.size());
      std::memcpy(buffer_.data() + length_, text.data(), room);
      length_ += room;
      text.remove_prefix(room);
    }
  }
  // Names go into the page as text, never as markup.
  void AppendEscaped(std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::string_view entity;
      switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        default: continue;
      }
      Append(text.substr(start, i - start));
      Append(entity);
      start = i + 1;
    }
    Append(text.substr(start));
  }
  // Links are percent-encoded: every listed name can be fetched.
  void AppendHref(std::string_view uri, std::string_view name) {
    href_.clear();
    AppendEncodedPath(href_, uri);
    AppendEncodedPath(href_, name);
    Append(href_);
  }
  void AppendNumber(long long number) {
    char digits[24];
    const int length = FormatText(digits, sizeof digits, "%lld", number);
    Append({digits, static_cast<std::size_t>(length)});
  }
  // What is built goes through coded from now on (the head has gone to it
  // as its prefix).
  void CompressWith(CodedBody& coded) { coded_ = &coded; }
  // Sends what was built; false when the send failed (now or before).
  bool Flush() {
    if (!failed_ && length_ > 0 && coded_ != nullptr) {
      failed_ = !coded_->Write({buffer_.data(), length_}, CompressFlush::None);
    } else if (!failed_ && length_ > 0) {
      if (SendResponseBytes(connection_, buffer_.data(), length_) <= 0) {
        failed_ = true;
      } else {
        sent_ += static_cast<long long>(length_);
      }
    }
    length_ = 0;
    return !failed_;
  }
  std::size_t Buffered() const { return length_; }
  long long Sent() const { return sent_; }

 private:
  Connection& connection_;
  CodedBody* coded_ = nullptr;
  std::string href_;
  std::array<char, kListingLineSize> buffer_;
  std::size_t length_ = 0;
  long long sent_ = 0;
  bool failed_ = false;
};

void AppendDirectoryRow(PageWriter& page, std::string_view uri, std::string_view name) {
  if (EqualsIgnoreCase(name, "..")) {
    page.Append("<IMG SRC=\"/icons/back.gif\" ALT=\"[DIR]\"> <a href=\"");
    page.AppendHref(uri, "..");
    page.Append("/\">Parent Directory</a><br>\r\n");
    return;
  }
  page.Append("<IMG SRC=\"/icons/folder.gif\" ALT=\"[DIR]\"> <a href=\"");
  page.AppendHref(uri, name);
  page.Append("/\">");
  page.AppendEscaped(name);
  page.Append("</a><br>\r\n");
}

void AppendFileRow(PageWriter& page, std::string_view uri, const DirEntry& entry) {
  const std::string_view name(entry.name);
  std::string_view icon = "generic.gif";
  std::string_view alt = "IMG";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    if (EqualsIgnoreCase(name, "readme")) icon = "alert.red.gif";
  } else {
    const std::string_view extension = name.substr(dot);
    alt = extension;  // an unknown extension names itself
    for (const FileIcon& known : kFileIcons) {
      if (EqualsIgnoreCase(extension, known.extension)) {
        icon = known.icon;
        alt = known.alt;
        break;
      }
    }
  }
  page.Append("<IMG SRC=\"/icons/");
  page.Append(icon);
  page.Append("\" ALT=\"[");
  page.AppendEscaped(alt);
  page.Append("]\"> <a href=\"");
  page.AppendHref(uri, name);
  page.Append("\">");
  page.AppendEscaped(name);
  page.Append("</a> - ");
  page.AppendNumber(static_cast<long long>(entry.attributes.size));
  page.Append(" <br>\r\n");
}

// An entry the server never serves is not listed: read-only, hidden and
// system entries, and any whose name holds the access file's name.
bool IsListed(const DirEntry& entry) {
  const FileAttributes& attributes = entry.attributes;
  if (attributes.readOnly || attributes.hidden || attributes.system || entry.encrypted) return false;
  const std::string& accessFileName = Config().accessFileName;
  return accessFileName.empty() || entry.name.find(accessFileName) == std::string::npos;
}

// Rows in byte order of the names, the parent directory first.
void SendListingRows(PageWriter& page, std::string_view uri, const char* directory) {
  std::vector<DirEntry> entries;
  {
    DirSearch search;
    DirEntry entry;
    // The first entry is the directory's own ".".
    if (!search.First(directory, entry)) return;
    while (search.Next(entry)) {
      if (IsListed(entry)) entries.push_back(entry);
    }
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    const bool aParent = a.name == "..";
    const bool bParent = b.name == "..";
    if (aParent != bParent) return aParent;
    return a.name < b.name;  // compares bytes as unsigned
  });
  for (const DirEntry& entry : entries) {
    if (entry.attributes.directory) {
      AppendDirectoryRow(page, uri, entry.name);
    } else {
      AppendFileRow(page, uri, entry);
    }
    if (!page.Flush()) return;
  }
  page.Append("<hr><ADDRESS>");
  page.Append(kServerName);
  page.Append("</ADDRESS></BODY></HTML>\r\n");
  page.Flush();
}

void SendListingPage(PageWriter& page, std::string_view uri, const char* directory) {
  page.Append("<HTML><HEAD><TITLE>Index of ");
  page.AppendEscaped(uri);
  page.Append("</TITLE></HEAD><BODY>\r\n<H1>Index of ");
  page.AppendEscaped(uri);
  page.Append("</H1><hr>\r\n");
  if (page.Flush()) SendListingRows(page, uri, directory);
}

}  // namespace

void SendDirectoryListing(Connection& connection, MappedPath& mappedPath) {
  // The page has no length: closing the connection ends it.
  connection.requestsLeft = 1;
  // Search the directory that holds the mapped path.
  char* slash = std::strrchr(mappedPath.data(), '/');
  if (slash != nullptr) slash[1] = '\0';
  const char* directory = slash != nullptr ? mappedPath.data() : ".";

  char date[kDateTextSize] = {};
  FormatHttpDate(date);
  // "text/html" and the charset DefaultCharset adds to it.
  char contentType[kContentTypeSize + kFieldSize + 16];
  const std::string_view charset = CharsetFor("text/html");
  int typeLength = 0;
  if (charset.empty()) {
    typeLength = FormatText(contentType, sizeof contentType, "text/html");
  } else {
    typeLength = FormatText(contentType, sizeof contentType, "text/html; charset=%.*s",
                            static_cast<int>(charset.size()), charset.data());
  }
  ResponseFields fields;
  Response response(fields);
  // The one answer of the server whose status line reads HTTP/1.0: the page
  // has no length, and the connection's end ends it.
  response.http10 = true;
  response.headWithoutVersion = true;
  response.body = BodySource::Produced(BodyKind::kStream, -1);
  response.Add("Server", kServerName);
  response.Add("Date", date);
  response.Add("Content-type", {contentType, static_cast<std::size_t>(typeLength)});
  CompressChoice choice = ChooseCompression(connection, "text/html", -1);
  if ((connection.request.accessFlags & ACCESS_NOCOMPRESS) != 0) choice = {};
  const bool coded = choice.coding != ContentCoding::Identity;
  if (coded) response.Add("Content-Encoding", CodingName(choice.coding));
  if (choice.varies) response.Add("Vary", kVaryAcceptEncoding);
  response.Add("Connection", {}, FieldRole::kConnection);
  PageWriter page(connection);
  // On a stream its session writes the head: the plan has none.
  const Http1Plan plan = PlanAnswer(connection, response);
  char head[kListingLineSize];
  const std::size_t headSize = WriteHttp1Head(response, plan, head, sizeof head);
  if (headSize == kHttp1HeadTooLarge) return;  // cannot be: every part is bounded
  if (coded && plan.body) {
    CodedBody coder(connection, Compressor::ForThread(choice.coding), plan.framing);
    bool whole = coder.Begin(0);
    if (whole) {
      coder.Prefix({head, headSize});
      page.CompressWith(coder);
      SendListingPage(page, connection.uri, directory);
      whole = coder.Finish();
    }
    // A stream whose page broke off is reset: its client must not take it whole.
    if (!whole && connection.exchange != nullptr) connection.exchange->cut = true;
    return;
  }
  page.Append({head, headSize});
  const bool body = plan.body;
  const auto headBytes = static_cast<long long>(page.Buffered());
  if (!body) {
    page.Flush();
    return;
  }
  SendListingPage(page, connection.uri, directory);
  // The log counts the page, not its head.
  connection.request.bytesSent += std::max(page.Sent() - headBytes, 0LL);
}

}  // namespace halbek
