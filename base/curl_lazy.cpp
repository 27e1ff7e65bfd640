// libcurl, opened when first used. Linked outright, it makes every start of
// the program resolve the symbols of some thirty libraries (TLS, Kerberos,
// LDAP, IDN and more): nine tenths of what a short command such as
// `lumvane ls` spends before main, though only the daemon's web requests
// and phone pushes and the history's embeddings ever use it. These are the
// functions of libcurl that the program calls, with libcurl's own names and
// signatures; each passes the call on to the real library. When it cannot
// be opened they fail as libcurl does when out of memory.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

// Defined here, not called: curl.h's checks of the argument count are not
// for definitions.
#undef curl_easy_setopt
#undef curl_easy_getinfo

#include <cstdarg>

namespace {

struct Curl {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easyPerform)(CURL*);
  void (*easyCleanup)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  void (*free)(void*);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  CURLU* (*url)();
  void (*urlCleanup)(CURLU*);
  CURLUcode (*urlGet)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
};

template <typename F>
void bind(void* lib, F& fn, const char* name) {
  fn = lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

// Opened once, by whichever thread calls first; never closed.
const Curl& curl() {
  static const Curl c = [] {
    Curl c{};
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    bind(lib, c.globalInit, "curl_global_init");
    bind(lib, c.easyInit, "curl_easy_init");
    bind(lib, c.easySetopt, "curl_easy_setopt");
    bind(lib, c.easyGetinfo, "curl_easy_getinfo");
    bind(lib, c.easyPerform, "curl_easy_perform");
    bind(lib, c.easyCleanup, "curl_easy_cleanup");
    bind(lib, c.easyStrerror, "curl_easy_strerror");
    bind(lib, c.free, "curl_free");
    bind(lib, c.slistAppend, "curl_slist_append");
    bind(lib, c.slistFreeAll, "curl_slist_free_all");
    bind(lib, c.url, "curl_url");
    bind(lib, c.urlCleanup, "curl_url_cleanup");
    bind(lib, c.urlGet, "curl_url_get");
    bind(lib, c.urlSet, "curl_url_set");
    return c;
  }();
  return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl& c = curl();
  return c.globalInit ? c.globalInit(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl& c = curl();
  return c.easyInit ? c.easyInit() : nullptr;
}

// The one argument after the option is of the type the option's number
// says, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const Curl& c = curl();
  if (!c.easySetopt) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c.easySetopt(h, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = c.easySetopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = c.easySetopt(h, option, va_arg(ap, void*));  // objects, functions, blobs
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const Curl& c = curl();
  if (!c.easyGetinfo) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = c.easyGetinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) {
  const Curl& c = curl();
  return c.easyPerform ? c.easyPerform(h) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* h) {
  if (const Curl& c = curl(); c.easyCleanup) c.easyCleanup(h);
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl& c = curl();
  return c.easyStrerror ? c.easyStrerror(code) : "libcurl could not be loaded";
}

void curl_free(void* p) {
  if (const Curl& c = curl(); c.free) c.free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  const Curl& c = curl();
  return c.slistAppend ? c.slistAppend(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Curl& c = curl(); c.slistFreeAll) c.slistFreeAll(list);
}

CURLU* curl_url() {
  const Curl& c = curl();
  return c.url ? c.url() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  if (const Curl& c = curl(); c.urlCleanup) c.urlCleanup(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  const Curl& c = curl();
  return c.urlGet ? c.urlGet(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* value, unsigned int flags) {
  const Curl& c = curl();
  return c.urlSet ? c.urlSet(u, part, value, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
