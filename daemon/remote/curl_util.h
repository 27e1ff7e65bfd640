// What the phone link's two HTTP clients (push wake-ups and the proxy to
// local ports) share of libcurl: the one global initialisation, owned
// handles, and a transfer that ends when its owner is told to stop.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace lumvane {

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// A handle set up as both clients want it: no signals (it runs on tasks of
// its own), the given protocols only, no redirects followed, no headers of
// libcurl's own beyond the request line and Host ("Accept" and "Expect"
// are removed through the header list from curlBaseHeaders), and the transfer aborted once *stop is set.
CurlEasy curlHandle(const char* protocols, const std::atomic<bool>* stop);
// A header list that removes libcurl's own "Accept", "Expect" and (for a
// request with a body) "Content-Type", except those named in given (lower
// case), which the caller sets itself.
CurlSlist curlBaseHeaders(const std::vector<std::string>& given = {});
// Appends one header line; false when libcurl could not take it.
bool curlAddHeader(CurlSlist& list, const std::string& line);

}  // namespace lumvane
