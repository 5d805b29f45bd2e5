/*
 * Keeps JSON key-value stores in files under the application data directory and serves them to
 * pages as the "store" service. resolve_store_path confines a page-given path to that directory
 * and keeps it out of the program's own subdirectories. Store::open reads the file merged with the
 * defaults; set, erase, clear and reset change the in-memory map under one mutex, then report each
 * change through on_change after unlocking. With auto-save, each change pushes a deadline forward,
 * and a single saver task writes once the deadline passes; save, flush and close write at once and
 * wake the saver. Commands reach stores by resource id, and a registry maps each path to its open
 * handle, so loading one path twice gives the same id.
 */
#include "desktop/store.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/fs.hpp"
#include "common/glib_ptr.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace trovana::desktop {

namespace {
// Log target under which failed saves are reported.
constexpr std::string_view kTarget = "trovana_lib::store";

// The directories of the application data directory that hold the program's own files: the
// bundle updater's (state.json and the downloaded bundles it serves) and the log. A page that could
// write there could pick the bundle the program serves, or stop its updates.
constexpr std::string_view kProgramDirs[] = {"ota", "logs"};

// The program directory that `name` would open on some file system. Case-folding ones compare
// names by Unicode case folding after normalisation (casefolded ext4 and f2fs; "logſ", with U+017F,
// is "logs" there), others by their upper case ("ſ" is "S" on NTFS), some ignore invisible
// characters such as U+200B, and some drop trailing dots and spaces. So the name is compatibility-decomposed,
// case-folded and decomposed again, invisible format characters are dropped, and trailing dots and
// spaces go; whatever then reads "ota" or "logs" is refused. Accents are letters of their own there
// ("lögs" stays a name of the page's).
bool ignorable(gunichar c) {
  // U+034F and U+FE00–U+FE0F are invisible but are not in the Format category, so they are listed
  // separately.
  return g_unichar_type(c) == G_UNICODE_FORMAT || c == 0x034F || (c >= 0xFE00 && c <= 0xFE0F);
}

std::optional<std::string_view> program_dir(std::string_view name) {
  // Bytes that are not valid UTF-8 cannot be normalised, so only their ASCII lower case is
  // compared.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    // Not text: no file system folds it onto an ASCII name unless its ASCII lower case already is.
    std::string lower = text::ascii_lower(name);
    for (std::string_view dir : kProgramDirs) {
      if (lower == dir) return dir;
    }
    return std::nullopt;
  }
  glib::CharsPtr decomposed(
      g_utf8_normalize(name.data(), static_cast<gssize>(name.size()), G_NORMALIZE_NFKD));
  if (!decomposed) return std::nullopt;
  glib::CharsPtr casefolded(g_utf8_casefold(decomposed.get(), -1));
  // Case folding can produce characters that decompose further, so the folded text is decomposed
  // once more before the comparison.
  glib::CharsPtr folded_c(casefolded ? g_utf8_normalize(casefolded.get(), -1, G_NORMALIZE_NFKD) : nullptr);
  if (!folded_c) return std::nullopt;
  std::string folded;
  // Rebuilds the string one UTF-8 character at a time, copying each character's bytes unless the
  // character is ignorable.
  for (const char* p = folded_c.get(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (ignorable(c)) continue;
    folded.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
  }
  while (!folded.empty() && (folded.back() == '.' || folded.back() == ' ')) folded.pop_back();
  // For example, "LOGS. " decomposes and folds to "logs. ", loses its trailing dot and space, and
  // matches "logs".
  for (std::string_view dir : kProgramDirs) {
    if (folded == dir) return dir;
  }
  return std::nullopt;
}
}  // namespace

