#include "base/http.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace tollgate::base {

namespace {

// Request addresses as errors show them: pre-signed upload addresses carry their credential in
// the query, and a user's password may sit in the authority, so neither reaches an error text
// (which callers log).
std::string urlForErrors(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  size_t scheme = out.find("://");
  size_t host_from = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = out.find('@', host_from);
  size_t path = out.find('/', host_from);
  if (at != std::string::npos && (path == std::string::npos || at < path)) {
    size_t colon = out.find(':', host_from);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
  }
  return out;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's client names the method with only its first letter in capitals: Get "https://...".
std::string methodWord(std::string_view method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    w += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                  : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return w;
}

struct Sink {
  HttpResponse* resp;
  size_t limit;
  bool too_big = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->resp->body.size() + len > s->limit) {
    s->too_big = true;
    return 0;  // aborts the transfer
  }
  s->resp->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    s->resp->headers.clear();  // a new response (after 100 Continue or a redirect)
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    return v;
  };
  s->resp->headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trim(line.substr(colon + 1))));
  return len;
}

// Feeds a BodySource to libcurl, holding on to the first thing that went wrong.
struct Source {
  const HttpRequest::BodySource* body;
  uint64_t sent = 0;
  std::string error;
};

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* s = static_cast<Source*>(user);
  uint64_t left = s->body->size - s->sent;
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, left));
  if (want == 0) return 0;
  auto got = s->body->read(buf, want);
  if (!got) {
    s->error = got.error().message();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > want) {
    // Fewer bytes than the announced length would leave the server waiting for the rest.
    s->error = fmt::format("request body ended after {} of {} bytes", s->sent, s->body->size);
    return CURL_READFUNC_ABORT;
  }
  s->sent += *got;
  return *got;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return v;
  }
  return {};
}

Result<HttpResponse> HttpDo(const HttpRequest& req) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("curl_easy_init failed");
  CURL* c = curl.get();

  HttpResponse resp;
  Sink sink{&resp, req.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A name look-up that outlasts the time-out would otherwise hold the clean-up until the
  // system resolver gives up (seconds past the time-out when its name server is silent); its
  // thread is left to end on its own.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(req.stall_timeout.count() / 1000)));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
  if (!req.cert_file.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, req.cert_file.c_str());
  if (!req.key_file.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, req.key_file.c_str());
  if (!req.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  Source source{req.body_source ? &*req.body_source : nullptr, 0, {}};
  if (req.body_source) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &source);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_source->size));
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  curl_slist* headers = nullptr;
  bool has_expect = false, has_type = false;
  for (const auto& [k, v] : req.headers) {
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
    if (strcasecmp(k.c_str(), "Expect") == 0) has_expect = true;
    if (strcasecmp(k.c_str(), "Content-Type") == 0) has_type = true;
  }
  // Go's client never sends "Expect: 100-continue" and adds no content type of its own; libcurl
  // would add both to a request with a body.
  if (!has_expect) headers = curl_slist_append(headers, "Expect:");
  if (!has_type) headers = curl_slist_append(headers, "Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                            &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  if (sink.too_big) {
    return Failf("{} \"{}\": response body larger than {} bytes", methodWord(req.method),
                 urlForErrors(req.url),
                 req.max_body_bytes);
  }
  if (rc != CURLE_OK && !source.error.empty()) {
    return Failf("{} \"{}\": {}", methodWord(req.method), urlForErrors(req.url), source.error);
  }
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Failf(rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kNone,
                 "{} \"{}\": {}", methodWord(req.method), urlForErrors(req.url), cause);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace tollgate::base
