#pragma once

// The network library's table (module/parts.h): libcurl and OpenSSL's TLS
// are mapped only by a run that sends a request.

#include <chrono>
#include <memory>

#include "http/http.h"

namespace tolvane::http {

struct NetPart {
  // The client on libcurl (http/default_client.h).
  std::unique_ptr<HttpClientFactory> (*make_client_factory)(std::chrono::seconds stall_limit);
};

}  // namespace tolvane::http
