// libcurl and the ~25 libraries it pulls in cost more to map and relocate than everything
// else keloway does for a command like `version`. This executable therefore defines the few
// curl entry points the console client calls and loads the real library on the first call;
// commands that never reach the console never load it. Linked into the keloway executable
// only (with --as-needed, so libcurl is not a load-time dependency); tests use libcurl directly.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <typename F>
void resolve(void* library, F& function, const char* name) {
  function = reinterpret_cast<F>(dlsym(library, name));
  if (function == nullptr) {
    std::fprintf(stderr, "error on loading libcurl: %s\n", dlerror());
    std::_Exit(1);
  }
}

const CurlApi& api() {
  static CurlApi curl{};
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "error on loading libcurl: %s\n", dlerror());
      std::_Exit(1);
    }
    resolve(library, curl.global_init, "curl_global_init");
    resolve(library, curl.easy_init, "curl_easy_init");
    resolve(library, curl.easy_setopt, "curl_easy_setopt");
    resolve(library, curl.easy_perform, "curl_easy_perform");
    resolve(library, curl.easy_getinfo, "curl_easy_getinfo");
    resolve(library, curl.easy_cleanup, "curl_easy_cleanup");
    resolve(library, curl.easy_reset, "curl_easy_reset");
    resolve(library, curl.easy_strerror, "curl_easy_strerror");
    resolve(library, curl.share_init, "curl_share_init");
    resolve(library, curl.share_setopt, "curl_share_setopt");
    resolve(library, curl.share_cleanup, "curl_share_cleanup");
    resolve(library, curl.slist_append, "curl_slist_append");
    resolve(library, curl.slist_free_all, "curl_slist_free_all");
  });
  return curl;
}

// Every option of these variadic calls takes exactly one argument: a long, a curl_off_t, a
// data pointer or a function pointer. On x86-64 all of them travel in one integer register,
// so passing it on as a pointer-sized value hands the callee the same bits.
static_assert(sizeof(void*) == sizeof(long) && sizeof(curl_off_t) == sizeof(void*));

void* oneArgument(va_list args) { return va_arg(args, void*); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return api().global_init(flags); }
CURL* curl_easy_init() { return api().easy_init(); }
CURLcode curl_easy_perform(CURL* handle) { return api().easy_perform(handle); }
void curl_easy_cleanup(CURL* handle) { api().easy_cleanup(handle); }
void curl_easy_reset(CURL* handle) { api().easy_reset(handle); }
const char* curl_easy_strerror(CURLcode code) { return api().easy_strerror(code); }
CURLSH* curl_share_init() { return api().share_init(); }
CURLSHcode curl_share_cleanup(CURLSH* share) { return api().share_cleanup(share); }
curl_slist* curl_slist_append(curl_slist* list, const char* text) { return api().slist_append(list, text); }
void curl_slist_free_all(curl_slist* list) { api().slist_free_all(list); }

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  void* value = oneArgument(args);
  va_end(args);
  return api().easy_setopt(handle, option, value);
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* value = oneArgument(args);
  va_end(args);
  return api().easy_getinfo(handle, info, value);
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list args;
  va_start(args, option);
  void* value = oneArgument(args);
  va_end(args);
  return api().share_setopt(share, option, value);
}

}  // extern "C"
