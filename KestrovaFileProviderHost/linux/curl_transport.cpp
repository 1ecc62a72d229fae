/*
 * Sends the host's HTTP requests through libcurl. send() collects the answer in memory up to
 * body_limit, and download() writes it into an existing file; both go through perform(), which
 * sets up a handle, runs the transfer and gives back status and headers. During the transfer
 * libcurl calls on_body, on_header and on_read, whose state lives on the stack of the calling
 * functions. A failed transfer becomes an error in the URL-loading domain, whereas an HTTP error
 * status is still a response, so the caller has to check it.
 */
#include "KestrovaFileProviderHost/linux/curl_transport.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace kestrova::host::linux_layer {
namespace {

// Transfer errors travel with the URL-loading domain's codes.
HostError transfer_error(CURLcode code) {
  long c;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      c = -1001;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      c = -1003;
      break;
    case CURLE_COULDNT_CONNECT:
      c = -1004;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      c = -1202;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      c = -1200;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      c = -1000;
      break;
    // libcurl reports this when on_body returns fewer bytes than it was given.
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      c = -1103;  // too much data, or the file could not take it
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      c = -999;
      break;
    // Unlisted codes land here too, for example CURLE_PARTIAL_FILE and CURLE_RECV_ERROR.
    default:
      c = -1005;  // the connection was lost
  }
  return {kURLDomain, c, 0};
}

void global_init() {
  static std::once_flag once;
  // Never cleaned up: a background replay may still run at exit.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Tells on_body where the answer goes: into body when it is set, else into fd. The limit applies
// to body only, while written counts accepted bytes either way. The sink owns neither target.
struct Sink {
  std::string* body = nullptr;
  int fd = -1;
  size_t limit = 0;
  size_t written = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body) {
    // With a limit of 10 and 8 bytes written, a chunk of 2 just fits, while a chunk of 3 makes 11
    // and is refused. Returning 0 for a non-empty chunk makes libcurl end the transfer.
    if (sink->written + n > sink->limit) return 0;
    sink->body->append(data, n);
  } else {
    size_t left = n;
    const char* p = data;
    while (left > 0) {
      // write() may take only part of the chunk, so the rest is offered again until nothing is
      // left.
      const ssize_t w = ::write(sink->fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  sink->written += n;
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  const size_t n = size * count;
  // libcurl hands over one header line at a time, without a terminating NUL and with its line end
  // still attached.
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    // Only the first colon splits the line: "Date: 10:20" gives the name "Date" and the value
    // "10:20".
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    headers->emplace_back(line.substr(0, colon), std::move(value));
  }
  return n;
}

struct ReadSource {
  const std::string* body;
  size_t offset = 0;
};

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<ReadSource*>(user);
  // With a 10-byte body and 8 bytes sent, the next call copies 2 and the one after returns 0,
  // which tells libcurl that the body has ended.
  const size_t n = std::min(size * count, src->body->size() - src->offset);
  std::memcpy(buffer, src->body->data() + src->offset, n);
  src->offset += n;
  return n;
}

}  // namespace

CurlTransport::CurlTransport(TransportOptions options) : options_(std::move(options)) { global_init(); }

namespace {

// Runs one transfer on a fresh handle, which is freed on every return. The response carries status
// and headers, while the body bytes go to the sink. The request body is borrowed, so it must stay
// unchanged until the transfer ends.
Result<HttpResponse> perform(const TransportOptions& o, const std::string& method, const std::string& url,
                             const Headers& headers, const std::string* body, Sink& sink) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(HostError{kURLDomain, -1, 0});
  CURL* h = curl.get();
  HttpResponse response;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which do not mix with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.inactivity.count()));
  // A transfer below 1 byte per second for the whole inactivity time is ended as timed out. One
  // that is slow but keeps moving is bounded by CURLOPT_TIMEOUT instead.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.inactivity.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(o.whole.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca{};
  if (!o.extra_ca_pem.empty()) {
    ca.data = const_cast<char*>(o.extra_ca_pem.data());
    ca.len = o.extra_ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  // Headers belong to this request only; libcurl's own Accept goes.
  curl_slist* list = curl_slist_append(nullptr, "Accept:");
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // libcurl does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_owner(list, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  ReadSource source{body};
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    // Announcing the size lets libcurl send a Content-Length.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl keeps only the pointer, and the body may hold NUL bytes, so its size is set
    // explicitly below.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
  }
  const CURLcode rc = curl_easy_perform(h);
  // A status such as 404 does not end up here, because libcurl counts it as a completed transfer.
  if (rc != CURLE_OK) return fail(transfer_error(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  response.is_http = status >= 100;
  return response;
}

}  // namespace

Result<HttpResponse> CurlTransport::send(const std::string& method, const std::string& url, const Headers& headers,
                                         const std::string& body) {
  std::string received;
  Sink sink{&received, -1, options_.body_limit};
  auto response = perform(options_, method, url, headers, method == "GET" ? nullptr : &body, sink);
  if (!response) return response;
  response->body = std::move(received);
  return response;
}

Result<HttpResponse> CurlTransport::download(const std::string& url, const std::filesystem::path& into) {
  // Without O_CREAT the target must already exist, and O_NOFOLLOW refuses a symbolic link as the
  // last path component. The old content is cut off before the transfer, so a failed download can
  // leave the file empty or partial.
  const int fd = ::open(into.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(HostError::cocoa(cocoa::fileWriteUnknown));
  Sink sink{nullptr, fd, 0};
  auto response = perform(options_, "GET", url, {}, nullptr, sink);
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  // A transfer error takes precedence over a failed flush; only an otherwise good answer is turned
  // into a write error.
  if (response && !flushed) return fail(HostError::cocoa(cocoa::fileWriteUnknown));
  return response;
}

}  // namespace kestrova::host::linux_layer
