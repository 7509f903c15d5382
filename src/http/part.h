#pragma once

// The network library's table (module/parts.h): libcurl and OpenSSL's TLS
// are mapped only by a run that sends a request.

#include <chrono>
#include <memory>

#include "http/default_client.h"
#include "http/http.h"

namespace tolvane::http {

struct NetPart {
  // The client on libcurl (http/default_client.h).
  std::unique_ptr<HttpClientFactory> (*make_client_factory)(const Limits& limits);
};

}  // namespace tolvane::http
