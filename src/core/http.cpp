/*
 * Sends HTTP and HTTPS requests through libcurl and hands each response to a caller's Sink: first
 * the head, once the final response's headers end, then the body in chunks. Client::stream checks
 * the headers, then runs a single transfer, or, when redirects are followed and own-origin headers
 * exist, a loop that follows each redirect itself so those headers reach only the first URL's
 * origin. Each transfer keeps its state in a Transfer shared by curl's header, write, read and
 * progress callbacks. The inner perform waits on a multi handle so that setting an Abort wakes it
 * at once, and error_of turns curl's result and the Transfer's flags into an Error.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace kestrovia::core::http {

namespace {

// Compares bytes case-insensitively, one byte at a time; a length mismatch answers false without
// comparing.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Trailing CR and LF are stripped as well, because curl passes each header line with its line
// ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A header line must not be able to end early or smuggle a second header.
bool valid_header(const std::pair<std::string, std::string>& h) {
  // A name rejects control bytes, space, colon, DEL and non-ASCII bytes; a value allows tab but no
  // other control byte, so CR or LF can never reach the wire.
  if (h.first.empty()) return false;
  for (unsigned char c : h.first) {
    if (c <= 0x20 || c == ':' || c >= 0x7f) return false;
  }
  for (unsigned char c : h.second) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Runs curl_global_init once per process, at the first request, and is safe to call from
// concurrent threads through call_once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// Lives on the inner perform's stack for one transfer; it points into the caller's request and
// sink, which must outlive it.
struct Transfer {
  const Request* request = nullptr;
  AbortFlag client_abort;
  Sink* sink = nullptr;
  std::optional<std::uint64_t> max_body;
  bool follow_redirects = false;
  // Redirects are followed here rather than by curl: a redirect's head and body go nowhere, and the
  // caller asks curl where it pointed.
  bool manual_redirects = false;
  // Set when the head that just ended is a redirect to be handed back; on_write then swallows that
  // response's body.
  bool redirecting = false;
  // The idle time-out runs from the last byte either way, not from curl's average speed, which keeps
  // a stalled transfer alive for several seconds after its last byte.
  std::chrono::milliseconds idle{30000};
  // Moved forward by every callback and by any change in progress counts; on_progress measures
  // idleness from it.
  Clock::time_point last_activity = Clock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  bool idle_expired = false;
  ResponseHead head;
  bool head_sent = false;
  // Records which of these made a callback return 0, so error_of can tell apart the causes of
  // CURLE_WRITE_ERROR.
  bool head_refused = false;
  bool data_refused = false;
  bool too_large = false;
  std::uint64_t received = 0;
  std::FILE* upload = nullptr;
  std::uint64_t upload_left = 0;
  const StreamBody* stream_body = nullptr;
  // Set by on_read when a streamed body fails; error_of reports it ahead of curl's code.
  std::string body_error;

  // The head goes to the sink at most once per transfer, with the reason filled from reason_phrase
  // when the status line carried none. A refusal returns false, and the callers answer 0 so that
  // curl stops with a write error.
  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    if (head.reason.empty()) head.reason = std::string(reason_phrase(head.status));
    if (sink->on_head && !sink->on_head(head)) {
      head_refused = true;
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Clock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): its headers replace the earlier ones.
    t->head = {};
    // For "HTTP/1.1 404 Not Found", rest is "404 Not Found", code is "404" and reason is "Not
    // Found"; a line without a space leaves rest empty and the status at 0.
    auto rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    auto space = rest.find(' ');
    auto code = rest.substr(0, space);
    long status = 0;
    // Digits are read up to the first non-digit, so "HTTP/2 200" gives 200 and no reason.
    for (char c : code) {
      if (c < '0' || c > '9') break;
      status = status * 10 + (c - '0');
    }
    t->head.status = status;
    if (space != std::string_view::npos) t->head.reason = std::string(trim(rest.substr(space + 1)));
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a response's headers: the caller sees the head now, before any of the body arrives, unless
    // this is an interim answer or a redirect that is about to be followed.
    bool interim = t->head.status >= 100 && t->head.status < 200;
    // With curl following redirects itself, the redirect's head is skipped, and the next status
    // line resets head; in manual mode the body is dropped and the target is read afterwards.
    bool followed = t->follow_redirects && t->head.status >= 300 && t->head.status < 400 &&
                    find_header(t->head.headers, "Location") != nullptr;
    if (followed && t->manual_redirects) t->redirecting = true;
    if (!interim && !followed && !t->send_head()) return 0;
    return size * count;
  }
  // A line without a colon is dropped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// The head reaches the sink before the first body byte, even when on_header never saw the blank
// line.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_activity = Clock::now();
  if (t->redirecting) return n;
  if (!t->send_head()) return 0;
  t->received += n;
  // The limit is checked on the running total after adding the chunk: with a limit of 10 and
  // chunks of 6 and 6, the second chunk makes 12, is not passed on, and the result is TooLarge.
  if (t->max_body && t->received > *t->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->sink->on_data && !t->sink->on_data(std::string_view(data, n))) {
    t->data_refused = true;
    return 0;
  }
  return n;
}

// Fills curl's buffer from the request body, never beyond upload_left, so the bytes sent match the
// size announced through INFILESIZE_LARGE.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Clock::now();
  size_t want = std::min<std::uint64_t>(size * count, t->upload_left);
  // Answering 0 tells curl that the body is complete.
  if (want == 0) return 0;
  if (t->stream_body) {
    auto got = t->stream_body->read(buffer, want);
    // A reader error, a count larger than asked, or zero bytes before the announced length aborts
    // the upload, and body_error says which.
    if (!got || *got > want || (*got == 0 && t->upload_left > 0)) {
      t->body_error = got ? std::string("the request body ended early") : got.error();
      return CURL_READFUNC_ABORT;
    }
    t->upload_left -= *got;
    return *got;
  }
  size_t got = std::fread(buffer, 1, want, t->upload);
  // A short read at end of file just returns fewer bytes; only a stream error aborts.
  if (got == 0 && std::ferror(t->upload)) return CURL_READFUNC_ABORT;
  t->upload_left -= got;
  return got;
}

// A null flag counts as not set.
bool is_set(const AbortFlag& abort) {
  return abort && abort->load(std::memory_order_acquire);
}

// A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK. With an idle limit of 30000 ms,
// a call 30 s after the last change in byte counts sets idle_expired, and error_of reports a
// Timeout.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (is_set(t->request->abort) || is_set(t->client_abort)) return 1;
  auto now = Clock::now();
  if (down != t->seen_down || up != t->seen_up) {
    t->seen_down = down;
    t->seen_up = up;
    t->last_activity = now;
  }
  if (now - t->last_activity >= t->idle) {
    t->idle_expired = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Wakes the transfer's wait when an abort is set, for as long as the transfer runs.
class AbortWake {
 public:
  // Registers curl_multi_wakeup so that a store(true) interrupts curl_multi_poll; the destructor
  // unregisters it, and it runs before the multi handle is cleaned up.
  AbortWake(AbortFlag abort, CURLM* multi) : abort_(std::move(abort)) {
    if (abort_) id_ = abort_->on_set([multi] { curl_multi_wakeup(multi); });
  }
  ~AbortWake() {
    if (abort_) abort_->forget(id_);
  }
  AbortWake(const AbortWake&) = delete;
  AbortWake& operator=(const AbortWake&) = delete;

 private:
  AbortFlag abort_;
  std::uint64_t id_ = 0;
};

// Runs the transfer. It waits on the network and on the aborts together, so an abort ends it at once
// rather than at the next progress report.
CURLcode perform(CURL* c, const Transfer& t, char* detail) {
  // A multi handle holding the single easy handle replaces curl_easy_perform, so the wait can also
  // be woken by an abort.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  {
    AbortWake own(t.request->abort, m);
    AbortWake client(t.client_abort, m);
    for (;;) {
      // Checked before every step, so an abort set before the transfer starts ends it without any
      // network work.
      if (is_set(t.request->abort) || is_set(t.client_abort)) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      // Zero running transfers means done; the result comes from the DONE message for this handle,
      // and CURLE_RECV_ERROR stands when no such message exists.
      if (mc == CURLM_OK && running == 0) {
        int left = 0;
        code = CURLE_RECV_ERROR;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) code = msg->data.result;
        }
        break;
      }
      // Waits up to 1000 ms for socket activity or a wakeup, then loops back to the abort check.
      if (mc == CURLM_OK) mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        // Multi-level errors go into the detail buffer, so error_of shows their text instead of
        // curl's generic message.
        std::snprintf(detail, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
        code = CURLE_RECV_ERROR;
        break;
      }
    }
  }
  // Detaches the easy handle before the multi handle is freed on return.
  curl_multi_remove_handle(m, c);
  return code;
}
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Text from the error buffer wins over curl's generic message when curl filled it.
Error error_of(CURLcode code, const Transfer& t, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  if (!t.body_error.empty()) return {ErrorKind::Network, t.body_error};
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return {ErrorKind::Timeout, text};
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.idle_expired) {
        // An idle limit of 30000 ms reads "nothing was received for 30 seconds"; 1500 ms reads
        // 1.5.
        return {ErrorKind::Timeout, fmt::format("nothing was received for {} seconds", t.idle.count() / 1000.0)};
      }
      return {ErrorKind::Aborted, "the request was aborted"};
    case CURLE_WRITE_ERROR:
      if (t.too_large) return {ErrorKind::TooLarge, "the response is larger than allowed"};
      if (t.head_refused || t.data_refused) {
        return {ErrorKind::Sink, t.sink->why.empty() ? std::string("the response was refused") : t.sink->why};
      }
      return {ErrorKind::Network, text};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return {ErrorKind::Invalid, text};
    default: return {ErrorKind::Network, text};
  }
}

}  // namespace

// Answers the first match, ignoring case, or null; the pointer stays valid only while headers is
// unchanged.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

std::optional<std::string> origin_of(std::string_view url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  struct TextDeleter {
    void operator()(char* p) const { curl_free(p); }
  };
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::unique_ptr<char, TextDeleter> owned(text);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  return fmt::format("{}://{}:{}", *scheme, *host, *port);
}

// Codes missing from the table answer an empty phrase.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Status 404 with no reason gives "404 Not Found"; 418 with no reason gives just "418".
std::string ResponseHead::status_text() const {
  std::string_view phrase = reason.empty() ? reason_phrase(status) : std::string_view(reason);
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

// Storing false only clears the flag; storing true then calls every registered waker under the
// mutex.
void Abort::store(bool value, std::memory_order order) {
  set_.store(value, order);
  if (!value) return;
  std::lock_guard lock(mutex_);
  for (const auto& [id, wake] : wakers_) wake();
}

// A waker registered after the flag is already set is called at once, so it never misses the
// abort; ids start at 1.
std::uint64_t Abort::on_set(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (set_.load(std::memory_order_acquire)) wake();
  wakers_.emplace_back(++next_id_, std::move(wake));
  return next_id_;
}

// An unknown id is ignored.
void Abort::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
}

// curl is set up at the first request, not here: clients are made at start, and libcurl (bound at first
// use in the application) has no business in a start that sends nothing.
Client::Client(Options options) : options_(std::move(options)) {}

namespace {

// One request to `url`. With `redirect`, a redirect is not followed but its target is handed back there
// (an empty text for a final answer).
Result<ResponseHead> perform(const Options& options, const Request& request, const std::string& url, bool own_origin,
                             Sink& sink, std::string* redirect) {
  // Each call builds a fresh easy handle, so no settings carry over from one hop to the next.
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(Error{ErrorKind::Network, "the HTTP client could not be created"});
  CURL* c = curl.get();
  Transfer t;
  t.request = &request;
  t.client_abort = options.abort;
  t.sink = &sink;
  t.max_body = options.max_body;
  t.follow_redirects = options.follow_redirects;
  t.manual_redirects = redirect != nullptr;
  // The idle limit is clamped to at least 1 ms.
  t.idle = std::max(options.idle_timeout, std::chrono::milliseconds(1));
  // Zeroed so that an empty text means curl left no message.
  char detail[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  // Only http and https are allowed, both for the first URL and for any redirect curl follows
  // itself.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // In manual mode, each hop is a separate call to this function.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects && !redirect ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Bodies arrive as the server sent them: lengths and digests are checked on those bytes.
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  std::unique_ptr<curl_slist, ListDeleter> list;
  // curl_slist_append returns the list's head, or null on failure, in which case the line is
  // dropped. Releasing before reset keeps the old head, which the new list still contains, from
  // being freed.
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  // Ordinary headers go on every hop; own-origin headers go only when the URL shares the first
  // URL's origin.
  for (const auto& [name, value] : request.headers) add_header(fmt::format("{}: {}", name, value));
  if (own_origin) {
    for (const auto& [name, value] : request.own_origin_headers) add_header(fmt::format("{}: {}", name, value));
  }

  std::unique_ptr<std::FILE, FileCloser> upload;
  const std::string& method = request.method;
  if (const auto* text = std::get_if<std::string>(&request.body)) {
    // The size is set first, so the copy covers the whole string, including any NUL bytes; curl
    // sends POST unless another method is named.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, text->c_str());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
    upload.reset(std::fopen(file->path.c_str(), "rbe"));
    std::error_code ec;
    auto size = std::filesystem::file_size(file->path, ec);
    // An offset past the end is refused; an offset equal to the size gives an empty upload.
    if (!upload || ec || file->offset > size) {
      return std::unexpected(
          Error{ErrorKind::Invalid, fmt::format("the body file {} cannot be read", file->path.string())});
    }
    if (fseeko(upload.get(), static_cast<off_t>(file->offset), SEEK_SET) != 0) {
      return std::unexpected(
          Error{ErrorKind::Invalid, fmt::format("the body file {} cannot be read", file->path.string())});
    }
    t.upload = upload.get();
    // With size 100 and offset 40, a length of 100 or no length gives 60 bytes; a length of 10
    // gives 10.
    t.upload_left = std::min<std::uint64_t>(file->length.value_or(size - file->offset), size - file->offset);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.upload_left));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    // An empty "Expect:" removes curl's "Expect: 100-continue", so the body is sent without
    // waiting for the server.
    add_header("Expect:");
    // UPLOAD makes curl send PUT; any other method overrides it.
    if (method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (const auto* streamed = std::get_if<StreamBody>(&request.body)) {
    if (!streamed->read) return std::unexpected(Error{ErrorKind::Invalid, "the request body has no reader"});
    t.stream_body = streamed;
    t.upload_left = streamed->length;
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.upload_left));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    add_header("Expect:");
    if (method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // HEAD is set through NOBODY, so curl does not wait for a body.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  // Reset just before the transfer, so setup time does not count as idleness.
  t.last_activity = Clock::now();
  CURLcode code = perform(c, t, detail);
  if (code != CURLE_OK) return std::unexpected(error_of(code, t, detail));
  if (t.redirecting) {
    char* target = nullptr;
    // curl resolves Location against the current URL; the head goes back with the target in
    // *redirect.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) {
      *redirect = target;
      return t.head;
    }
    // A Location that leads nowhere: the redirect itself is the answer.
    t.redirecting = false;
  }
  long status = 0;
  // The final status comes from curl and replaces what the header parsing produced.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.head.status = status;
  // A response without a body reaches the sink's head here.
  if (!t.send_head()) return std::unexpected(error_of(CURLE_WRITE_ERROR, t, nullptr));
  return t.head;
}

}  // namespace

Result<ResponseHead> Client::stream(const Request& request, Sink& sink) const {
  // Both lists are checked before anything is sent.
  for (const auto* list : {&request.headers, &request.own_origin_headers}) {
    for (const auto& h : *list) {
      if (!valid_header(h)) {
        return std::unexpected(Error{ErrorKind::Invalid, fmt::format("invalid header {}", h.first)});
      }
    }
  }
  // Without own-origin headers, or without following redirects, curl may follow every redirect
  // itself in one call.
  if (!options_.follow_redirects || request.own_origin_headers.empty()) {
    return perform(options_, request, request.url, true, sink, nullptr);
  }
  // curl would send every header to wherever a redirect leads; these go only to the first URL's origin.
  auto origin = origin_of(request.url);
  std::string url = request.url;
  for (long hops = 0;; ++hops) {
    std::string next;
    // own is recomputed on each hop, so the headers come back if a later hop returns to the first
    // origin; a first URL with no origin never gets them.
    bool own = origin && origin_of(url) == origin;
    auto head = perform(options_, request, url, own, sink, &next);
    if (!head || next.empty()) return head;
    // With max_redirects 3, three redirects are followed, and a redirect from the fourth request
    // is an error.
    if (hops >= options_.max_redirects) {
      return std::unexpected(Error{ErrorKind::Network, fmt::format("more than {} redirects", options_.max_redirects)});
    }
    url = std::move(next);
  }
}

Result<Response> Client::send(const Request& request) const {
  Response out;
  Sink sink;
  // No on_head is set, so every head is accepted; every chunk is appended, bounded only by
  // max_body.
  sink.on_data = [&out](std::string_view chunk) {
    out.body.append(chunk);
    return true;
  };
  auto head = stream(request, sink);
  if (!head) return std::unexpected(head.error());
  out.head = std::move(*head);
  return out;
}

}  // namespace kestrovia::core::http
