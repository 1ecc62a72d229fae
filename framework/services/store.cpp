// The page's key-value stores: JSON files below the application data folder.
// A store's file name comes from the page, so it must be relative, free of
// ".." and NUL, and stay inside that folder after links are resolved.
#include <map>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "framework/services/handlers.hpp"

namespace fw::services {
namespace {

namespace fsys = std::filesystem;

class StoreRegistry;

// Keeps one store's values in memory and touches the file just on load and save. mutex_ is held
// for the whole of a read, change, load or save, so commands on the same store run one after
// another and a save writes a consistent state.
class Store : public core::Resource {
 public:
  Store(fsys::path file, std::string name, Json defaults, bool auto_save, std::weak_ptr<StoreRegistry> registry)
      : file_(std::move(file)), name_(std::move(name)), defaults_(std::move(defaults)), auto_save_(auto_save),
        registry_(std::move(registry)) {}
  // Takes the file out of the registry, so a later load of the same path builds a new store
  // instead of returning the number of a closed one. Nothing is written here.
  void close() override;

  std::expected<void, std::string> load() {
    std::lock_guard lock(mutex_);
    return load_locked();
  }
  // `f` gets the live values, so it must not alter them: nothing on this path saves. It must not
  // call back into the store either, as mutex_ is already held and is not recursive.
  template <class F>
  Reply read(F f) {
    std::lock_guard lock(mutex_);
    return f(values_);
  }
  // Runs `f` on the values and saves when the store saves on its own.
  template <class F>
  Reply change(F f) {
    std::lock_guard lock(mutex_);
    Reply r = f(values_, defaults_);
    // The change is already made in memory when the save runs, so a failed save reports an error
    // while the values keep the change. When `f` itself fails, nothing is written.
    if (r && auto_save_) {
      if (auto saved = save_locked(); !saved) return std::unexpected(saved.error());
    }
    return r;
  }
  std::expected<void, std::string> save() {
    std::lock_guard lock(mutex_);
    return save_locked();
  }
  const std::string& name() const { return name_; }

 private:
  std::expected<void, std::string> load_locked() {
    auto text = base::file::read_file(file_);
    // Without a readable file, as on first use, the store starts from its defaults and the load
    // succeeds.
    if (!text) {
      values_ = defaults_;
      return {};
    }
    auto read = base::json::read_ordered_json(*text);
    Json parsed = read ? std::move(*read) : Json();
    // Text that does not parse became a null value above, so it ends in the same error as, say, a
    // JSON array. Leaving before values_ is assigned keeps the earlier values when a reload fails.
    if (!parsed.is_object()) {
      return std::unexpected(fmt::format("failed to load store {}: the file is not a JSON object", name_));
    }
    // The file wins over the defaults, one top-level key at a time: defaults {"a":1,"b":2} with a
    // file {"b":5} give {"a":1,"b":5}. Nested objects are replaced whole, not merged.
    values_ = defaults_;
    for (auto& [k, v] : parsed.items()) values_[k] = v;
    return {};
  }

  // A crash leaves either the old or the new contents. Every write of this
  // file holds mutex_, so a temporary an interrupted save left goes too.
  std::expected<void, std::string> save_locked() {
    std::error_code ec;
    // The error code is not examined: if the folder could not be made, the write below fails and
    // reports it.
    fsys::create_directories(file_.parent_path(), ec);
    if (auto saved = base::file::write_durably(file_, values_.dump(2), {.mode = 0600, .remove_stale = true}); !saved) {
      return std::unexpected(fmt::format("failed to save store {}: {}", name_, base::os_error_text(saved.error())));
    }
    return {};
  }