// Null or missing options give the StoreOptions defaults, and a present field holding null counts
// as absent. autoSave false turns auto-save off, true keeps the default, and a number sets the
// delay in milliseconds, at most 86400000 (one day). A wrong type fails with a message that names
// the field.
Result<StoreOptions> parse_store_options(const Json* options) {
  StoreOptions out;
  if (!options || options->is_null()) return out;
  auto reader = json::ObjectReader::of(*options);
  if (!reader) return fail("options: " + reader.error());
  if (const Json* d = reader->find("defaults"); d && !d->is_null()) {
    if (!d->is_object())
      return fail("options: field `defaults`: invalid type: {}, expected a map", json::describe(*d));
    out.defaults = *d;
  }
  if (const Json* a = reader->find("autoSave"); a && !a->is_null()) {
    if (a->is_boolean()) {
      if (!a->get<bool>()) out.auto_save.reset();
    } else {
      auto ms = json::as_unsigned(*a, 24ull * 3600 * 1000, "a boolean or a number of milliseconds");
      if (!ms) return fail("options: field `autoSave`: " + ms.error());
      out.auto_save = std::chrono::milliseconds(*ms);
    }
  }
  auto create_new = reader->boolean_or("createNew", false);
  if (!create_new) return fail("options: " + create_new.error());
  out.create_new = *create_new;
  auto override_defaults = reader->boolean_or("overrideDefaults", false);
  if (!override_defaults) return fail("options: " + override_defaults.error());
  out.override_defaults = *override_defaults;
  return out;
}

// Checks the path lexically first, then against the disk. For example, "a/../ota/x" normalises to
// "ota/x" and is refused by its first part, while "../x" starts with ".." and fails as outside the
// directory.
Result<std::filesystem::path> resolve_store_path(const std::filesystem::path& base, std::string_view given) {
  std::filesystem::path p(given);
  if (given.empty() || p.is_absolute()) {
    return fail("store path {} must be relative to the application data directory", text::quoted(given));
  }
  std::filesystem::path normal = p.lexically_normal();
  // has_filename is false for a path ending in a separator, such as "dir/", which lexically_normal
  // keeps as written.
  if (normal.empty() || *normal.begin() == ".." || normal == "." || !normal.has_filename()) {
    return fail("store path {} must name a file inside the application data directory", text::quoted(given));
  }
  const auto refuse_program_dir = [&](std::string_view dir) {
    return fail("store path {} is refused: the directory `{}` holds the program's own files",
                text::quoted(given), dir);
  };
  // Only the first part is compared, because the program's directories sit at the top of the data
  // directory.
  if (auto dir = program_dir(normal.begin()->string())) return refuse_program_dir(*dir);
  // A symbolic link already on disk (made by the user; pages cannot make one) may still lead into
  // those directories or out of the data directory. Parts that do not exist yet are taken as written.
  std::error_code ec;
  // weakly_canonical resolves the links in the part of the path that exists. If either call fails,
  // the on-disk check is skipped and the lexical checks above decide.
  const std::filesystem::path real_base = std::filesystem::weakly_canonical(base, ec);
  const std::filesystem::path real =
      ec ? std::filesystem::path() : std::filesystem::weakly_canonical(base / normal, ec);
  if (!ec) {
    const std::filesystem::path inside = real.lexically_relative(real_base);
    // inside is "." when the path resolves to the data directory itself, for example through a
    // link that points back at it.
    if (inside.empty() || *inside.begin() == ".." || inside == ".") {
      return fail("store path {} leads out of the application data directory", text::quoted(given));
    }
    if (auto dir = program_dir(inside.begin()->string())) return refuse_program_dir(*dir);
  }
  // Returns the path as written rather than the resolved one; the registry keys its handles by
  // this value.
  return base / normal;
}

Store::Store(std::filesystem::path path, StoreOptions options, shell::TaskRuntime* tasks, ChangeFn on_change)
    : path_(std::move(path)), options_(std::move(options)), tasks_(tasks), on_change_(std::move(on_change)) {}

Store::~Store() = default;

Result<std::shared_ptr<Store>> Store::open(std::filesystem::path path, StoreOptions options,
                                           shell::TaskRuntime* tasks, ChangeFn on_change) {
  std::shared_ptr<Store> store(new Store(std::move(path), std::move(options), tasks, std::move(on_change)));
  // createNew ignores any file already on disk. The store starts from its defaults or empty, and
  // the file changes only when the store is first saved.
  if (store->options_.create_new) {
    if (store->options_.defaults) store->entries_ = *store->options_.defaults;
    return store;
  }
  // An empty optional means the file does not exist yet.
  auto entries = store->read_entries();
  if (!entries) return fail(entries.error());
  if (*entries) {
    store->entries_ = std::move(**entries);
  } else if (store->options_.defaults) {
    // A store that has never been saved has no file yet: it starts from its defaults.
    store->entries_ = *store->options_.defaults;
  }
  return store;
}

