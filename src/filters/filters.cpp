// Loads the filter libraries named with AddFilter and lists what they ask for.
// No notification is ever delivered: HttpFilterProc is only looked up.
#include "filters/filters.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "filters/filter_api.h"
#include "platform/console.h"

namespace halbek {
namespace {

// One notification bit and the line printed when a filter's flags contain it.
struct NotificationLine {
  std::uint32_t flag;
  std::string_view line;
};

// Printing order. Two names share 0x20000, so that bit prints two lines.
constexpr std::array<NotificationLine, 16> kNotificationLines{{
    {SF_NOTIFY_SECURE_PORT, "SF_NOTIFY_SECURE_PORT\r\n"},
    {SF_NOTIFY_NONSECURE_PORT, "SF_NOTIFY_NONSECURE_PORT\r\n"},
    {SF_NOTIFY_ORDER_DEFAULT, "SF_NOTIFY_ORDER_DEFAULT\r\n"},
    {SF_NOTIFY_ORDER_LOW, "SF_NOTIFY_ORDER_LOW\r\n"},
    {SF_NOTIFY_ORDER_MEDIUM, "SF_NOTIFY_ORDER_MEDIUM\r\n"},
    {SF_NOTIFY_ORDER_HIGH, "SF_NOTIFY_ORDER_HIGH\r\n"},
    {SF_NOTIFY_READ_RAW_DATA, "SF_NOTIFY_READ_RAW_DATA\r\n"},
    {SF_NOTIFY_PREPROC_HEADERS, "SF_NOTIFY_PREPROC_HEADERS\r\n"},
    {SF_NOTIFY_URL_MAP, "SF_NOTIFY_URL_MAP\r\n"},
    {SF_NOTIFY_AUTHENTICATION, "SF_NOTIFY_AUTHENTICATION\r\n"},
    {SF_NOTIFY_ACCESS_DENIED, "SF_NOTIFY_ACCESS_DENIED\r\n"},
    {SF_NOTIFY_SEND_RESPONSE, "SF_NOTIFY_SEND_RESPONSE\r\n"},
    {SF_NOTIFY_SEND_RAW_DATA, "SF_NOTIFY_SEND_RAW_DATA\r\n"},
    {SF_NOTIFY_END_OF_REQUEST, "SF_NOTIFY_END_OF_REQUEST\r\n"},
    {SF_NOTIFY_LOG, "SF_NOTIFY_LOG\r\n"},
    {SF_NOTIFY_END_OF_NET_SESSION, "SF_NOTIFY_END_OF_NET_SESSION\r\n"},
}};

// Each entry is tested on its own, in table order, so bits with no entry print nothing.
void PrintNotifications(std::uint32_t flags) {
  for (const NotificationLine& entry : kNotificationLines) {
    if (flags & entry.flag) ConsoleWrite(entry.line);
  }
}

}  // namespace

// Each step that fails writes its own numbered message and returns 0. httpFilterProc is already
// set when GetFilterVersion fails.
int LoadFilter(FilterEntry& entry) {
  ConsolePrintf("%s\r\n", entry.libraryPath.c_str());
  if (entry.module.Load(entry.libraryPath.c_str()) != 0) {
    ConsoleWrite("Could not load filter1");
    return 0;
  }
  auto getFilterVersion =
      reinterpret_cast<GetFilterVersionFunction>(entry.module.Symbol("GetFilterVersion"));
  if (getFilterVersion == nullptr) {
    ConsoleWrite("Could not load filter2");
    return 0;
  }
  entry.httpFilterProc = entry.module.Symbol("HttpFilterProc");
  if (entry.httpFilterProc == nullptr) {
    ConsoleWrite("Could not load filter3");
    return 0;
  }

  // Zero-filled, so the description and flags read as empty if the filter leaves them. The
  // server's version is set before the call so that the filter can read it.
  HTTP_FILTER_VERSION version{};
  version.dwServerFilterVersion = HALBEK_FILTER_SERVER_VERSION;
  // Only a result of exactly 1 is success; any other value fails.
  if (getFilterVersion(&version) != 1) {
    ConsoleWrite("Could not load filter4");
    return 0;
  }
  // The filter owns the description text; never trust it to be terminated.
  version.lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';

  ConsoleWrite(".");
  ConsolePrintf("%s\r\n", version.lpszFilterDesc);
  PrintNotifications(version.dwFlags);
  // The flags are kept as the filter returned them, order bits included.
  entry.notifyFlags = version.dwFlags;
  return 1;
}

// With no filters it returns 0 and prints nothing. It stops at the first failure, so no later
// entry is loaded, and the closing line is printed either way.
int LoadFilters(ServerConfig& config) {
  if (config.filters.empty()) return 0;
  ConsoleWrite("Loding Filters\r\n");
  int result = 0;
  for (FilterEntry& entry : config.filters) {
    if (LoadFilter(entry) == 0) {
      result = -1;
      break;
    }
  }
  ConsoleWrite("\r\n");
  return result;
}

}  // namespace halbek