  // Guards values_ and the file on disk; the other members are set in the constructor and stay
  // unchanged.
  std::mutex mutex_;
  fsys::path file_;
  std::string name_;
  Json defaults_;
  bool auto_save_;
  Json values_ = Json::object();
  std::weak_ptr<StoreRegistry> registry_;
};

// Which store file is open under which number.
class StoreRegistry {
 public:
  std::optional<core::ResourceId> find(const fsys::path& file) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(file);
    if (it == open_.end()) return std::nullopt;
    return it->second;
  }
  void put(const fsys::path& file, core::ResourceId id) {
    std::lock_guard lock(mutex_);
    open_[file] = id;
  }
  void forget(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::erase_if(open_, [&](const auto& kv) { return kv.first == fsys::path(name); });
  }
  std::mutex load_mutex;  // held over find-then-load

 private:
  std::mutex mutex_;
  // Keyed by the resolved path. It holds numbers, not stores, so an entry does not keep a store
  // alive.
  std::map<fsys::path, core::ResourceId> open_;
};

void Store::close() {
  // The command handlers own the registry, so it may be gone by the time a store is closed; then
  // there is nothing to forget.
  if (auto r = registry_.lock()) r->forget(file_.string());
}

std::expected<fsys::path, std::string> store_file(const Services& s, const std::string& name) {
  auto refuse = [&] { return std::unexpected(fmt::format("invalid store path: {}", name)); };
  // An absolute name has to go before the join below, because joining a path with an absolute one
  // drops the data folder altogether.
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return refuse();
  for (const auto& part : fsys::path(name)) {
    // Compares whole components: "a/../b" is refused even though it would stay inside, while
    // "a..b" is an ordinary name.
    if (part == "..") return refuse();
  }
  auto data = s.dirs.by_name("AppData");
  if (!data) return std::unexpected(data.error());
  auto root = resolve_path(data->string());
  auto file = resolve_path((*data / name).string());
  if (!root || !file) return refuse();
  // The file must lie strictly inside the data folder, whole components.
  auto r = root->begin();
  auto f = file->begin();
  // Comparing by component rather than by text keeps siblings out: with the root /data/app, the
  // file /data/app2/x differs at "app2" and is refused, though its text starts with the root's.
  for (; r != root->end(); ++r, ++f) {
    if (f == file->end() || *r != *f) return refuse();
  }
  // All components matched and none is left, so the name led to the data folder itself.
  if (f == file->end()) return refuse();
  return *file;
}

}  // namespace