Result<std::optional<Json>> Store::read_entries() const {
  // The program writes store files by rename, so a link or a FIFO there was put by someone else.
  auto text = fs::read_file(path_, fs::FileKind::own_data);
  if (!text) {
    // read_file reports errors as text, so a missing file is recognised by comparing that text
    // with the ENOENT message.
    if (text.error() == fs::os_error(ENOENT)) return std::optional<Json>{};
    return fail(path_.string() + ": " + text.error());
  }
  auto parsed = json::parse_strict(*text);
  if (!parsed) return fail(path_.string() + ": " + parsed.error());
  if (!parsed->is_object()) {
    return fail("{}: invalid type: {}, expected a map", path_.string(), json::describe(*parsed));
  }
  if (!options_.defaults) return std::optional<Json>{std::move(*parsed)};
  // For example, with defaults {a:1,b:2} and a file holding {b:3}, the result is {a:1,b:3}; with
  // overrideDefaults the defaults are applied last, giving {a:1,b:2}.
  Json merged = options_.override_defaults ? std::move(*parsed) : *options_.defaults;
  const Json& over = options_.override_defaults ? *options_.defaults : *parsed;
  for (const auto& [k, v] : over.items()) merged[k] = v;
  return std::optional<Json>{std::move(merged)};
}

// The id is known only after open, once the resource table has assigned it; until then change
// events carry a null resourceId.
void Store::set_resource_id(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  rid_ = rid;
}

// The caller holds mutex_. The change is collected in out so it can be reported after the lock is
// released.
void Store::changed_locked(std::vector<Change>& out, std::string key, std::optional<Json> value) {
  out.push_back(Change{std::move(key), std::move(value)});
  if (!options_.auto_save || closed_) {
    // Without auto-save the change waits for an explicit save; a closed store saves at once.
    if (closed_) (void)write_locked();
    return;
  }
  dirty_ = true;
  // Each change moves the deadline, so a burst of changes is written once, auto_save after the
  // last change. For example, with 100 ms and changes at 0 ms and 80 ms, one write happens near
  // 180 ms.
  deadline_ = std::chrono::steady_clock::now() + *options_.auto_save;
  if (saver_running_) return;  // the running saver sees the later deadline when it wakes
  // Without a task runtime no saver starts, and the change stays dirty until flush, save or close
  // writes it.
  if (!tasks_) return;
  saver_running_ = true;
  tasks_->spawn_blocking([self = shared_from_this()] { self->saver(); });
}

// Runs on a blocking worker and holds the mutex except while waiting, since wait_until releases
// it. It wakes at the deadline or early when save, flush or close notify it, then checks again
// because the deadline may have moved, or dirty_ or closed_ may have changed.
void Store::saver() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_ || !dirty_) break;
    if (std::chrono::steady_clock::now() >= deadline_) {
      if (auto r = write_locked(); !r) log::error(kTarget, "auto-save failed: {}", r.error());
      dirty_ = false;
      break;
    }
    wake_.wait_until(lock, deadline_);
  }
  saver_running_ = false;
}

void Store::notify(const std::vector<Change>& changes) {
  // Runs without the store's lock held; only rid is copied under it.
  if (!on_change_ || changes.empty()) return;
  std::optional<std::uint32_t> rid;
  {
    std::lock_guard lock(mutex_);
    rid = rid_;
  }
  for (const auto& c : changes) {
    Json payload = Json::object();
    payload["path"] = path_.string();
    // One event is sent per change; a removal carries value null and exists false.
    payload["resourceId"] = rid ? Json(*rid) : Json(nullptr);
    payload["key"] = c.key;
    payload["value"] = c.value ? *c.value : Json(nullptr);
    payload["exists"] = c.value.has_value();
    on_change_(payload);
  }
}

void Store::set(const std::string& key, Json value) {
  std::vector<Change> changes;
  {
    std::lock_guard lock(mutex_);
    entries_[key] = value;
    changed_locked(changes, key, std::move(value));
  }
  notify(changes);
}

std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

bool Store::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

bool Store::erase(const std::string& key) {
  std::vector<Change> changes;
  {
    std::lock_guard lock(mutex_);
    if (entries_.erase(key) == 0) return false;
    changed_locked(changes, key, std::nullopt);
  }
  notify(changes);
  return true;
}

