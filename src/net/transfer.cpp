#include "net/transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ivra::net {
namespace {

using Clock = Context::Clock;

// libcurl's global setup has to precede its handles; call_once runs it once however many Handles
// are built, and concurrent first callers wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ListFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

struct UrlFree {
  void operator()(CURLU* p) const { curl_url_cleanup(p); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// What one transfer collects; lives on perform's stack for the whole transfer.
struct Exchange {
  std::string status;
  std::string retryAfter;  // the header's value, as sent
  std::string body;
  std::size_t maxBody = 0;
  bool tooLarge = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a redirect or an interim 1xx reply) starts a new reply.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    ex->status = std::string(rest);
    ex->retryAfter.clear();
    ex->body.clear();
  } else if (constexpr std::string_view kName = "retry-after:";
             line.size() > kName.size() &&
             std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
               return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
             })) {
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                             line.back() == '\t')) {
      line.remove_suffix(1);
    }
    ex->retryAfter = std::string(line);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  // The body held never exceeds maxBody, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a chunk of 2 is taken and one of 3 is refused whole.
  if (ex->maxBody != 0 && n * size > ex->maxBody - ex->body.size()) {
    ex->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  ex->body.append(data, size * n);
  return size * n;
}

Status setMethod(CURL* e, std::string_view method, const std::optional<std::string>& body,
                 HeaderList& headers) {
  if (body) {
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    // libcurl keeps this pointer without copying, so the caller's body must stay alive until
    // perform returns; the explicit size lets it contain zero bytes.
    if (Status st = setOption(e, CURLOPT_POSTFIELDS, body->data()); !st) return st;
    if (Status st =
            setOption(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        !st) {
      return st;
    }
    // POSTFIELDS has already selected POST, so another method only replaces the verb and still
    // sends the body. libcurl copies the string, so a temporary will do.
    if (method != "POST") return setOption(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    return OkStatus();
  }
  if (method == "POST") {
    headers.reset(curl_slist_append(headers.release(), "Content-Type:"));  // none when empty
    if (Status st = setOption(e, CURLOPT_POST, 1L); !st) return st;
    // Without an explicit size of zero libcurl would turn to its read callback for a body.
    return setOption(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  if (Status st = setOption(e, CURLOPT_HTTPGET, 1L); !st) return st;
  if (method != "GET") return setOption(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  return OkStatus();
}

// Drives the transfer until libcurl reports its end or ctx ends. Returns libcurl's result, or
// nothing when ctx ended first.
std::optional<CURLcode> drive(const Context& ctx, CURLM* m, CURL* e, char* errbuf) {
  // Cancellation wakes the poll at once; the callback is gone before the handle is reused.
  Context::OnCancel wake(ctx, [m] { curl_multi_wakeup(m); });
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc == CURLM_OK) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) return msg->data.result;
      }
      // Looked at after the message queue, so a transfer that has already finished is reported
      // even if the context ended meanwhile.
      if (ctx.done()) return std::nullopt;
      // libcurl shortens the wait to its own timers, the time limit among them.
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    if (mc != CURLM_OK) {
      snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      return CURLE_FAILED_INIT;
    }
  }
}

}  // namespace

Handle::Handle() {
  globalInit();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
}

Handle::~Handle() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

Error optionError(CURLoption option, CURLcode rc) {
  const curl_easyoption* o = curl_easy_option_by_id(option);
  return Error(fmt::format("the HTTP library cannot set {} ({})",
                           o != nullptr ? o->name : std::to_string(option),
                           curl_easy_strerror(rc)));
}

