#include "daemon/remote/curl_util.h"

#include <mutex>
#include <string_view>

namespace lumvane {

namespace {

int abortWhenStopped(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* stop = static_cast<const std::atomic<bool>*>(p);
  return stop && stop->load() ? 1 : 0;
}

}  // namespace

CurlEasy curlHandle(const char* protocols, const std::atomic<bool>* stop) {
  // curl_global_init is not safe to race with itself or with a first handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlEasy c(curl_easy_init());
  if (!c) return c;
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortWhenStopped);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop));
  return c;
}

CurlSlist curlBaseHeaders(const std::vector<std::string>& given) {
  CurlSlist l;
  // A header name with nothing after the colon removes libcurl's own.
  for (std::string_view name : {"accept", "expect", "content-type"}) {
    bool set = false;
    for (const std::string& g : given) set = set || g == name;
    if (set) continue;
    std::string line(name);
    line[0] = static_cast<char>(line[0] - 'a' + 'A');
    curlAddHeader(l, line + ":");
  }
  return l;
}

bool curlAddHeader(CurlSlist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace lumvane
