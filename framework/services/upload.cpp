// Uploading a local file to a URL and downloading a URL into a local file,
// with progress on the call's channel. The local paths are held to the file
// scopes (a download writes only where the page may write files, an upload
// reads only what it may read) and only https URLs (and the configured plain
// http origins) are reached.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/os_error.hpp"
#include "framework/services/handlers.hpp"

namespace fw::services {
namespace {

namespace fsys = std::filesystem;

PathRules transfer_rules(const Invoke& call, const Services& s, const std::vector<std::uint64_t>& numbers) {
  const auto& authority = *call.app().context().authority;
  Scope scope;
  for (auto n : numbers) {
    auto it = authority.resolved().command_scopes.find(n);
    if (it == authority.resolved().command_scopes.end()) continue;
    scope.allow.insert(scope.allow.end(), it->second.allow.begin(), it->second.allow.end());
    scope.deny.insert(scope.deny.end(), it->second.deny.begin(), it->second.deny.end());
  }
  if (const Scope* fs = authority.global_scope("fs")) {
    scope.allow.insert(scope.allow.end(), fs->allow.begin(), fs->allow.end());
    scope.deny.insert(scope.deny.end(), fs->deny.begin(), fs->deny.end());
  }
  return PathRules::from(scope, s.dirs);
}

std::expected<void, std::string> check_url(const Services& s, const std::string& url) {
  if (url.starts_with("https://")) return {};
  for (const auto& origin : s.options.http_origins) {
    if (url == origin || url.starts_with(origin + "/")) return {};
  }
  return std::unexpected(fmt::format("Not allowed to transfer url {}: only https addresses are reached", url));
}

std::expected<base::http::Request, std::string> request_of(const core::Args& args, std::string method,
                                                          const std::string& url) {
  base::http::Request request(std::move(method), url);
  const Json& headers = args.value("headers");
  if (headers.is_object()) {
    for (auto& [k, v] : headers.items()) {
      if (!v.is_string()) return std::unexpected(args.error("headers", "header values must be strings"));
      request.header(k, v.get<std::string>());
    }
  } else if (!headers.is_null()) {
    return std::unexpected(args.error("headers", "expected a map of header names to values"));
  }
  return request;
}

// Sends progress to the page's channel, at most once per 64 KiB.
struct ProgressToPage {
  std::optional<Channel> channel;
  std::uint64_t last = 0;
  void operator()(std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!channel || (done - last < 65536 && (!total || done != *total))) return;
    last = done;
    channel->send(Json{{"progress", done}, {"total", or_null(total)}});
  }
};

base::http::Client client_of(const Services& s) {
  if (s.options.http_client) return s.options.http_client();
  base::http::ClientOptions options;
  options.allow_http = !s.options.http_origins.empty();
  return base::http::Client(options);
}

// What both directions check and set up before anything moves.
struct Transfer {
  std::string url;
  std::string path;  // as the page gave it
  fsys::path real;
  base::http::Request request;
  ProgressToPage progress;
};

std::expected<Transfer, std::string> prepare(const Invoke& call, const Services& s, std::string method,
                                             const std::vector<std::uint64_t>& scopes) {
  core::Args args(call);
  auto url = args.string("url");
  if (!url) return std::unexpected(url.error());
  auto path = args.string("filePath");
  if (!path) return std::unexpected(path.error());
  if (auto ok = check_url(s, *url); !ok) return std::unexpected(ok.error());
  auto real = check_path(*path, s.fs_runtime, transfer_rules(call, s, scopes));
  if (!real) return std::unexpected(real.error());
  auto request = request_of(args, std::move(method), *url);
  if (!request) return std::unexpected(request.error());
  Transfer t{*url, *path, *real, std::move(*request), {}};
  if (!args.value("onProgress").is_null()) t.progress.channel = call.channel(args.value("onProgress"));
  return t;
}

}  // namespace

Plugin upload_plugin(std::shared_ptr<Services> s) {
  Plugin p;
  p.name = "upload";
  p.commands["download"] = blocking([s](const Invoke& call) -> Reply {
    auto t = prepare(call, *s, "GET", s->options.transfer_write_scopes);
    if (!t) return std::unexpected(t.error());
    auto& [url, path, real, request, progress] = *t;
    request.progress([&](const base::http::Progress& p) {
      progress(p.received, p.receive_total);
      return true;
    });
    // Into a unique temporary file beside the target, flushed and renamed
    // over it only when the whole body arrived with a success status; two
    // downloads to one target never share a temporary.
    auto temp = base::file::DurableFile::create(real, {.mode = 0644});
    if (!temp) {
      return std::unexpected(fmt::format("failed to download to {}: {}", path, base::os_error_text(temp.error())));
    }
    auto response = client_of(*s).download(request, temp->fd());
    auto fail = [&](std::string why) -> Reply {
      return std::unexpected(fmt::format("failed to download {}: {}", url, why));
    };
    if (!response) return fail(response.error().message);
    if (response->status < 200 || response->status > 299) return fail(fmt::format("HTTP status {}", response->status));
    if (auto done = temp->commit(); !done) return fail(base::os_error_text(done.error()));
    return Json(nullptr);
  });
  p.commands["upload"] = blocking([s](const Invoke& call) -> Reply {
    auto t = prepare(call, *s, "POST", s->options.transfer_read_scopes);
    if (!t) return std::unexpected(t.error());
    auto& [url, path, real, request, progress] = *t;
    auto fd = base::file::open(real, O_RDONLY);
    if (!fd) return std::unexpected(fmt::format("failed to upload {}: {}", path, base::os_error_text(fd.error())));
    struct stat st {};
    ::fstat(fd->get(), &st);
    request.upload_file(fd->get(), static_cast<std::uint64_t>(st.st_size));
    request.progress([&](const base::http::Progress& p) {
      progress(p.sent, p.send_total);
      return true;
    });
    auto response = client_of(*s).send(request);
    fd->reset();
    if (!response) return std::unexpected(fmt::format("failed to upload {}: {}", path, response.error().message));
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(fmt::format("failed to upload {}: HTTP status {}", path, response->status));
    }
    return Json(response->body);
  });
  return p;
}

}  // namespace fw::services