// Reports removals first, then added or changed values, and gives unchanged keys no change. So
// reset on a store that already equals its defaults emits nothing and schedules no save.
void Store::replace_locked(Json entries, std::vector<Change>& out) {
  Json old = std::move(entries_);
  entries_ = std::move(entries);
  for (const auto& [k, v] : old.items()) {
    if (!entries_.contains(k)) changed_locked(out, k, std::nullopt);
  }
  for (const auto& [k, v] : entries_.items()) {
    auto it = old.find(k);
    if (it == old.end() || *it != v) changed_locked(out, k, v);
  }
}

void Store::clear() {
  std::vector<Change> changes;
  {
    std::lock_guard lock(mutex_);
    replace_locked(Json::object(), changes);
  }
  notify(changes);
}

void Store::reset() {
  std::vector<Change> changes;
  {
    std::lock_guard lock(mutex_);
    replace_locked(options_.defaults ? *options_.defaults : Json::object(), changes);
  }
  notify(changes);
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_.items()) out.push_back(k);
  return out;
}

std::vector<Json> Store::values() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& [k, v] : entries_.items()) out.push_back(v);
  return out;
}

std::vector<std::pair<std::string, Json>> Store::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& [k, v] : entries_.items()) out.emplace_back(k, v);
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Unlike open, a missing file is an error here.
Status Store::reload() {
  auto entries = read_entries();
  if (!entries) return fail(entries.error());
  if (!*entries) return fail("{}: {}", path_.string(), fs::os_error(ENOENT));
  std::vector<Change> changes;
  {
    std::lock_guard lock(mutex_);
    Json old = std::move(entries_);
    entries_ = std::move(**entries);
    // What was just read is what the file holds: nothing to save for these changes.
    for (const auto& [k, v] : old.items()) {
      if (!entries_.contains(k)) changes.push_back(Change{k, std::nullopt});
    }
    for (const auto& [k, v] : entries_.items()) {
      auto it = old.find(k);
      if (it == old.end() || *it != v) changes.push_back(Change{k, v});
    }
    // Clears dirty_, so a waiting saver finds nothing to write; changes that were not yet saved
    // are replaced by the file's contents.
    dirty_ = false;
  }
  notify(changes);
  return {};
}

// Writes the whole map as JSON indented by two spaces to "<path>.tmp", then puts it in place of
// path. Invalid UTF-8 in strings is replaced rather than failing the dump.
Status Store::write_locked() {
  std::string bytes = entries_.dump(2, ' ', false, Json::error_handler_t::replace);
  if (auto r = fs::create_dirs(path_.parent_path()); !r)
    return fail(path_.parent_path().string() + ": " + r.error());
  std::filesystem::path tmp = path_;
  tmp += ".tmp";
  if (auto r = fs::write_file_atomic(path_, tmp, bytes); !r) {
    ::unlink(tmp.c_str());
    return fail(path_.string() + ": " + r.error());
  }
  return {};
}

// Writes even when nothing changed, unlike flush.
Status Store::save() {
  Status r;
  {
    std::lock_guard lock(mutex_);
    r = write_locked();
    if (r) dirty_ = false;
  }
  wake_.notify_all();
  return r;
}

// Writes only when changes are pending and always clears dirty_; a failure is returned to the
// caller.
Status Store::flush() {
  Status r;
  {
    std::lock_guard lock(mutex_);
    if (!dirty_) return {};
    r = write_locked();
    dirty_ = false;
  }
  wake_.notify_all();  // the waiting saver has nothing left to do
  return r;
}

bool Store::save_pending() const {
  std::lock_guard lock(mutex_);
  return dirty_;
}

// Once closed_ is set, changed_locked writes every later change at once, and the notify makes a
// waiting saver see closed_ and exit.
void Store::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (dirty_) {
      if (auto r = write_locked(); !r) log::error(kTarget, "save on release failed: {}", r.error());
      dirty_ = false;
    }
  }
  wake_.notify_all();
}

