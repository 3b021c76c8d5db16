// The settings page document, embedded at build time from page/index.html.
#pragma once

#include <cstddef>

namespace quillora::server {

// The page's bytes (kPageHTMLSize of them, then a terminating zero).
extern const char kPageHTML[];
extern const size_t kPageHTMLSize;

}  // namespace quillora::server