Plugin store_plugin(std::shared_ptr<Services> s) {
  auto registry = std::make_shared<StoreRegistry>();
  Plugin p;
  p.name = "store";
  auto& c = p.commands;

  auto open_store = [s, registry](const Invoke& call, bool create) -> Reply {
    core::Args args(call);
    auto name = args.string("path");
    if (!name) return std::unexpected(name.error());
    auto file = store_file(*s, *name);
    if (!file) return std::unexpected(file.error());
    // Held until the new store is registered, so two loads of one path cannot both miss in find()
    // and open the file twice with separate values. Opening other stores waits meanwhile too.
    std::lock_guard lock(registry->load_mutex);
    // A store that is already open is shared as it is; the options of this call are not read.
    if (auto id = registry->find(*file)) return Json(*id);
    if (!create) return Json(nullptr);
    auto options = args.object("options");
    if (!options) return std::unexpected(options.error());
    Json defaults = options->contains("defaults") ? (*options)["defaults"] : Json::object();
    if (!defaults.is_object()) return std::unexpected(args.error("options", "defaults must be an object"));
    // Saving on every change is the default, and just a literal false turns it off; a number or
    // null leaves it on.
    const bool auto_save = !options->contains("autoSave") || (*options)["autoSave"] != Json(false);
    auto store = std::make_shared<Store>(*file, file->string(), std::move(defaults), auto_save, registry);
    // A failed load returns before the store gets a number or a registry entry, so the next
    // attempt starts afresh.
    if (auto loaded = store->load(); !loaded) return std::unexpected(loaded.error());
    const auto id = s->resources->add(store);
    registry->put(*file, id);
    return Json(id);
  };
  c["load"] = blocking([open_store](const Invoke& call) { return open_store(call, true); });
  c["get_store"] = blocking([open_store](const Invoke& call) { return open_store(call, false); });

  // The store named by "rid" and the key argument, when `keyed`.
  auto with_store = [s](auto body) {
    return blocking([s, body](const Invoke& call) -> Reply {
      core::Args args(call);
      auto rid = args.u64("rid");
      if (!rid) return std::unexpected(rid.error());
      auto store = s->resources->get<Store>(*rid);
      if (!store) return std::unexpected(store.error());
      return body(args, **store);
    });
  };

  c["set"] = with_store([](const core::Args& args, Store& store) -> Reply {
    auto key = args.string("key");
    if (!key) return std::unexpected(key.error());
    Json value = args.value("value");
    return store.change([&](Json& v, const Json&) -> Reply {
      v[*key] = value;
      return Json(nullptr);
    });
  });
  c["get"] = with_store([](const core::Args& args, Store& store) -> Reply {
    auto key = args.string("key");
    if (!key) return std::unexpected(key.error());
    return store.read([&](Json& v) -> Reply {
      auto it = v.find(*key);
      // The second element tells a missing key, [null, false], from a key whose stored value is
      // null, [null, true].
      if (it == v.end()) return Json::array({nullptr, false});
      return Json::array({*it, true});
    });
  });
  c["has"] = with_store([](const core::Args& args, Store& store) -> Reply {
    auto key = args.string("key");
    if (!key) return std::unexpected(key.error());
    return store.read([&](Json& v) -> Reply { return Json(v.contains(*key)); });
  });
  c["delete"] = with_store([](const core::Args& args, Store& store) -> Reply {
    auto key = args.string("key");
    if (!key) return std::unexpected(key.error());
    // Answers whether the key was there. A key that has a default comes back on the next load,
    // since loading starts from the defaults.
    return store.change([&](Json& v, const Json&) -> Reply { return Json(v.erase(*key) > 0); });
  });
  c["clear"] = with_store([](const core::Args&, Store& store) -> Reply {
    return store.change([](Json& v, const Json&) -> Reply {
      // Drops the defaults' keys as well, unlike "reset", which goes back to them.
      v = Json::object();
      return Json(nullptr);
    });
  });
  c["reset"] = with_store([](const core::Args&, Store& store) -> Reply {
    return store.change([](Json& v, const Json& defaults) -> Reply {
      v = defaults;
      return Json(nullptr);
    });
  });
  c["keys"] = with_store([](const core::Args&, Store& store) -> Reply {
    return store.read([](Json& v) -> Reply {
      Json out = Json::array();
      for (auto& [k, _] : v.items()) out.push_back(k);
      return out;
    });
  });
  c["values"] = with_store([](const core::Args&, Store& store) -> Reply {
    return store.read([](Json& v) -> Reply {
      Json out = Json::array();
      for (auto& [_, value] : v.items()) out.push_back(value);
      return out;
    });
  });
  c["entries"] = with_store([](const core::Args&, Store& store) -> Reply {
    return store.read([](Json& v) -> Reply {
      Json out = Json::array();
      for (auto& [k, value] : v.items()) out.push_back(Json::array({k, value}));
      return out;
    });
  });
  c["length"] = with_store([](const core::Args&, Store& store) -> Reply {
    return store.read([](Json& v) -> Reply { return Json(v.size()); });
  });
  c["reload"] = with_store([](const core::Args&, Store& store) -> Reply {
    // Replaces what is in memory, so changes not yet saved are discarded.
    if (auto done = store.load(); !done) return std::unexpected(done.error());
    return Json(nullptr);
  });
  c["save"] = with_store([](const core::Args&, Store& store) -> Reply {
    if (auto done = store.save(); !done) return std::unexpected(done.error());
    return Json(nullptr);
  });
  return p;
}

}  // namespace fw::services