namespace {

using shell::App;
using shell::Invocation;

// Creates the registry on first use; setup calls this so that it exists before any command runs.
std::shared_ptr<StoreRegistry> registry(App& app) {
  auto r = app.state<StoreRegistry>();
  if (!r) {
    app.manage(std::make_shared<StoreRegistry>());
    r = app.state<StoreRegistry>();
  }
  return r;
}

// The store of an open handle that is still in the registry under its path.
std::shared_ptr<Store> live_store(App& app, std::uint32_t rid) {
  // Empty when rid names no live Store resource.
  return app.resources().get_as<Store>(rid);
}

Result<std::pair<std::uint32_t, std::shared_ptr<Store>>> store_arg(App& app, const Json& args) {
  auto reader = json::ObjectReader::of(args);
  if (!reader) return fail(reader.error());
  auto rid = reader->u32("rid");
  if (!rid) return fail(rid.error());
  auto store = live_store(app, *rid);
  if (!store) return fail("resource id {} is invalid", *rid);
  return std::pair{*rid, std::move(store)};
}

Result<std::string> key_arg(const Json& args) {
  auto reader = json::ObjectReader::of(args);
  if (!reader) return fail(reader.error());
  return reader->string("key");
}

Result<std::filesystem::path> path_arg(App& app, const Json& args) {
  auto reader = json::ObjectReader::of(args);
  if (!reader) return fail(reader.error());
  auto given = reader->string("path");
  if (!given) return fail(given.error());
  auto base = app.app_data_dir();
  if (!base) return fail(base.error());
  return resolve_store_path(*base, *given);
}

// The handle of the open store at `path`, forgetting handles that were released meanwhile.
std::optional<std::uint32_t> find_open(App& app, StoreRegistry& reg, const std::filesystem::path& path) {
  auto it = reg.by_path.find(path);
  if (it == reg.by_path.end()) return std::nullopt;
  // A handle is kept only while its store is live and has this same path; otherwise the stale
  // entry is dropped here.
  if (auto s = live_store(app, it->second); s && s->path() == path) return it->second;
  reg.by_path.erase(it);
  return std::nullopt;
}

Result<Json> load(App& app, const Json& args) {
  auto path = path_arg(app, args);
  if (!path) return fail(path.error());
  const Json* options_value = args.contains("options") ? &args["options"] : nullptr;
  auto options = parse_store_options(options_value);
  if (!options) return fail(options.error());

  auto reg = registry(app);
  // The registry lock is held across the open, so two loads of one path cannot both open it; the
  // second load gets the first one's id.
  std::lock_guard lock(reg->mutex);
  if (auto rid = find_open(app, *reg, *path)) return Json(*rid);
  auto store = Store::open(*path, std::move(*options), &app.tasks(),
                           [&app](const Json& payload) { app.emit("store://change", payload); });
  if (!store) return fail(store.error());
  std::uint32_t rid = app.resources().add(*store);
  (*store)->set_resource_id(rid);
  reg->by_path[*path] = rid;
  return Json(rid);
}

template <class Fn>
shell::CommandHandler sync_command(Fn fn) {
  // Runs fn on the calling thread and settles the reply with its value or its error.
  return [fn](App& app, Invocation call) {
    call.reply.settle(fn(app, call.args));
  };
}

// Commands that touch the disk run on a blocking worker, away from the window's loop.
template <class Fn>
shell::CommandHandler blocking_command(Fn fn) {
  return [fn](App& app, Invocation call) {
    // The invocation is moved into the worker's closure, so its reply can still be settled after
    // the handler has returned.
    app.tasks().spawn_blocking([fn, &app, call = std::move(call)]() mutable {
      call.reply.settle(fn(app, call.args));
    });
  };
}

}  // namespace

