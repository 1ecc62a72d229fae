/*
 * Keeps the registered domains in one JSON file and hands out handles that answer from it. The
 * list is not cached: each call reads the file again while holding mutex_, and add and remove hold
 * that lock across the whole read, change and rewrite. A handle shares ownership of the registry
 * and asks is_registered before it gives an answer. The registry must itself be owned by a
 * shared_ptr before manager is called, because manager uses shared_from_this.
 */
#include "KestrovaFileProviderHost/linux/domain_registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "KestrovaFileProviderHost/file_io.hpp"
#include "KestrovaFileProviderHost/host_json.hpp"

namespace kestrova::host::linux_layer {
namespace {

HostError provider_error(long code) { return {kFileProviderDomain, code, 0}; }

// A missing file counts as an empty registry, so the first use needs no setup. Any other read
// error, or a single entry that cannot be decoded, fails the whole read; otherwise add or remove
// would write back a shortened list and lose domains.
Result<std::vector<Domain>> read_registry(const std::filesystem::path& file) {
  auto data = read_whole_file(file);
  if (!data) {
    if (data.error() == HostError::cocoa(cocoa::fileReadNoSuchFile)) return std::vector<Domain>{};
    return fail(data.error());
  }
  auto value = parse_json(*data);
  if (!value) return fail(value.error());
  auto list = json_read::array(*value, "domains");
  if (!list) return fail(list.error());
  std::vector<Domain> out;
  for (const Json& entry : **list) {
    auto id = json_read::string(entry, "identifier");
    if (!id) return fail(id.error());
    auto name = json_read::string(entry, "displayName");
    if (!name) return fail(name.error());
    out.push_back({std::move(*id), std::move(*name)});
  }
  return out;
}

// Replaces the complete list, so the caller passes every domain that is to stay and holds mutex_
// from its read up to this write.
Status write_registry(const std::filesystem::path& file, const std::vector<Domain>& domains) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(HostError::cocoa(cocoa::fileWriteUnknown));
  Json list = Json::array();
  for (const Domain& d : domains) list.push_back(Json{{"identifier", d.identifier}, {"displayName", d.displayName}});
  // The registry's lock is this process's alone.
  return write_file_atomically(file, dump_json(Json{{"domains", std::move(list)}}), Writers::unlocked);
}

// Holds its own copy of the domain and looks the identifier up on each call, so a handle that
// outlives the domain's removal answers kProviderNotFound.
class Handle final : public DomainHandle {
 public:
  Handle(std::shared_ptr<DomainRegistry> registry, Domain domain)
      : registry_(std::move(registry)), domain_(std::move(domain)) {}

  Status signal(const std::string&) override {
    // Nothing enumerates on Linux; the signal only needs the domain to exist.
    auto registered = registry_->is_registered(domain_.identifier);
    if (!registered) return fail(registered.error());
    if (!*registered) return fail(provider_error(kProviderNotFound));
    return {};
  }

  Result<std::filesystem::path> userVisiblePath(const std::string& item) override {
    auto registered = registry_->is_registered(domain_.identifier);
    if (!registered) return fail(registered.error());
    if (!*registered) return fail(provider_error(kProviderNotFound));
    // Only the root container has a path here; any other item gives kNoSuchItem, even when the
    // domain is registered.
    if (item != kRootContainer) return fail(provider_error(kNoSuchItem));
    return registry_->root_of(domain_);
  }

 private:
  std::shared_ptr<DomainRegistry> registry_;
  Domain domain_;
};

}  // namespace

DomainRegistry::DomainRegistry(std::filesystem::path registry, std::filesystem::path roots)
    : registry_(std::move(registry)), roots_(std::move(roots)) {}

std::filesystem::path DomainRegistry::root_of(const Domain& domain) const {
  // The display name is the host's own constant, never outside input.
  return roots_ / domain.displayName;
}

Result<std::vector<Domain>> DomainRegistry::domains() {
  std::lock_guard lock(mutex_);
  return read_registry(registry_);
}

// Takes the lock through domains(). The mutex is not recursive, so add and remove, which already
// hold it, must search their own list instead of calling this.
Result<bool> DomainRegistry::is_registered(const std::string& identifier) {
  auto all = domains();
  if (!all) return fail(all.error());
  for (const Domain& d : *all)
    if (d.identifier == identifier) return true;
  return false;
}

Status DomainRegistry::add(const Domain& domain) {
  std::lock_guard lock(mutex_);
  auto all = read_registry(registry_);
  if (!all) return fail(all.error());
  std::error_code ec;
  // The error in ec is not read: if the parent folder could not be made, the mkdir below fails and
  // reports it.
  std::filesystem::create_directories(roots_, ec);
  const std::filesystem::path root = root_of(domain);
  // An existing root is accepted and keeps its mode and content. The folder comes before the
  // registry entry, so a failed mkdir registers nothing.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail(HostError::cocoa(cocoa::fileWriteUnknown));
  // Adding a known identifier again succeeds without rewriting the file; the stored display name
  // stays as it was.
  for (const Domain& d : *all)
    if (d.identifier == domain.identifier) return {};
  all->push_back(domain);
  return write_registry(registry_, *all);
}

Status DomainRegistry::remove(const Domain& domain) {
  std::lock_guard lock(mutex_);
  auto all = read_registry(registry_);
  if (!all) return fail(all.error());
  const auto before = all->size();
  std::erase_if(*all, [&](const Domain& d) { return d.identifier == domain.identifier; });
  // An unchanged size means that no entry matched, so the file is left alone and the caller gets
  // kProviderNotFound.
  if (all->size() == before) return fail(provider_error(kProviderNotFound));
  // The entry goes first: when this write fails, the root folder is still there for the domain
  // that is still registered.
  if (auto s = write_registry(registry_, *all); !s) return fail(s.error());
  // Only an empty root goes: whatever the user put there stays.
  ::rmdir(root_of(domain).c_str());
  return {};
}

std::shared_ptr<DomainHandle> DomainRegistry::manager(const Domain& domain) {
  return std::make_shared<Handle>(shared_from_this(), domain);
}

}  // namespace kestrova::host::linux_layer
