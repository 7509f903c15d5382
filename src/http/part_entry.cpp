// The network library's entry point: the HTTP client on libcurl.

#include "http/default_client.h"
#include "http/part.h"

namespace {

const tolvane::http::NetPart PART{
    .make_client_factory = [](const tolvane::http::Limits& limits) -> std::unique_ptr<tolvane::http::HttpClientFactory> {
      return std::make_unique<tolvane::http::DefaultHttpClientFactory>(limits);
    },
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* tolvane_net_module_api() { return &PART; }
