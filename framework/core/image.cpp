// Images as resources: RGBA pixels with a width and a height. Image files
// (PNG and whatever else gdk-pixbuf reads) are decoded without a display.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include "framework/module/handlers.hpp"

namespace fw::core {
namespace {

using services::Reply;
using services::blocking;
using services::now;

// The type is local to this source file, so code elsewhere cannot look it up by type and has to go
// through image_of.
class ImageResource : public Resource {
 public:
  explicit ImageResource(Image image) : image(std::move(image)) {}
  Image image;
};

// Turns an encoded picture into tightly packed RGBA, four bytes a pixel with no padding between
// rows. The loader finds out the format from the data itself.
std::expected<Image, std::string> decode(const Bytes& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Closing tells the loader that the data has ended, so a picture cut short can still fail here.
  // It has to succeed before the pixbuf is used.
  const bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    if (!error) gdk_pixbuf_loader_close(loader, nullptr);
    // The message belongs to the GError and must be copied before the error is freed.
    std::string why = error ? error->message : "unknown image format";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return std::unexpected(fmt::format("failed to decode image: {}", why));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) {
    g_object_unref(loader);
    return std::unexpected(std::string("failed to decode image: no picture in the data"));
  }
  // The loader owns pixbuf, so a reference or a converted copy is taken before the loader is
  // released. Either branch leaves one reference to drop at the end. FALSE means that no colour is
  // turned transparent; the added alpha is opaque.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!rgba) return std::unexpected(std::string("failed to decode image: out of memory"));
  Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  // Widening before the multiplication matters: 40000 x 40000 x 4 is 6.4 billion, which does not
  // fit in 32 bits.
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Rows lie stride bytes apart and may end in padding, so they are copied one at a time, width
    // * 4 bytes each. The last row need not be padded, so copying stride * height bytes could read
    // past the end.
    const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + static_cast<std::size_t>(image.width) * 4);
  }
  g_object_unref(rgba);
  return image;
}

// The shared pointer keeps the image alive while a command uses it, even if its rid is closed
// meanwhile.
std::expected<std::shared_ptr<ImageResource>, std::string> image_arg(const Args& args, const services::Services& s) {
  auto rid = args.u64("rid");
  if (!rid) return std::unexpected(rid.error());
  return s.resources->get<ImageResource>(*rid);
}

}  // namespace

Plugin image_plugin(std::shared_ptr<services::Services> s) {
  Plugin p;
  p.name = "image";
  auto& c = p.commands;
  c["new"] = now([s](const Invoke& call) -> Reply {
    Args args(call);
    auto rgba = args.bytes("rgba");
    if (!rgba) return std::unexpected(rgba.error());
    auto width = args.u64("width");
    if (!width) return std::unexpected(width.error());
    auto height = args.u64("height");
    if (!height) return std::unexpected(height.error());
    // The side limits are tested first so that the product cannot wrap: at most 65535 x 65535 x 4,
    // about 17 billion, fits in 64 bits. A 2x3 image needs exactly 24 bytes.
    if (*width > 65535 || *height > 65535 || rgba->size() != *width * *height * 4) {
      return std::unexpected(fmt::format("invalid image: {} bytes are not {}x{} RGBA pixels", rgba->size(), *width,
                                         *height));
    }
    Image image{std::move(*rgba), static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
    return Json(s->resources->add(std::make_shared<ImageResource>(std::move(image))));
  });
  c["from_bytes"] = blocking([s](const Invoke& call) -> Reply {
    Args args(call);
    auto bytes = args.bytes("bytes");
    if (!bytes) return std::unexpected(bytes.error());
    auto image = decode(*bytes);
    if (!image) return std::unexpected(image.error());
    return Json(s->resources->add(std::make_shared<ImageResource>(std::move(*image))));
  });
  // Reading a file for the page: held to what the page may read through the
  // file-system service (its global scope and the run-time scope).
  c["from_path"] = blocking([s](const Invoke& call) -> Reply {
    Args args(call);
    auto path = args.string("path");
    if (!path) return std::unexpected(path.error());
    Scope fs;
    // Without a global scope fs stays empty, and only the run-time scope is left to allow the
    // path.
    if (const Scope* global = call.app().context().authority->global_scope("fs")) fs = *global;
    auto real = services::check_path(*path, s->fs_runtime, services::PathRules::from(fs, s->dirs));
    if (!real) return std::unexpected(real.error());
    GError* error = nullptr;
    gchar* data = nullptr;
    gsize length = 0;
    // Opens the path that check_path returned, not the text the page sent, so the file read is the
    // one the rules were applied to. Error texts use the page's own spelling.
    if (!g_file_get_contents(real->c_str(), &data, &length, &error)) {
      std::string why = error->message;
      g_error_free(error);
      return std::unexpected(fmt::format("failed to read image {}: {}", *path, why));
    }
    // The bytes are copied because GLib allocated the buffer and it must go back through g_free.
    Bytes bytes(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + length);
    g_free(data);
    auto image = decode(bytes);
    if (!image) return std::unexpected(image.error());
    return Json(s->resources->add(std::make_shared<ImageResource>(std::move(*image))));
  });
  c["rgba"] = now([s](const Invoke& call) -> Reply {
    Args args(call);
    auto image = image_arg(args, *s);
    if (!image) return std::unexpected(image.error());
    return json_of((*image)->image.rgba);
  });
  c["size"] = now([s](const Invoke& call) -> Reply {
    Args args(call);
    auto image = image_arg(args, *s);
    if (!image) return std::unexpected(image.error());
    return Json{{"width", (*image)->image.width}, {"height", (*image)->image.height}};
  });
  return p;
}

// For other services (menu icons): the image under `rid`.
std::expected<Image, std::string> image_of(const services::Services& s, ResourceId rid) {
  // Returns a copy of the pixels, so the caller's icon does not depend on the resource staying
  // open.
  auto image = s.resources->get<ImageResource>(rid);
  if (!image) return std::unexpected(image.error());
  return (*image)->image;
}

}  // namespace fw::core
