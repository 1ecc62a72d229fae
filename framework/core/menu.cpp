// Menus as resources the page builds, changes and installs. The model lives
// here; the backend renders it (the application menu, context menus).
#include <atomic>
#include <future>

#include <fmt/format.h>

#include "framework/module/handlers.hpp"

namespace fw::core {

// Defined with the image service and declared here by hand; the two signatures must stay the same.
std::expected<Image, std::string> image_of(const services::Services& s, ResourceId rid);

namespace {

using services::Reply;
using services::now;
using Kind = MenuNode::Kind;

// Maps the kind names the page uses. Separators have no name of their own here: the page asks for
// a "Predefined" entry whose item is "Separator", and create() changes the kind.
std::optional<Kind> kind_of(std::string_view name) {
  if (name == "Menu") return Kind::menu;
  if (name == "Submenu") return Kind::submenu;
  if (name == "MenuItem") return Kind::item;
  if (name == "Check") return Kind::check;
  if (name == "Icon") return Kind::icon;
  if (name == "Predefined") return Kind::predefined;
  return std::nullopt;
}

// The reverse of kind_of, except that a separator is reported as "Predefined", so the page gets
// back a name it can also send.
std::string_view name_of(Kind kind) {
  switch (kind) {
    case Kind::menu: return "Menu";
    case Kind::submenu: return "Submenu";
    case Kind::item: return "MenuItem";
    case Kind::check: return "Check";
    case Kind::icon: return "Icon";
    case Kind::predefined:
    case Kind::separator: return "Predefined";
  }
  return "MenuItem";
}

// Declared ahead because an entry holds EntryRefs to its children. Each reference carries the rid
// beside the pointer, so replies can name an entry without searching the resource table.
struct Entry;
using EntryRef = std::pair<ResourceId, std::shared_ptr<Entry>>;

// One node of a menu. Children are shared, not copied: the same entry can sit in several menus,
// and a change to it shows in each of them at the next rendering.
struct Entry : Resource {
  // Set in create() before the entry is registered and not changed afterwards, which is why it may
  // be read without the model's lock. Text, flags and children do change and need it.
  Kind kind = Kind::item;
  std::string id, text, predefined;
  bool enabled = true, checked = false;
  std::optional<std::string> accelerator;
  std::optional<Image> icon;
  std::vector<EntryRef> children;