Result<Reply> perform(const Context& ctx, Handle& handle, const Request& request,
                      const Policy& policy) {
  handle.lastResult_ = CURLE_OK;
  if (!handle.valid()) return Error("cannot create an HTTP handle");
  if (Status st = ctx.err(); !st) return st.error();

  // The request ends at the earlier of the caller's deadline and the time limit.
  const auto start = Clock::now();
  std::optional<Clock::time_point> end;
  if (request.limits.time.count() > 0) end = start + request.limits.time;
  bool endIsDeadline = false;
  if (auto dl = ctx.deadline(); dl && (!end || *dl <= *end)) {
    end = *dl;
    endIsDeadline = true;
  }

  CURL* e = handle.easy();
  curl_easy_reset(e);
  Exchange ex;
  ex.maxBody = request.limits.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList headers(curl_slist_append(nullptr, "Expect:"));  // no 100-continue round trip
  if (!headers) return Error("out of memory");

  Status set = [&]() -> Status {
    if (Status st = setOption(e, CURLOPT_URL, request.url.c_str()); !st) return st;
    if (Status st = setOption(e, CURLOPT_NOSIGNAL, 1L); !st) return st;
    if (Status st = setOption(e, CURLOPT_ERRORBUFFER, errbuf); !st) return st;
    if (Status st = setOption(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}); !st) return st;
    if (Status st = setOption(e, CURLOPT_HEADERFUNCTION, onHeader); !st) return st;
    if (Status st = setOption(e, CURLOPT_HEADERDATA, &ex); !st) return st;
    if (Status st = setOption(e, CURLOPT_WRITEFUNCTION, onBody); !st) return st;
    if (Status st = setOption(e, CURLOPT_WRITEDATA, &ex); !st) return st;
    if (end) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*end - start).count();
      if (Status st = setOption(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, ms)); !st) return st;
    }
    if (request.limits.maxBody != 0) {
      auto max = static_cast<curl_off_t>(request.limits.maxBody);
      if (Status st = setOption(e, CURLOPT_MAXFILESIZE_LARGE, max); !st) return st;
    }
    if (request.limits.lowSpeedBytes > 0) {
      if (Status st = setOption(e, CURLOPT_LOW_SPEED_LIMIT, request.limits.lowSpeedBytes); !st)
        return st;
      if (Status st = setOption(e, CURLOPT_LOW_SPEED_TIME,
                                static_cast<long>(request.limits.lowSpeedTime.count()));
          !st) {
        return st;
      }
    }
    if (Status st = policy(e); !st) return st;
    if (Status st = setMethod(e, request.method, request.body, headers); !st) return st;
    if (!headers) return Error("out of memory");
    return setOption(e, CURLOPT_HTTPHEADER, headers.get());
  }();
  if (!set) {
    curl_easy_reset(e);  // drop pointers into this frame
    return set.error();
  }

  CURLM* m = handle.multi();
  if (curl_multi_add_handle(m, e) != CURLM_OK) return Error("cannot start the request");
  std::optional<CURLcode> result = drive(ctx, m, e, errbuf);
  handle.lastResult_ = result.value_or(CURLE_OK);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  curl_multi_remove_handle(m, e);
  // The handle outlives this frame in a client's pool: no pointer into it may stay behind.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);

  if (!result) return ctx.err().error();
  if (*result == CURLE_OK) {
    Reply reply;
    reply.statusCode = static_cast<int>(code);
    reply.status = std::move(ex.status);
    reply.body = std::move(ex.body);
    if (!ex.retryAfter.empty()) {
      reply.retryAfter = parseRetryAfter(ex.retryAfter, std::chrono::system_clock::now());
    }
    return reply;
  }
  std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(*result);
  if (ex.tooLarge || *result == CURLE_FILESIZE_EXCEEDED) {
    return Error(fmt::format("reply body larger than {} bytes", request.limits.maxBody));
  }
  if (*result == CURLE_OPERATION_TIMEDOUT) {
    if (endIsDeadline) return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
    // libcurl counts whole milliseconds and may end the transfer up to one early by this
    // frame's clock; without a low-speed check the time limit is the only timer it had.
    const bool lowSpeedCheck = request.limits.lowSpeedBytes > 0;
    if (request.limits.time.count() > 0 &&
        (!lowSpeedCheck ||
         Clock::now() + std::chrono::milliseconds(2) >= start + request.limits.time)) {
      return Error(fmt::format("request time limit of {} ms exceeded ({})",
                               request.limits.time.count(), why),
                   ErrorKind::kDeadlineExceeded);
    }
    // The low-speed check ends a transfer the same way.
    return Error(why, ErrorKind::kDeadlineExceeded);
  }
  return Error(why, ErrorKind::kUnavailable);
}

std::optional<std::chrono::milliseconds> parseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  constexpr std::int64_t kDay = 24 * 60 * 60;
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      if (seconds > kDay) return milliseconds(kDay * 1000);
    }
    return milliseconds(seconds * 1000);
  }
  // An HTTP date: RFC 9110 asks for the IMF form and accepts the two obsolete ones, all of which
  // libcurl's date reader knows.
  const std::string text(value);
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  // Compared in seconds first: a date centuries ahead does not fit the clock's nanoseconds, and
  // converting it would overflow.
  const std::int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t ahead = static_cast<std::int64_t>(when) - nowSeconds;
  if (ahead > kDay) return milliseconds(kDay * 1000);
  if (ahead < -kDay) return milliseconds(0);
  const auto at = std::chrono::system_clock::from_time_t(when);
  if (at <= now) return milliseconds(0);
  return std::min(std::chrono::duration_cast<milliseconds>(at - now), milliseconds(kDay * 1000));
}

Result<std::string> urlScheme(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return Error("out of memory");
  // The flag admits schemes libcurl cannot transfer, leaving the caller to judge them.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  char* scheme = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  std::string s(scheme);
  curl_free(scheme);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return s;
}

std::string shownURL(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return url;
  }
  char* pw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &pw, 0) != CURLUE_OK) return url;
  curl_free(pw);
  // A null value removes the part, so user:pw@host becomes user@host.
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  char* out = nullptr;
  // The input still holds the password at this point, so a placeholder is returned in its place.
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return "(url)";
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace ivra::net
