/*
 * Runs GET transfers through a libcurl opened on first use: Perform checks the address, builds one
 * easy handle with the request's headers and options, and runs it while three callbacks share a
 * Transfer record. onHeader follows the status line and Location header of each response so the
 * sink's onHead sees only the final response's head; onBody hands over that head if still pending,
 * then each body piece; onProgress polls the stop token. Afterwards curl's result code is sorted
 * into success, a sink stop, a cancellation or a transport error kept in the outcome. GetToString
 * is Perform with a sink that appends the body to a string.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/lazy_library.h"
#include "base/quote.h"
#include "version/addresses.h"

namespace kelvarion::net {
namespace {

using base::Fail;

// libcurl, opened by the first transfer (base/lazy_library.h): the functions called below
// are these stand-ins for the library's own.
base::LazyLibrary& libcurl() {
  // A function-local static gives one library object per process, created safely even when the
  // first transfers start on several threads at once.
  static base::LazyLibrary lib("libcurl.so.4");
  return lib;
}
// Declares an object with the curl function's own name and its type taken from curl's declaration,
// so the calls below keep curl's signatures while being resolved through libcurl(); constinit
// means no dynamic initialisation is needed.
#define KELVARION_CURL(name) \
  constinit base::LazyFunction<decltype(::name)> name { libcurl, #name }
KELVARION_CURL(curl_global_init);
KELVARION_CURL(curl_easy_init);
KELVARION_CURL(curl_easy_setopt);
KELVARION_CURL(curl_easy_getinfo);
KELVARION_CURL(curl_easy_perform);
KELVARION_CURL(curl_easy_strerror);
KELVARION_CURL(curl_easy_cleanup);
KELVARION_CURL(curl_slist_append);
KELVARION_CURL(curl_slist_free_all);
KELVARION_CURL(curl_url);
KELVARION_CURL(curl_url_set);
KELVARION_CURL(curl_url_get);
KELVARION_CURL(curl_url_strerror);
KELVARION_CURL(curl_url_cleanup);
KELVARION_CURL(curl_free);
#undef KELVARION_CURL

// curl_global_init has to run once before the first transfer; call_once keeps concurrent first
// calls from running it twice.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One deleter with an overload for each handle kind, so the three unique_ptr aliases share it.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter>;
using UrlPtr = std::unique_ptr<CURLU, CurlDeleter>;

// State shared with curl's callbacks during one transfer.
struct Transfer {
  CURL* curl;
  const Sink* sink;
  const std::stop_token* stop;
  Outcome outcome;
  bool isFile = false;
  // The head of the response being read; a redirect or an interim response starts anew.
  long pendingStatus = 0;
  bool pendingLocation = false;

  // Fills the head once, from what curl knows at that moment: status, announced length (-1 when
  // none) and the address after redirects. A false return makes the calling callback return 0,
  // which aborts the transfer.
  bool deliverHead() {
    if (outcome.headReceived) return true;
    outcome.headReceived = true;
    ResponseHead& h = outcome.head;
    h.isFile = isFile;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &h.status);
    curl_off_t len = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    h.contentLength = len;
    char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    if (url != nullptr) h.effectiveURL = url;
    if (sink->onHead && !sink->onHead(h)) {
      outcome.stoppedBySink = true;
      return false;
    }
    return true;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (t->isFile) return size * n;
  if (line.starts_with("HTTP/")) {
    t->pendingLocation = false;
    const auto space = line.find(' ');
    // Reads the three characters after the first space: "HTTP/1.1 302 Found" gives 302, "HTTP/2
    // 200" gives 200. A line with no space gives 0, which counts as interim.
    t->pendingStatus = space == std::string_view::npos
                           ? 0
                           : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    t->pendingLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    // A 1xx head, or a 3xx with a Location that curl will follow, is not final; a 304 without
    // Location or a 404 goes to the sink.
    const bool interim = t->pendingStatus < 200 ||
                         (t->pendingStatus >= 300 && t->pendingStatus < 400 && t->pendingLocation);
    if (!interim && !t->deliverHead()) return 0;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->deliverHead()) return 0;
  if (t->sink->onData && !t->sink->onData(std::string_view(data, size * n))) {
    t->outcome.stoppedBySink = true;
    return 0;
  }
  return size * n;
}

// Called often while data flows and about once a second while it does not, so a stop is
// seen even when the server goes quiet.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  const auto* t = static_cast<Transfer*>(user);
  return t->stop->stop_requested() ? 1 : 0;
}

// Rejects what curl would not parse, with the reason.
base::Status checkURL(const std::string& url) {
  // Parses with curl's own URL parser, so an address refused here would also be refused by the
  // transfer.
  UrlPtr u(curl_url());
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(fmt::format("parse {}: {}", base::Quote(url), curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  const std::string s = scheme ? scheme : "";
  curl_free(scheme);
  // The same three schemes as CURLOPT_PROTOCOLS_STR below, but reported before a handle is made.
  if (s != "http" && s != "https" && s != "file") {
    return Fail(fmt::format("unsupported protocol scheme \"{}\"", s));
  }
  return base::Ok();
}

}  // namespace

Headers ProductHeaders(const std::string& userAgent) {
  return {{"User-Agent", userAgent},
          {"X-Kelvarion-Client", version::kClientHeaderValue},
          {"Origin", version::kWebsiteOrigin}};
}

base::Result<Outcome> Perform(const Request& request, const Sink& sink) {
  // A library that cannot be opened is a call error, like a bad address, not a transfer outcome.
  if (auto loaded = libcurl().Load(); !loaded) return Fail(loaded.error());
  globalInit();
  if (auto st = checkURL(request.url); !st) return Fail(st.error());

  CurlPtr curl(curl_easy_init());
  if (!curl) return Fail("curl: cannot create a transfer");
  Transfer t{curl.get(), &sink, &request.stop, {}};
  // The scheme is judged by the text prefix; file transfers get no header callbacks and no Range
  // header.
  t.isFile = request.url.starts_with("file:");

  SlistPtr headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // curl_slist_append takes the list and returns its head, so ownership passes out through
    // release and back through reset.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  if (request.rangeFrom && !t.isFile) {
    const std::string line = fmt::format("Range: bytes={}-", *request.rangeFrom);
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  // curl writes its detailed message here; it is read after perform, so it must stay alive until
  // then.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.maxRedirects);
  // Keeps curl from using signals for time-outs, which matters when transfers run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // The progress callback is only installed when a stop can actually be asked for; NOPROGRESS 0 is
  // what switches it on.
  if (request.stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.bufferSize > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, request.bufferSize);
  // Zero leaves curl without an overall time limit.
  if (request.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    t.deliverHead();  // an empty body still has a head
    return t.outcome;
  }
  // A sink stop also ends curl with an error code, but the outcome carries no error for it.
  if (t.outcome.stoppedBySink) return t.outcome;
  // Only an abort from onProgress with a stop actually requested reads "cancelled".
  if (rc == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested()) {
    t.outcome.error = base::Error("cancelled");
    return t.outcome;
  }
  // The detailed buffer text is preferred; the generic text for the code is used when curl wrote
  // none.
  t.outcome.error = base::Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  return t.outcome;
}

base::Result<Collected> GetToString(const Request& request) {
  Collected out;
  Sink sink{nullptr, [&](std::string_view piece) {
              out.body.append(piece);
              return true;
            }};
  auto outcome = Perform(request, sink);
  // Only a request that could not be built fails here; transport errors stay inside the outcome.
  if (!outcome) return Fail(outcome.error());
  out.outcome = std::move(*outcome);
  return out;
}

}  // namespace kelvarion::net
