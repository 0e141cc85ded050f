// A small stand-in for the web page until the page itself lands; served with its own length.
#include "engine/runtime/gateway/http_reply.h"

namespace halvoren {

namespace {

constexpr std::string_view kPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Halvoren</title></head>\n"
    "<body><h1>Halvoren</h1><p>The gateway is running. The web page is not part of this build yet; "
    "the APIs are served under /v1/ and /api/.</p></body></html>\n";

}  // namespace

std::string_view index_html() { return kPage; }

}  // namespace halvoren