  bool holds_items() const { return kind == Kind::menu || kind == Kind::submenu; }
};

// Everything of the menus behind one lock.
struct Model {
  // Guards app_menu and the changeable fields of the entries. It is not recursive, so code that
  // holds it must not call refresh(), which takes it again.
  std::mutex mutex;
  std::optional<EntryRef> app_menu;
  std::atomic<std::uint64_t> next_id{1};
};

// Makes a deep copy of plain values, children included. The caller holds the model's lock; the
// copy shares nothing with the entries, so the backend can render it later without that lock.
MenuNode node_of(const Entry& e) {
  MenuNode n;
  n.kind = e.kind;
  n.id = e.id;
  n.text = e.text;
  n.enabled = e.enabled;
  n.checked = e.checked;
  n.accelerator = e.accelerator;
  n.predefined = e.predefined;
  for (const auto& [rid, child] : e.children) n.children.push_back(node_of(*child));
  return n;
}

// The form in which entries are named to the page, such as [7, "Submenu"]. item_ref accepts the
// same form back.
Json ref_json(const EntryRef& r) { return Json::array({r.first, name_of(r.second->kind)}); }

std::expected<EntryRef, std::string> entry_arg(const Args& args, const services::Services& s,
                                              std::string_view key = "rid") {
  auto rid = args.u64(key);
  if (!rid) return std::unexpected(rid.error());
  auto e = s.resources->get<Entry>(*rid);
  if (!e) return std::unexpected(e.error());
  return EntryRef{*rid, *e};
}

// An item reference: [rid, kind] or a bare rid.
std::expected<EntryRef, std::string> item_ref(const Args& args, const services::Services& s, const Json& v) {
  // Only the rid counts; the kind beside it is not compared, and the entry's own kind decides. An
  // empty array falls through as itself and fails the number test.
  const Json& rid = v.is_array() && !v.empty() ? v[0] : v;
  // Negative and fractional numbers are refused here, before get<ResourceId>() could convert them.
  if (!rid.is_number_unsigned()) return std::unexpected(args.error("items", "expected [rid, kind] pairs"));
  auto e = s.resources->get<Entry>(rid.get<ResourceId>());
  if (!e) return std::unexpected(e.error());
  if ((*e)->kind == Kind::menu) return std::unexpected(std::string("a menu cannot be an item of another menu"));
  return EntryRef{rid.get<ResourceId>(), *e};
}

std::expected<std::vector<EntryRef>, std::string> items_arg(const Args& args, const services::Services& s) {
  const Json& items = args.value("items");
  std::vector<EntryRef> out;
  if (items.is_null()) return std::unexpected(args.error("items", "command missing required key items"));
  // Tells one reference from a list. [7, "Check"] has a string in second place, so it is a single
  // pair and gets wrapped; [[7, "Check"], [8, "Icon"]] and [7, 8] are lists of two. A bare 7 is
  // wrapped too.
  const Json list = items.is_array() && !(items.size() == 2 && items[1].is_string()) ? items : Json::array({items});
  for (const auto& v : list) {
    auto r = item_ref(args, s, v);
    // One bad reference fails the whole list before the caller has inserted anything.
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Builds one entry from the page's options; its callers hold the model's lock. Registration comes
// last, so a failed call leaves no rid for this entry. Text, flags and accelerators of the wrong
// type are passed over and keep their defaults, while an unknown image, a nameless predefined item
// or a bad child is an error.
std::expected<EntryRef, std::string> create(const services::Services& s, Model& model, Kind kind,
                                           const Json& options) {
  auto e = std::make_shared<Entry>();
  e->kind = kind;
  auto text = [&](const char* key) -> std::string {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  e->id = text("id");
  // An entry without an id gets "menu-1", "menu-2" and so on, so that it can still be found
  // through the get command.
  if (e->id.empty()) e->id = fmt::format("menu-{}", model.next_id.fetch_add(1));
  e->text = text("text");
  if (auto it = options.find("enabled"); it != options.end() && it->is_boolean()) e->enabled = it->get<bool>();
  if (auto it = options.find("checked"); it != options.end() && it->is_boolean()) e->checked = it->get<bool>();
  if (auto it = options.find("accelerator"); it != options.end() && it->is_string()) e->accelerator = it->get<std::string>();
  if (auto it = options.find("icon"); it != options.end() && it->is_number_unsigned()) {
    auto image = image_of(s, it->get<ResourceId>());
    if (!image) return std::unexpected(image.error());
    // The entry keeps its own copy of the picture, so the image's rid may be closed afterwards.
    e->icon = std::move(*image);
  }
  if (kind == Kind::predefined) {
    auto it = options.find("item");
    if (it != options.end() && it->is_string()) {
      e->predefined = it->get<std::string>();
    } else if (it != options.end() && it->is_object() && !it->empty()) {
      // In the object form the name is the key: {"About": {}} gives "About", and the value under
      // it is not read.
      e->predefined = it->begin().key();
    }
    if (e->predefined.empty()) return std::unexpected(std::string("a predefined item needs its item name"));
    // From here on the entry is a separator in the model, though name_of still calls it
    // "Predefined" to the page.
    if (e->predefined == "Separator") e->kind = Kind::separator;
    // A predefined item without a text shows its name, so "Copy" is labelled "Copy".
    if (e->text.empty()) e->text = e->predefined;
  }
  if (auto it = options.find("items"); it != options.end() && it->is_array()) {
    // Tested before the loop, so even an empty items array is refused on an entry that cannot hold
    // any.
    if (!e->holds_items()) return std::unexpected(std::string("only menus and submenus hold items"));
    for (const auto& child : *it) {
      const Json& rid = child.is_array() && !child.empty() ? child[0] : child;
      if (!rid.is_number_unsigned()) return std::unexpected(std::string("menu items must be given by [rid, kind]"));
      auto c = s.resources->get<Entry>(rid.get<ResourceId>());
      if (!c) return std::unexpected(c.error());
      e->children.emplace_back(rid.get<ResourceId>(), *c);
    }
  }
  const ResourceId rid = s.resources->add(e);
  return EntryRef{rid, e};
}

// Searches depth first and returns the first match: a child is tested before its own children, and
// those before its next sibling. The entry the search starts from is not tested.
std::optional<EntryRef> find_id(const EntryRef& in, const std::string& id) {
  for (const auto& child : in.second->children) {
    if (child.second->id == id) return child;
    if (auto deeper = find_id(child, id)) return deeper;
  }
  return std::nullopt;
}

// Re-renders the application menu after a change (main thread).
void refresh(const App& app, Model& model) {
  std::optional<MenuNode> node;
  {
    // The lock covers only the copying. It is released before the task is handed over, so the
    // backend never renders while holding it.
    std::lock_guard lock(model.mutex);
    if (model.app_menu) node = node_of(*model.app_menu->second);
  }
  if (!node) return;
  // The task owns its copies of app and node because the command may have returned by the time it
  // runs. The pointer is good only during set_app_menu, so a backend must copy what it keeps. The
  // result is dropped: a command succeeds whether or not the menu could be shown.
  app.run_on_main_thread([app, node = std::move(*node)] { (void)app.backend().set_app_menu(&node); });
}

std::expected<EntryRef, std::string> default_menu(const services::Services& s, Model& model,
                                                 const std::string& product) {
  // Failures are not handled here; each result is stored as it is and checked in the loop below.
  // The caller must hold the model's lock, as create() expects.
  auto item = [&](const char* predefined, const char* accel = nullptr) {
    Json o{{"item", predefined}};
    if (accel) o["accelerator"] = accel;
    return create(s, model, Kind::predefined, o);
  };
  std::vector<std::pair<std::string, std::vector<std::expected<EntryRef, std::string>>>> subs;
  // Quit carries Ctrl+Q: a window kept hidden by background work can still
  // be quit from the keyboard.
  subs.push_back({product, {item("About"), item("Separator"), item("Quit", "Ctrl+Q")}});
  subs.push_back({"Edit", {item("Undo"), item("Redo"), item("Separator"), item("Cut"), item("Copy"), item("Paste"),
                           item("SelectAll")}});
  subs.push_back({"View", {item("Fullscreen")}});
  subs.push_back({"Window", {item("Minimize"), item("Maximize"), item("Separator"), item("CloseWindow")}});
  Json root_items = Json::array();
  for (auto& [title, items] : subs) {
    Json refs = Json::array();
    for (auto& i : items) {
      if (!i) return std::unexpected(i.error());
      refs.push_back(ref_json(*i));
    }
    // The children are passed as [rid, kind] JSON and looked up again by create(), so the default
    // menu is built by the same path as one the page assembles.
    auto sub = create(s, model, Kind::submenu, Json{{"text", title}, {"items", refs}});
    if (!sub) return sub;
    root_items.push_back(ref_json(*sub));
  }
  return create(s, model, Kind::menu, Json{{"items", root_items}});
}

}  // namespace

Plugin menu_plugin(std::shared_ptr<services::Services> s) {
  // The handlers below share this model through captured pointers, so it lives as long as any of
  // them.
  auto model = std::make_shared<Model>();
  Plugin p;
  p.name = "menu";
  auto& c = p.commands;

  // A command on one entry: the body runs under the model's lock, then the
  // application menu is re-rendered when `changes` is set.
  auto on_entry = [s, model](bool changes, auto body) {
    return now([s, model, changes, body](const Invoke& call) -> Reply {
      Args args(call);
      // The entry is looked up before the lock is taken. The shared pointer keeps it alive through
      // the body, even if its rid is closed at the same time.
      auto e = entry_arg(args, *s);
      if (!e) return std::unexpected(e.error());
      Reply r;
      {
        std::lock_guard lock(model->mutex);
        r = body(args, *e);
      }
      // Must stay outside the block above: refresh() locks the same mutex and would deadlock
      // inside it. A failed body triggers no re-rendering. The whole application menu is rendered
      // again, whether or not this entry belongs to it.
      if (r && changes) refresh(call.app(), *model);
      return r;
    });
  };

  c["new"] = now([s, model](const Invoke& call) -> Reply {
    Args args(call);
    auto kind_name = args.string("kind");
    if (!kind_name) return std::unexpected(kind_name.error());
    auto kind = kind_of(*kind_name);
    if (!kind) return std::unexpected(args.error("kind", fmt::format("unknown menu kind {}", *kind_name)));
    auto options = args.object("options");
    if (!options) return std::unexpected(options.error());
    std::lock_guard lock(model->mutex);
    auto e = create(*s, *model, *kind, *options);
    if (!e) return std::unexpected(e.error());
    // The second element is the entry's id, not its kind as in ref_json, since the page may have
    // left the id to be generated.
    return Json::array({e->first, e->second->id});
  });

  auto add_items = [s](const Args& args, EntryRef& e, std::optional<std::size_t> at) -> Reply {
    if (!e.second->holds_items()) return std::unexpected(std::string("only menus and submenus hold items"));
    auto items = items_arg(args, *s);
    if (!items) return std::unexpected(items.error());
    auto& children = e.second->children;
    // A position past the end means the end: with 3 children, 10 becomes 3. No position appends.
    std::size_t pos = at ? std::min(*at, children.size()) : children.size();
    for (auto& item : *items) {
      // An entry holding itself would make node_of and find_id recurse without end.
      if (item.second == e.second) return std::unexpected(std::string("a menu cannot hold itself"));
      // Advancing pos keeps the order given: prepending [a, b] to [c] gives a, b, c rather than b,
      // a, c.
      children.insert(children.begin() + static_cast<std::ptrdiff_t>(pos++), item);
    }
    return Json(nullptr);
  };
  c["append"] = on_entry(true, [add_items](const Args& args, EntryRef& e) { return add_items(args, e, std::nullopt); });
  c["prepend"] = on_entry(true, [add_items](const Args& args, EntryRef& e) { return add_items(args, e, 0); });
  c["insert"] = on_entry(true, [add_items](const Args& args, EntryRef& e) -> Reply {
    auto position = args.u64("position");
    if (!position) return std::unexpected(position.error());
    return add_items(args, e, *position);
  });
  c["remove"] = on_entry(true, [s](const Args& args, EntryRef& e) -> Reply {
    auto item = item_ref(args, *s, args.value("item"));
    if (!item) return std::unexpected(item.error());
    auto& children = e.second->children;
    // Compares the entries themselves, so every occurrence in this menu goes, and removing an item
    // that is not there succeeds. The entry keeps its rid and can be added again.
    std::erase_if(children, [&](const EntryRef& c) { return c.second == item->second; });
    return Json(nullptr);
  });
  c["remove_at"] = on_entry(true, [](const Args& args, EntryRef& e) -> Reply {
    auto position = args.u64("position");
    if (!position) return std::unexpected(position.error());
    auto& children = e.second->children;
    // A position past the end is not an error; null tells the page that nothing was removed.
    if (*position >= children.size()) return Json(nullptr);
    // Copied before the erase, which destroys the element and may drop its reference to the entry.
    EntryRef removed = children[*position];
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(*position));
    return ref_json(removed);
  });
  c["items"] = on_entry(false, [](const Args&, EntryRef& e) -> Reply {
    Json out = Json::array();
    for (const auto& child : e.second->children) out.push_back(ref_json(child));
    return out;
  });
  c["get"] = on_entry(false, [](const Args& args, EntryRef& e) -> Reply {
    auto id = args.string("id");
    if (!id) return std::unexpected(id.error());
    // Looks through submenus as well, not just the direct children, and replies null when no entry
    // has the id.
    auto found = find_id(e, *id);
    return found ? ref_json(*found) : Json(nullptr);
  });
  c["popup"] = now([s, model](const Invoke& call) -> Reply {
    Args args(call);
    auto e = entry_arg(args, *s);
    if (!e) return std::unexpected(e.error());
    auto window = args.opt_string("window");
    if (!window) return std::unexpected(window.error());
    std::optional<Point> at;
    const Json& a = args.value("at");
    // The position is used only when both coordinates are numbers; otherwise the backend receives
    // none. contains() guards the subscripts, since a is const.
    if (a.is_object() && a.contains("x") && a["x"].is_number() && a.contains("y") && a["y"].is_number()) {
      at = Point{a["x"].get<double>(), a["y"].get<double>()};
    }
    MenuNode node;
    {
      std::lock_guard lock(model->mutex);
      // Copied under the lock, so changes made after this point do not reach the menu being
      // opened.
      node = node_of(*e->second);
    }
    const std::string label = window->value_or(call.window_label());
    auto app = call.app();
    // Everything is captured by value because the handler returns without waiting. The null reply
    // means that the menu was handed over, not that it was shown or that something was chosen.
    app.run_on_main_thread([app, label, node = std::move(node), at] { (void)app.backend().popup_menu(label, node, at); });
    return Json(nullptr);
  });
  c["create_default"] = now([s, model](const Invoke& call) -> Reply {
    // Held for the whole build, because default_menu calls create() many times. The menu is only
    // created here; it shows once the page installs it.
    std::lock_guard lock(model->mutex);
    auto menu = default_menu(*s, *model, call.app().context().identity.product_name);
    if (!menu) return std::unexpected(menu.error());
    return Json::array({menu->first, menu->second->id});
  });
  auto install = [s, model](const Invoke& call) -> Reply {
    Args args(call);
    auto e = entry_arg(args, *s);
    if (!e) return std::unexpected(e.error());
    if (e->second->kind != Kind::menu) return std::unexpected(std::string("only a menu can be installed"));
    std::optional<EntryRef> previous;
    {
      std::lock_guard lock(model->mutex);
      // Reading the old menu and storing the new one under one lock makes the reply name exactly
      // the menu that was replaced, even with two installs at once. The model's reference also
      // keeps the menu alive after its rid is closed.
      previous = model->app_menu;
      model->app_menu = *e;
    }
    refresh(call.app(), *model);
    return previous ? ref_json(*previous) : Json(nullptr);
  };
  c["set_as_app_menu"] = now(install);
  // One window, one menu bar: a window menu is the application menu here.
  c["set_as_window_menu"] = now(install);
  c["text"] = on_entry(false, [](const Args&, EntryRef& e) -> Reply { return Json(e.second->text); });
  c["set_text"] = on_entry(true, [](const Args& args, EntryRef& e) -> Reply {
    auto text = args.string("text");
    if (!text) return std::unexpected(text.error());
    e.second->text = *text;
    return Json(nullptr);
  });
  c["is_enabled"] = on_entry(false, [](const Args&, EntryRef& e) -> Reply { return Json(e.second->enabled); });
  c["set_enabled"] = on_entry(true, [](const Args& args, EntryRef& e) -> Reply {
    auto enabled = args.opt_bool("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    // Two levels of failure: the outer value is an error from reading the argument, the inner one
    // is empty when the key is absent. Without this test the double dereference below would read
    // an empty optional.
    if (!*enabled) return std::unexpected(args.error("enabled", "command missing required key enabled"));
    e.second->enabled = **enabled;
    return Json(nullptr);
  });
  c["set_accelerator"] = on_entry(true, [](const Args& args, EntryRef& e) -> Reply {
    auto accel = args.opt_string("accelerator");
    if (!accel) return std::unexpected(accel.error());
    // An absent accelerator is stored as empty, which is how the page removes a shortcut.
    e.second->accelerator = *accel;
    return Json(nullptr);
  });
  c["is_checked"] = on_entry(false, [](const Args&, EntryRef& e) -> Reply {
    // create() accepts a checked flag for any kind, but only check items may read or change it.
    if (e.second->kind != Kind::check) return std::unexpected(std::string("the item is not a check item"));
    return Json(e.second->checked);
  });
  c["set_checked"] = on_entry(true, [](const Args& args, EntryRef& e) -> Reply {
    if (e.second->kind != Kind::check) return std::unexpected(std::string("the item is not a check item"));
    auto checked = args.opt_bool("checked");
    if (!checked) return std::unexpected(checked.error());
    if (!*checked) return std::unexpected(args.error("checked", "command missing required key checked"));
    e.second->checked = **checked;
    return Json(nullptr);
  });
  c["set_icon"] = on_entry(true, [s](const Args& args, EntryRef& e) -> Reply {
    if (e.second->kind != Kind::icon) return std::unexpected(std::string("the item is not an icon item"));
    const Json& icon = args.value("icon");
    // Null removes the icon and needs no image lookup; a rid stores a copy of the picture.
    if (icon.is_null()) {
      e.second->icon.reset();
      return Json(nullptr);
    }
    if (!icon.is_number_unsigned()) return std::unexpected(args.error("icon", "expected an image rid"));
    auto image = image_of(*s, icon.get<ResourceId>());
    if (!image) return std::unexpected(image.error());
    e.second->icon = std::move(*image);
    return Json(nullptr);
  });
  // The application's Window and Help menus are a macOS notion; on Linux
  // these succeed and change nothing.
  c["set_as_windows_menu_for_nsapp"] = on_entry(false, [](const Args&, EntryRef&) -> Reply { return Json(nullptr); });
  // The rid is still looked up by on_entry, so an unknown entry is an error even here; nothing is
  // rendered again.
  c["set_as_help_menu_for_nsapp"] = on_entry(false, [](const Args&, EntryRef&) -> Reply { return Json(nullptr); });
  return p;
}

}  // namespace fw::core
