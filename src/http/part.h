#pragma once

// The net part's table (module/part.h): libcurl and OpenSSL's TLS are
// mapped only by a run that sends a request.

#include <memory>

#include "http/default_client.h"
#include "http/http.h"

namespace tolvane::http {

// The implementation in the part's library (client_factory.cpp), reached
// through the table by `DefaultHttpClientFactory`.
namespace impl {
// A factory of requests on the run's one libcurl client.
std::unique_ptr<HttpClientFactory> make_client_factory(const Limits& limits);
}  // namespace impl

struct NetPart {
  decltype(&impl::make_client_factory) make_client_factory;
};

}  // namespace tolvane::http
