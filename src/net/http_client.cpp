#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>


namespace corvane::net {

struct LlmHttpClient::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Impl*>(self)->locks[data].unlock(); }
};

namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

util::Result<std::shared_ptr<LlmHttpClient>> LlmHttpClient::create() {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto client = std::shared_ptr<LlmHttpClient>(new LlmHttpClient());
  client->impl_ = std::make_unique<Impl>();
  client->impl_->share = curl_share_init();
  if (!client->impl_->share) return util::fail(std::string(HTTP_CLIENT_FAILED));
  curl_share_setopt(client->impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(client->impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(client->impl_->share, CURLSHOPT_USERDATA, client->impl_.get());
  curl_share_setopt(client->impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(client->impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(client->impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return client;
}

LlmHttpClient::~LlmHttpClient() {
  if (impl_ && impl_->share) curl_share_cleanup(impl_->share);
}

util::Result<HttpResponse> LlmHttpClient::get(const std::string& url, const std::vector<std::string>& headers) {
  CURL* easy = curl_easy_init();
  if (!easy) return util::fail(std::string(HTTP_CLIENT_FAILED));
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  HttpResponse response;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(LLM_HTTP_TIMEOUT).count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  CURLcode code = curl_easy_perform(easy);
  if (code == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) return util::fail(curl_easy_strerror(code));
  return response;
}

util::Result<std::shared_ptr<LlmHttpClient>> llm_http_client() {
  static const util::Result<std::shared_ptr<LlmHttpClient>> client = [] {
    auto made = LlmHttpClient::create();
    if (!made) return util::Result<std::shared_ptr<LlmHttpClient>>(util::fail(std::string(HTTP_CLIENT_FAILED)));
    return made;
  }();
  return client;
}

}  // namespace corvane::net