shell::Service make_store_service() {
  shell::Service s;
  s.name = "store";
  s.setup = [](App& app) -> Status {
    registry(app);
    return {};
  };
  // The process ends without waiting for debounced saves, so they are made when the app is closed.
  s.on_run_event = [](App& app, shell::RunEvent event, const std::string&) {
    // Only an exit request flushes; other run events are ignored.
    if (event != shell::RunEvent::ExitRequested) return;
    auto reg = registry(app);
    std::vector<std::shared_ptr<Store>> open;
    {
      // Stores are collected under the registry lock and flushed after it is released, so no disk
      // write happens while the lock is held.
      std::lock_guard lock(reg->mutex);
      for (const auto& [path, rid] : reg->by_path) {
        if (auto st = live_store(app, rid)) open.push_back(std::move(st));
      }
    }
    for (const auto& st : open) {
      if (auto r = st->flush(); !r) log::error(kTarget, "save at exit failed: {}", r.error());
    }
  };
  // load reads the file, so it runs on a blocking worker.
  s.commands.emplace("load", blocking_command(load));
  // Returns the id of an already open store at the path, or null; it never opens one.
  s.commands.emplace("get_store", sync_command([](App& app, const Json& args) -> Result<Json> {
                       auto path = path_arg(app, args);
                       if (!path) return fail(path.error());
                       auto reg = registry(app);
                       std::lock_guard lock(reg->mutex);
                       if (auto rid = find_open(app, *reg, *path)) return Json(*rid);
                       return Json(nullptr);
                     }));
  s.commands.emplace("set", sync_command([](App& app, const Json& args) -> Result<Json> {
                       auto st = store_arg(app, args);
                       if (!st) return fail(st.error());
                       auto key = key_arg(args);
                       if (!key) return fail(key.error());
                       // A call without "value" stores null.
                       st->second->set(*key, args.contains("value") ? args["value"] : Json(nullptr));
                       return Json(nullptr);
                     }));
  s.commands.emplace("get", sync_command([](App& app, const Json& args) -> Result<Json> {
                       auto st = store_arg(app, args);
                       if (!st) return fail(st.error());
                       auto key = key_arg(args);
                       if (!key) return fail(key.error());
                       auto v = st->second->get(*key);
                       // Replies [value, found], so a stored null ([null,true]) can be told apart
                       // from a missing key ([null,false]).
                       return Json::array({v ? *v : Json(nullptr), v.has_value()});
                     }));
  s.commands.emplace("has", sync_command([](App& app, const Json& args) -> Result<Json> {
                       auto st = store_arg(app, args);
                       if (!st) return fail(st.error());
                       auto key = key_arg(args);
                       if (!key) return fail(key.error());
                       return Json(st->second->has(*key));
                     }));
  s.commands.emplace("delete", sync_command([](App& app, const Json& args) -> Result<Json> {
                       auto st = store_arg(app, args);
                       if (!st) return fail(st.error());
                       auto key = key_arg(args);
                       if (!key) return fail(key.error());
                       return Json(st->second->erase(*key));
                     }));
  s.commands.emplace("clear", sync_command([](App& app, const Json& args) -> Result<Json> {
                       auto st = store_arg(app, args);
                       if (!st) return fail(st.error());
                       st->second->clear();
                       return Json(nullptr);
                     }));
  s.commands.emplace("reset", sync_command([](App& app, const Json& args) -> Result<Json> {
                       auto st = store_arg(app, args);
                       if (!st) return fail(st.error());
                       st->second->reset();
                       return Json(nullptr);
                     }));
  s.commands.emplace("keys", sync_command([](App& app, const Json& args) -> Result<Json> {
                       auto st = store_arg(app, args);
                       if (!st) return fail(st.error());
                       return Json(st->second->keys());
                     }));
  s.commands.emplace("values", sync_command([](App& app, const Json& args) -> Result<Json> {
                       auto st = store_arg(app, args);
                       if (!st) return fail(st.error());
                       Json out = Json::array();
                       for (auto& v : st->second->values()) out.push_back(std::move(v));
                       return out;
                     }));
  s.commands.emplace("entries", sync_command([](App& app, const Json& args) -> Result<Json> {
                       auto st = store_arg(app, args);
                       if (!st) return fail(st.error());
                       Json out = Json::array();
                       for (auto& [k, v] : st->second->entries())
                         out.push_back(Json::array({k, std::move(v)}));
                       return out;
                     }));
  s.commands.emplace("length", sync_command([](App& app, const Json& args) -> Result<Json> {
                       auto st = store_arg(app, args);
                       if (!st) return fail(st.error());
                       return Json(st->second->length());
                     }));
  // reload and save read or write the file, so they run on blocking workers, as load does.
  s.commands.emplace("reload", blocking_command([](App& app, const Json& args) -> Result<Json> {
                       auto st = store_arg(app, args);
                       if (!st) return fail(st.error());
                       if (auto r = st->second->reload(); !r) return fail(r.error());
                       return Json(nullptr);
                     }));
  s.commands.emplace("save", blocking_command([](App& app, const Json& args) -> Result<Json> {
                       auto st = store_arg(app, args);
                       if (!st) return fail(st.error());
                       if (auto r = st->second->save(); !r) return fail(r.error());
                       return Json(nullptr);
                     }));
  return s;
}

}  // namespace trovana::desktop
