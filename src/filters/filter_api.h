// The filter interface that filter libraries implement, in its published
// layout, so that filter libraries built for that interface load as they are.
// A filter library exports GetFilterVersion and HttpFilterProc with C linkage:
//   FILTER_EXPORT int FILTER_CALL GetFilterVersion(HTTP_FILTER_VERSION* version);
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/library.h"

#ifndef FILTER_EXPORT
#define FILTER_EXPORT extern "C" HALBEK_LIBRARY_EXPORT
#endif
#define FILTER_CALL HALBEK_LIBRARY_CALL

#define SF_MAX_FILTER_DESC_LEN 257

#define SF_NOTIFY_SECURE_PORT 0x00000001
#define SF_NOTIFY_NONSECURE_PORT 0x00000002
#define SF_NOTIFY_READ_RAW_DATA 0x00008000
#define SF_NOTIFY_PREPROC_HEADERS 0x00004000
#define SF_NOTIFY_AUTHENTICATION 0x00002000
#define SF_NOTIFY_URL_MAP 0x00001000
#define SF_NOTIFY_ACCESS_DENIED 0x00000800
#define SF_NOTIFY_SEND_RESPONSE 0x00000040
#define SF_NOTIFY_SEND_RAW_DATA 0x00000400
#define SF_NOTIFY_LOG 0x00000200
#define SF_NOTIFY_END_OF_REQUEST 0x00000080
#define SF_NOTIFY_END_OF_NET_SESSION 0x00000100
#define SF_NOTIFY_ORDER_HIGH 0x00080000
#define SF_NOTIFY_ORDER_MEDIUM 0x00040000
#define SF_NOTIFY_ORDER_LOW 0x00020000
#define SF_NOTIFY_ORDER_DEFAULT SF_NOTIFY_ORDER_LOW

// The version this server announces to filters: major 4, minor 6.
#define HALBEK_FILTER_SERVER_VERSION 0x00040006u

extern "C" {

typedef struct _HTTP_FILTER_VERSION {
  std::uint32_t dwServerFilterVersion;
  std::uint32_t dwFilterVersion;
  char lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
  std::uint32_t dwFlags;
} HTTP_FILTER_VERSION;

// Returns 1 (TRUE) on success.
typedef int(FILTER_CALL* GetFilterVersionFunction)(HTTP_FILTER_VERSION* version);
typedef std::uint32_t(FILTER_CALL* HttpFilterProcFunction)(void* context, std::uint32_t notificationType,
                                                           void* notification);
}

// The published layout: three 32-bit words around the description, with the
// flags aligned after it.
static_assert(offsetof(HTTP_FILTER_VERSION, lpszFilterDesc) == 8);
static_assert(offsetof(HTTP_FILTER_VERSION, dwFlags) == 268);
static_assert(sizeof(HTTP_FILTER_VERSION) == 272);
