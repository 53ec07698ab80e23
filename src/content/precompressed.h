// Precompressed siblings of static files: file.br and file.gz.
#pragma once

#include <string_view>

#include "content/routing.h"
#include "platform/file.h"

namespace halbek {

// Whether an Accept-Encoding value takes coding: named with a q above 0, or
// covered by "*" with a q above 0 and not named at all ("x-gzip" names gzip).
bool AcceptsCoding(std::string_view acceptEncoding, std::string_view coding);

struct Precompressed {
  bool hasSibling = false;              // the answer for the file varies with Accept-Encoding
  std::string_view coding;              // the sibling's coding when it is sent; empty: the file
};

// With Precompressed On, for a GET or HEAD with a version: looks for the
// regular siblings path.br and path.gz that are not older than the file
// (original). When the request takes the coding of one (br first), it is
// opened into sibling with its attributes.
Precompressed FindPrecompressed(const Request& request, const char* path,
                                const FileAttributes& original, File& sibling,
                                FileAttributes& siblingAttributes);

}  // namespace halbek
